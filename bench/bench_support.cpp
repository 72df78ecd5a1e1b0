/*
 * Shared helpers for the benchmark programs: printf-style formatting, sample summaries, the Peer
 * that drives one process under test, readers of /proc, a small HTTP client and a CGI
 * fork-and-exec driver. A Peer wraps a server::WorkerProcess made fresh on every start() inside
 * one process-wide ServerContext. job, timed_job, timed_ping and shutdown all talk through that
 * WorkerProcess, so they follow a start(). Each wait is bounded by kLimit, and a missed one
 * becomes a runtime_error from failure(), which adds how the process ended and its output.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "common/json_writer.h"
#include "file_text.h"
#include "libvnlproto.h"
#include "server/server_context.h"

// The process environment, which cgi_environment copies for the CGI child.
extern char** environ;

namespace vnl::bench {

namespace fs = std::filesystem;

// Generous: the machine is shared and may be busy.
constexpr double kLimit = 30;

void print_title(const std::string& title) {
  std::cout << "\n== " << title << "\n";
  // Compares the build type as text, so any value but exactly "Release" warns.
  if (std::string(kBuildType) != "Release") {
    std::cout << "   WARNING: built as '" << kBuildType
              << "', not Release: these figures say little\n";
  }
  std::cout.flush();
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The first vsnprintf consumes args, so a copy is kept for the second pass that writes the text.
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  // The first pass gave the length without the terminator; one byte more lets vsnprintf write it,
  // and the resize below drops it. A negative length gives an empty string.
  std::string text(static_cast<std::size_t>(std::max(size, 0)) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, again);
  va_end(again);
  text.resize(static_cast<std::size_t>(std::max(size, 0)));
  return text;
}

// Only exact multiples get a larger unit: 65536 gives "64 KiB", but 1536 gives "1536 B".
std::string size_name(std::size_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " B";
}

// Takes the samples by value, so sorting leaves the caller's vector as it was; an empty vector
// gives all zeros with count 0.
Summary summarize(std::vector<double> samples) {
  Summary s;
  s.count = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const auto rank = [&](double p) {
    // Nearest rank: with 10 samples, ceil(0.99 * 10) = 10, so p99 is the 10th and largest sample.
    const auto r = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(r, 1, samples.size()) - 1];
  };
  const std::size_t n = samples.size();
  // An even count averages the two middle samples: for 1, 2, 3, 4 the median is 2.5.
  s.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  s.p99 = rank(0.99);
  s.max = samples.back();
  s.total = std::accumulate(samples.begin(), samples.end(), 0.0);
  s.mean = s.total / static_cast<double>(n);
  return s;
}

std::int64_t wall_micros() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Realtime clock, because the deadline in a BUSY request is read against the same clock.
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// ----------------------------------------------------------------- jobs

Json bench_service(const std::string& program, std::size_t response_size, double worker_timeout) {
  Json service = test::service_descriptor(program, kCobolDir);
  service["response-size"] = response_size;
  service["worker-timeout"] = worker_timeout;
  return service;
}

std::string submit_arguments(const Json& service, const Json& session, const Json& resenv) {
  // The compact JSON object with keys SVC, SES and RES.
  return json_compact(Json{{"SVC", service}, {"SES", session}, {"RES", resenv}});
}

std::string request_bytes(std::size_t size) {
  std::string bytes(size, ' ');
  // Cycles through A to Z, so 28 bytes read "ABC…ZAB".
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 26);
  return bytes;
}

namespace {

// The one server context of a benchmark process.
server::ServerContext& server_context() {
  // Built on first use and shared by every Peer of the process.
  static server::ServerContext context;
  return context;
}

}  // namespace

Peer::Peer(PeerKind kind, std::size_t buffer_size) : kind_(kind) {
  // Only a worker gets a configuration file, written here before any start with all three buffer
  // limits equal to buffer_size.
  if (kind_ == PeerKind::worker) {
    config_ = std::make_unique<test::WorkerConfig>(kVcblDir);
    config_->config["max_session_size"] = buffer_size;
    config_->config["max_request_size"] = buffer_size;
    config_->config["max_response_size"] = buffer_size;
    config_->write();
  }
}

Peer::~Peer() = default;

// -1 until the first start.
pid_t Peer::pid() const { return worker_ ? worker_->pid() : -1; }

std::runtime_error Peer::failure(const std::string& what) {
  std::string message = std::string(name()) + ": " + what;
  // Waits briefly for an exit so the message can say how the process ended. It reads worker_, so
  // it is meant for use after start.
  if (auto status = worker_->wait_exit(0.1)) {
    message += "; the process ended with " + server::describe(*status);
  }
  const std::string out = test::file_text(worker_->output_path(server::OutputStream::out));
  if (!out.empty()) message += "; its output:\n" + out;
  return std::runtime_error(message);
}

const char* Peer::program() const noexcept {
  return kind_ == PeerKind::worker ? kPooledExe : kBareEchoExe;
}

StartTimes Peer::start(const std::string& program) {
  // Resetting before clearing first_registration_ keeps the old process's late register messages
  // out of the new reading.
  worker_.reset();  // the previous process, if any, is killed with its server end
  first_registration_.reset();
  server::WorkerOptions options;
  // The callback keeps only the first register message; Peer is not copyable, so `this` stays
  // valid while worker_ lives.
  options.on_register = [this](const server::CleanupAction&) {
    if (!first_registration_) first_registration_ = micros_since(started_);
  };
  worker_ = std::make_unique<server::WorkerProcess>(server_context(), std::move(options));
  std::optional<std::string> config_file;
  if (config_) config_file = config_->config_file();
  // Taken just before start, so the times include fork and exec.
  started_ = Clock::now();
  worker_->start({program.empty() ? this->program() : program}, config_file);
  try {
    if (!worker_->wait_online(kLimit)) throw failure("no ONLINE within 30 s");
  } catch (const server::WorkerTraceback& e) {
    throw std::runtime_error(std::string(name()) + " failed to start: " + e.reported_kind() + "|" +
                             e.text());
  }
  StartTimes times;
  times.online_us = micros_since(started_);
  // With no register message, as from a peer that only sends ONLINE, the first frame counts as
  // ONLINE itself.
  times.first_frame_us = first_registration_.value_or(times.online_us);
  return times;
}

Reply Peer::job(const std::string& arguments, const std::string& request) {
  // Submitting and the reply each get up to kLimit.
  if (!worker_->submit(arguments, request, kLimit)) throw failure("the job was not taken");
  auto reply = worker_->wait_reply(kLimit);
  if (!reply) throw failure("no job reply");
  return Reply{reply->status, std::move(reply->body)};
}

double Peer::timed_job(const std::string& arguments, const std::string& request,
                       const std::string* expected) {
  const auto begin = Clock::now();
  const Reply reply = job(arguments, request);
  const double us = micros_since(begin);
  // Checked after the clock stops, so comparing bodies is not part of the figure; the message
  // shows at most 300 bytes of the body.
  if (reply.status != 200 || (expected != nullptr && reply.body != *expected)) {
    throw std::runtime_error(std::string(name()) + ": job reply " + std::to_string(reply.status) +
                             " with a body of " + std::to_string(reply.body.size()) +
                             " bytes, not the one expected: " + reply.body.substr(0, 300));
  }
  return us;
}

double Peer::timed_ping() {
  const auto begin = Clock::now();
  if (!worker_->ping(kLimit)) throw failure("PING not answered by PONG");
  return micros_since(begin);
}

void Peer::shutdown() {
  if (!worker_->shutdown(kLimit).acknowledged) throw failure("no SHUTDOWN_ACK");
  const auto status = worker_->wait_exit(kLimit);
  // Anything but a normal exit with code 0 fails, a signal included.
  if (status != server::ExitStatus{0, 0}) {
    throw std::runtime_error(std::string(name()) + ": did not end with exit code 0 after SHUTDOWN");
  }
}

// ----------------------------------------------------------------- /proc

namespace {

using test::file_text;

// The number after "<key>:" at the start of a line of a /proc status file;
// -1 when there is none.
std::int64_t status_field(const std::string& status, const std::string& key) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    // The colon must come right after the key, so "VmRSS" does not match a longer name that starts
    // with it.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      // stoll skips the spaces and stops before the unit: "VmRSS:   1234 kB" gives 1234.
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return -1;
}

// Field `number` (counted from 1, as proc(5) does) of a /proc stat line as
// an integer, for the fields after the command name, which may itself hold
// spaces and parentheses; -1 when there is none.
std::int64_t stat_field(const std::string& stat, int number) {
  // The last ')' ends the command name, even one that holds parentheses; close + 2 skips ") ".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields from 3 (state) on.
  for (int at = 3; fields >> field; ++at) {
    // For "12 (a b) S 1 …", number 4 gives 1.
    if (at == number) return std::stoll(field);
  }
  return -1;
}

// utime + stime of a /proc stat line: fields 14 and 15.
std::int64_t stat_ticks(const std::string& stat) {
  const std::int64_t utime = stat_field(stat, 14);
  // -1 when utime is missing.
  return utime < 0 ? -1 : utime + stat_field(stat, 15);
}

}  // namespace

long clock_ticks_per_second() { return ::sysconf(_SC_CLK_TCK); }

std::int64_t rss_kib(pid_t pid) {
  return status_field(file_text("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
}

std::int64_t hwm_kib(pid_t pid) {
  return status_field(file_text("/proc/" + std::to_string(pid) + "/status"), "VmHWM");
}

std::int64_t process_ticks(pid_t pid) {
  return stat_ticks(file_text("/proc/" + std::to_string(pid) + "/stat"));
}

Usage process_usage(pid_t pid) {
  Usage usage;
  // Field 10 of stat, minflt.
  usage.minor_faults = stat_field(file_text("/proc/" + std::to_string(pid) + "/stat"), 10);
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // An unreadable task directory, as for a process that has ended, leaves cpu_ns at 0; ended
  // threads are never summed.
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    std::istringstream schedstat(file_text(entry.path() / "schedstat"));
    std::int64_t ns = 0;
    // The first number of schedstat is the thread's time on a processor in ns.
    if (schedstat >> ns) usage.cpu_ns += ns;
  }
  return usage;
}

std::vector<ThreadReading> thread_readings(pid_t pid) {
  std::vector<ThreadReading> readings;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    ThreadReading r;
    // Each task directory is named by its thread id.
    r.tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    r.name = file_text(entry.path() / "comm");
    while (!r.name.empty() && r.name.back() == '\n') r.name.pop_back();
    r.ticks = stat_ticks(file_text(entry.path() / "stat"));
    const std::string status = file_text(entry.path() / "status");
    r.switches = status_field(status, "voluntary_ctxt_switches") +
                 status_field(status, "nonvoluntary_ctxt_switches");
    readings.push_back(r);
  }
  // Sorted by thread id so successive readings line up, the main thread first.
  std::sort(readings.begin(), readings.end(),
            [](const ThreadReading& a, const ThreadReading& b) { return a.tid < b.tid; });
  return readings;
}

std::map<pid_t, std::string> thread_labels(const Peer& peer) {
  std::map<pid_t, std::string> labels;
  for (const auto& t : thread_readings(peer.pid())) {
    if (t.tid == peer.pid()) {
      labels[t.tid] = "main";
    } else if (t.name.rfind("ZMQbg/", 0) == 0) {
      labels[t.tid] = t.name.substr(6);
    } else {
      labels[t.tid] = peer.kind() == PeerKind::worker ? "monitor" : t.name;
    }
  }
  return labels;
}

HttpClient::HttpClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved before close can change it.
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
  // TCP_NODELAY so small requests go out at once, without Nagle's delay.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpClient::~HttpClient() { ::close(fd_); }

int HttpClient::exchange(const std::string& request) {
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the loop resends
    // after short writes.
    const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
  std::size_t header_end;
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
  const std::size_t at = buffer_.find("Content-Length: ");
  // Only a Content-Length inside this response's head counts; the match is case-sensitive.
  if (at == std::string::npos || at > header_end) {
    throw std::runtime_error("a response without Content-Length");
  }
  // 16 is the length of "Content-Length: ".
  const std::size_t length = std::stoul(buffer_.substr(at + 16));
  while (buffer_.size() < header_end + 4 + length) fill();
  // The three digits after "HTTP/1.1 ".
  const int status = std::stoi(buffer_.substr(9, 3));
  // Removes exactly one response, so bytes already read of a next one stay for the next call.
  buffer_.erase(0, header_end + 4 + length);
  return status;
}

void HttpClient::fill() {
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // End of stream and errors alike end the client.
  if (n <= 0) throw std::runtime_error("the connection closed");
  buffer_.append(chunk, static_cast<std::size_t>(n));
}

double load_average() {
  double load = -1;
  // The first field, the one-minute load; -1 stays when the file cannot be read.
  std::istringstream(file_text("/proc/loadavg")) >> load;
  return load;
}

// ----------------------------------------------------------------- CGI

namespace {

[[noreturn]] void fail_with_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::vector<std::string> cgi_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("REQUEST_METHOD=POST");
  env.emplace_back("CONTENT_TYPE=application/octet-stream");
  return env;
}

std::string cgi_request(const std::string& request, const std::vector<std::string>& base_env) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps these ends out of other children; dup2 below gives the child copies on 0 and 1
  // without the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail_with_errno("pipe");
  std::vector<std::string> env = base_env;
  env.push_back("CONTENT_LENGTH=" + std::to_string(request.size()));
  std::vector<char*> envp;
  // envp and argv are built before the fork, so the child allocates nothing.
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = kCgiEchoExe;
  char* argv[] = {path.data(), nullptr};

  const pid_t child = ::fork();
  if (child < 0) fail_with_errno("fork");
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec.
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) ::_exit(127);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);

  // Write and read together, so that neither side can block the other.
  std::string output;
  std::size_t written = 0;
  int to_child = in[1];
  // An empty request closes standard input at once, so the child reads end of file instead of
  // waiting.
  if (request.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
    // Waits up to 10 s, and on the output alone once the input is closed.
    if (::poll(fds, to_child >= 0 ? 2 : 1, 10000) <= 0)
      fail_with_errno("poll on the CGI program's pipes");
    if (to_child >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(to_child, request.data() + written, request.size() - written);
      if (n < 0 && errno != EINTR) fail_with_errno("write to the CGI program");
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing after the last byte is what lets the child see end of input.
      if (written == request.size()) {
        ::close(to_child);
        to_child = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno != EINTR) fail_with_errno("read from the CGI program");
      // End of file on the output ends the loop, normally when the child exits.
      if (n == 0) break;
      if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Still open when the child closed its output before reading the whole request.
  if (to_child >= 0) ::close(to_child);
  ::close(out[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) fail_with_errno("waitpid");
  // The message gives the raw wait status, not the exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the CGI program ended with status " + std::to_string(status));
  }
  return output;
}

}  // namespace vnl::bench
