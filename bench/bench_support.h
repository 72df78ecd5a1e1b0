// What the benchmarks share: the processes under test (a varnelCBL_pooled
// worker with the GnuCOBOL runtime, or the bare echo that stands for the
// transport alone), each behind a server end of its own; jobs timed from
// SUBMIT to the job reply; summaries of samples; readings of /proc; the
// report's formatting. Each benchmark is one thread; the server context
// that all peers share runs its ZAP handler and launcher on threads of
// their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "server/worker_process.h"
#include "worker_config.h"

namespace vnl::bench {

using Clock = std::chrono::steady_clock;

// What the build made for the benchmarks.
inline constexpr const char* kPooledExe = VNL_BENCH_POOLED_EXE;
inline constexpr const char* kBareEchoExe = VNL_BENCH_BARE_EXE;
inline constexpr const char* kCgiEchoExe = VNL_BENCH_CGI_EXE;
inline constexpr const char* kVcblDir = VNL_BENCH_VCBL_DIR;
inline constexpr const char* kCobolDir = VNL_BENCH_COBOL_DIR;
inline constexpr const char* kBuildType = VNL_BENCH_BUILD_TYPE;

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * 1024;

// Prints the benchmark's title and, when the build is not a Release build,
// a warning that its figures mean little.
void print_title(const std::string& title);

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "1 KiB", "64 KiB", "1 MiB".
std::string size_name(std::size_t bytes);

// ----------------------------------------------------------------- samples

struct Summary {
  std::size_t count = 0;
  double median = 0;
  double p99 = 0;  // nearest rank
  double max = 0;
  double mean = 0;
  double total = 0;
};
Summary summarize(std::vector<double> samples);

inline double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Microseconds since the epoch on the wall clock (CLOCK_REALTIME), the
// clock the COBOL program BUSYWAIT reads.
std::int64_t wall_micros();

// ----------------------------------------------------------------- jobs

// The service descriptor of a COBOL program of the benchmarks (bench/cobol,
// compiled into kCobolDir), as the server sends it.
Json bench_service(const std::string& program, std::size_t response_size,
                   double worker_timeout = 10);
// The second frame of a job submission.
std::string submit_arguments(const Json& service, const Json& session, const Json& resenv);
// `size` printable bytes (no zero byte, so the echo returns them whole).
std::string request_bytes(std::size_t size);

struct Reply {
  std::int64_t status = -1;
  std::string body;
};

enum class PeerKind { worker, bare };

// Start-up times of one process, from just before its fork and exec.
struct StartTimes {
  double first_frame_us = 0;  // the first frame received (a register message from a worker)
  double online_us = 0;       // ONLINE received
};

// One process under test and the server end it talks to: varnelCBL_pooled
// with the GnuCOBOL runtime and a configuration of its own whose three
// buffer limits are `buffer_size`, or the bare echo. Every start gets a
// fresh server end (in the one server context of the benchmark), so a
// stale connection never meets a new process. Failures (no ONLINE, a
// missing reply, an early end) throw std::runtime_error with a message
// that names the peer, or the server end's own failures.
class Peer {
 public:
  explicit Peer(PeerKind kind, std::size_t buffer_size = 64 * kKiB);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts the process and waits for ONLINE. `program`, when given, is
  // executed instead of the peer's own: a wrapper that executes it.
  StartTimes start(const std::string& program = "");
  // The program the peer runs.
  const char* program() const noexcept;
  // Sends the three frames of a job and waits for the two-frame reply.
  Reply job(const std::string& arguments, const std::string& request);
  // job() timed from the first frame sent to the reply received, in µs;
  // fails unless the reply is 200 with `expected` as body (when given).
  double timed_job(const std::string& arguments, const std::string& request,
                   const std::string* expected = nullptr);
  // PING to PONG, in µs.
  double timed_ping();
  // SHUTDOWN, its acknowledgement and the end of the process (exit code 0).
  void shutdown();

  pid_t pid() const;
  PeerKind kind() const noexcept { return kind_; }
  const char* name() const noexcept { return kind_ == PeerKind::worker ? "worker" : "bare"; }
  // The worker's configuration; null for the bare echo.
  test::WorkerConfig* config() noexcept { return config_.get(); }

 private:
  // A failure that names the peer, how its process ended and its output.
  std::runtime_error failure(const std::string& what);

  PeerKind kind_;
  std::unique_ptr<test::WorkerConfig> config_;
  std::unique_ptr<server::WorkerProcess> worker_;
  Clock::time_point started_;                 // just before the last start
  std::optional<double> first_registration_;  // µs from started_ to the first register message
};

// ----------------------------------------------------------------- /proc

long clock_ticks_per_second();

// Resident set and its peak, in KiB (VmRSS, VmHWM).
std::int64_t rss_kib(pid_t pid);
std::int64_t hwm_kib(pid_t pid);

// utime + stime of the whole process (every thread, ended ones included).
std::int64_t process_ticks(pid_t pid);

// What a process has used so far, read finer than ticks: time on a processor
// in ns (the sum of its live threads' schedstat) and its minor page faults.
struct Usage {
  std::int64_t cpu_ns = 0;
  std::int64_t minor_faults = 0;
};
Usage process_usage(pid_t pid);

struct ThreadReading {
  pid_t tid = 0;
  std::string name;           // comm
  std::int64_t ticks = 0;     // utime + stime
  std::int64_t switches = 0;  // voluntary + involuntary context switches
};
std::vector<ThreadReading> thread_readings(pid_t pid);

// Names of a peer's threads by thread id, for the reports: "main", the
// ZeroMQ threads by their own names ("IO/0", "Reaper"), and "monitor" for
// the worker's other thread, its job monitor.
std::map<pid_t, std::string> thread_labels(const Peer& peer);

// The machine's load average over the last minute.
double load_average();

// A blocking keep-alive HTTP/1.1 client on 127.0.0.1:`port` (TCP_NODELAY).
// Fails with std::runtime_error when it cannot connect.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` (whole, with its head) and reads one response, which
  // must carry a Content-Length; returns its status.
  int exchange(const std::string& request);

 private:
  void fill();

  int fd_;
  std::string buffer_;
};

// ----------------------------------------------------------------- CGI

// What a CGI program sees first: its header, before the response.
inline constexpr std::string_view kCgiHeader = "Content-Type: application/octet-stream\r\n\r\n";

// This process's environment with REQUEST_METHOD=POST and a CONTENT_TYPE.
std::vector<std::string> cgi_environment();

// One CGI request to cgi_echo: fork, exec with `base_env` and the
// request's CONTENT_LENGTH, pipes on standard input and output, write the
// request, read the output to its end, wait for the child. Returns the
// output; throws std::runtime_error when a step fails or the program does
// not exit 0.
std::string cgi_request(const std::string& request, const std::vector<std::string>& base_env);

}  // namespace vnl::bench
