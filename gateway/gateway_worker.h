// The whole conversation of the gateway with one worker process: its start
// from a worker kind's command with an endpoint of its own below path_temp
// (output lines to the gateway log with its pid), the wait for ONLINE with
// the reason when it does not come, jobs with their progress messages and
// time limits, pings, and its end, after which what it registered is
// removed and how it ended is logged. The pools and the batch jobs both
// drive their workers through this unit and nothing else.
//
// A job can be driven two ways. A thread that may block calls run(), which
// waits for the end; a cancel from elsewhere reaches it through
// interrupt() and its JobWatch. An event loop calls the steps itself:
// submit(), then advance() whenever socket_fd() or exit_fd() is readable,
// and expire() at next_deadline(); each step returns the job's end once it
// has come. socket_fd() is libzmq's edge-triggered ZMQ_FD: advance() reads
// every message that waits, so after it returns the loop may wait for the
// next edge.
//
// Threads: a GatewayWorker belongs to one thread (or strand) at a time, its
// owner, like the WorkerProcess inside it; interrupt() may be called from
// any thread and ends the owner's current or next wait for ONLINE or for a
// reply early. Output lines reach the log on the server context's launcher
// thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.h"
#include "pool.h"
#include "server/server_context.h"
#include "server/worker_process.h"

namespace vnl::gateway {

// What a worker is started with.
struct WorkerLaunch {
  std::string kind;                            // for the log
  std::vector<std::string> command;            // program and arguments, no shell
  std::map<std::string, std::string> environ;  // on top of the gateway's environment
  std::string config_file;                     // VNL_CONFIG_FILE
  std::string directory;  // absolute; the worker's private directory is made below it
};

// The variables the gateway sets for every worker; an environ entry of the
// same name is left out.
bool is_channel_variable(std::string_view name);

// Fixed limits of the conversation, in seconds.
inline constexpr double kSubmitLimit = 5;  // the worker's socket takes a job
inline constexpr double kPingLimit = 5;    // PONG after PING
inline constexpr double kStopLimit = 5;    // SHUTDOWN or CANCEL acknowledged, and for the
                                           // process to end after it
inline constexpr double kExitLimit = 5;    // a worker that ends on its own does so

// How the owner has a worker end.
enum class EndHow {
  kShutdown,  // SHUTDOWN (an idle worker): it acknowledges and exits 0
  kCancel,    // CANCEL (a call past its limit): it acknowledges and exits 84
  kAwait,     // it ends on its own: after a failed call, TIMEDOUT, or it has ended
  kKill,      // SIGKILL to its process group at once
};

// How one call on the worker went: the result for the caller (outcome,
// status, body, worker_pid, detail; the pool adds the times) and how the
// worker must end afterwards, when it must.
struct CallEnd {
  CallResult result;
  std::optional<EndHow> end;  // empty: the worker may take the next call
};

// One job for a worker: the frames of its submission and the limits the
// conversation keeps.
struct WorkerJob {
  std::string label;          // how log lines name it: "call <id> to demo/hello", "job <id>"
  std::string noun = "call";  // the word details use: "the worker ended during the call"
  std::string program;        // the service's program, for the log
  std::string args;           // the submit arguments, compact JSON {"SVC", "SES", "RES"}
  std::string request;        // the request body, byte for byte
  double time_limit = 0;      // the service's worker-timeout, enforced by the worker; 0: none
  double grace = 0;           // past time_limit before the gateway ends the job
  double reply_limit = 0;     // without a time limit, the longest wait for the reply; 0: none
  double slow_after = 0;  // a job still running this long after `received` is logged once; 0: never
  SteadyTime received{};  // when it arrived; the submission when unset
};

// How the owner of a running job (run()) follows it.
struct JobWatch {
  server::ProgressHandler on_progress;  // each progress value the worker reports
  // Asked after interrupt() and at least every `every` seconds (0: only
  // after interrupt()); false gives the job up.
  std::function<bool()> still_wanted;
  double every = 0;
};

// What the owner's idle wait saw.
enum class IdleEvent { kMessage, kEnded, kWoken, kTimeout };

// "2.5 s": seconds with at most three decimals, without trailing zeros.
std::string seconds_text(double seconds);

// The first line of `text`, for a reason that quotes a longer text.
std::string first_line(std::string_view text);

// A worker's traceback as one text: its traceback text, prefixed with the
// error kind unless it starts with it.
std::string traceback_text(const server::WorkerTraceback& e);

// path_temp as the directory below which workers get their endpoints:
// absolute (from the gateway's working directory, which its workers share),
// the system's temporary directory when empty, without a trailing slash.
std::string workers_directory(const std::string& path_temp);

// The value in KiB of the field `name` of a /proc file of "Name: N kB"
// lines (/proc/<pid>/status, /proc/meminfo); nothing when it cannot be read.
std::optional<std::uint64_t> proc_kib(const std::string& path, std::string_view name);

// The resident memory of a process in KiB (VmRSS of /proc/<pid>/status).
inline std::optional<std::uint64_t> resident_kib(pid_t pid) {
  return proc_kib("/proc/" + std::to_string(pid) + "/status", "VmRSS");
}

class GatewayWorker {
 public:
  // Makes `launch.directory` when missing, the worker's private directory and
  // socket below it, and starts the process. Fails with an Error naming the
  // cause ("OSError": no such program, the directory cannot be made, the
  // socket path is too long) or zmq::error_t.
  GatewayWorker(server::ServerContext& context, const WorkerLaunch& launch, LogSink log);
  // Kills the process group when it still runs; leaves registered paths.
  ~GatewayWorker() = default;
  GatewayWorker(const GatewayWorker&) = delete;
  GatewayWorker& operator=(const GatewayWorker&) = delete;

  pid_t pid() const noexcept { return process_.pid(); }
  double started() const noexcept { return started_; }  // wall clock, seconds since the epoch
  // "worker 1234 (cobol)", how log lines name it.
  const std::string& name() const noexcept { return name_; }
  // The channel, for tests that play the worker's side of it.
  const server::WorkerProcess& process() const noexcept { return process_; }
  // How the process ended, once a wait has seen it.
  const std::optional<server::ExitStatus>& exit_status() const noexcept {
    return process_.exit_status();
  }

  // ------------------------------------------------------------ start

  enum class Online { kYes, kNotYet, kFailed };
  // Waits up to `timeout` seconds for ONLINE. kNotYet when the time ran out
  // or interrupt() was called; kFailed when the process ended or reported a
  // failure first, and failure() then says why.
  Online wait_online(double timeout);
  const std::string& failure() const noexcept { return failure_; }
  // Why a worker that is still running never came online within
  // `start_timeout`: what the ZAP handler saw of its connection included.
  std::string not_online_reason(double start_timeout) const;
  void interrupt() noexcept { process_.interrupt(); }

  // ------------------------------------------------------------- idle

  // Waits with one poll until a message waits, the process ends, `wake` is
  // signalled (drained here), or `until` passes.
  IdleEvent wait_idle(platform::Wakeup& wake, SteadyTime until);
  // Reads what an idle worker sent unasked, logging it; a traceback means
  // it is about to end.
  void read_unasked();
  // PING, and PONG within kPingLimit; false when none came or it ended.
  bool ping();

  // ------------------------------------------------------------- jobs

  // Sends `job` (its args and request are moved out) to this idle worker.
  // Nothing when the worker took it; otherwise its end (kWorkerLost).
  std::optional<CallEnd> submit(WorkerJob job);
  // Reads, without waiting, whatever the worker has sent, handing each
  // progress value to `on_progress`; the job's end once its reply, TIMEDOUT,
  // the worker's end or a failure has come.
  std::optional<CallEnd> advance(const server::ProgressHandler& on_progress = {});
  // When expire() is due next: the slow-job note, the gateway's limit, or
  // the last moment to read what an ended worker sent; max() when never.
  SteadyTime next_deadline() const;
  // At or after next_deadline(): logs a slow job once, and ends a job past
  // its limit (kTimedOut, the worker to be cancelled) or on an ended worker.
  std::optional<CallEnd> expire(const server::ProgressHandler& on_progress = {});
  // Whether a job was submitted and has not ended yet.
  bool job_running() const noexcept { return job_.has_value(); }

  // The three steps above on the owner's thread: sends `job` and waits for
  // its end. Nothing only when `watch.still_wanted` said no (after
  // interrupt(), or at its interval): the job still runs on the worker,
  // which the owner should then end with EndHow::kCancel. Never throws.
  std::optional<CallEnd> run(WorkerJob job, const JobWatch& watch = {});

  // The descriptors an event loop waits on: the socket's ZMQ_FD and the
  // process's pidfd (readable once it has ended; -1 before the start).
  int socket_fd();
  int exit_fd() const noexcept { return process_.exit_fd(); }

  // -------------------------------------------------------------- end

  // Ends the worker as `how` says (an ended worker as it is), waits for the
  // end and kills the process group when it does not come in time, logs the
  // tracebacks it sent, removes what it registered, and logs at `level`
  // how it ended, with `why`. Returns how it ended.
  server::ExitStatus end(EndHow how, std::string_view why, LogLevel level = LogLevel::kInfo);

 private:
  void log_traceback(const server::WorkerTraceback& e) const;
  // Reads until the process has ended, killing its group after kExitLimit.
  void await_end();
  std::string handshakes() const;

  // The job between submit() and its end.
  struct Job {
    std::string what;  // "call 1 to demo/x (program P, worker 12 (cobol))"
    std::string noun;
    double time_limit = 0;
    double limit = 0;  // the gateway's: time_limit and grace, or reply_limit; 0: none
    SteadyTime arrived{};
    SteadyTime deadline{};
    SteadyTime slow_at{};
    bool slow_logged = false;
  };
  // Reads for up to `timeout` seconds (0: what waits); the job's end once
  // it came.
  std::optional<CallEnd> read_reply(double timeout, const server::ProgressHandler& on_progress);
  CallEnd no_reply(CallOutcome outcome, std::string detail, EndHow how);

  LogSink log_;
  // The file in the worker's private directory that lists what it
  // registered, "kind|path" a line, so that what a killed gateway's workers
  // left can be removed at the next start; set once the directory exists.
  std::shared_ptr<std::string> journal_ = std::make_shared<std::string>();
  server::WorkerProcess process_;
  std::optional<Job> job_;
  std::string name_;
  double started_ = 0;
  std::string failure_;
};

}  // namespace vnl::gateway
