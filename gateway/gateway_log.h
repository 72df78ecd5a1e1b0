// The gateway's two logs and its request ids. The gateway log goes to
// standard error, one line per message: UTC time, level, message. The access
// log goes to standard output, one line per answered request: time, remote,
// method, path, status, bytes, duration, worker pid, request id, and
// "job=<id>" when the request made or named a batch job. Both hand their
// lines to a LogWriter, whole, and never wait on the output: a line that
// finds the writer's queue full is dropped and counted. Both may be used
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log_sink.h"
#include "log_writer.h"

namespace vnl::gateway {

class GatewayLog {
 public:
  // Writes to `fd` (standard error unless a test says otherwise) through
  // `writer`, which must outlive the log.
  explicit GatewayLog(LogWriter& writer, int fd = 2)
      : writer_(writer), output_(writer.add_output(fd)) {}

  void write(LogLevel level, std::string_view message);
  void info(std::string_view message) { write(LogLevel::kInfo, message); }
  void warning(std::string_view message) { write(LogLevel::kWarning, message); }
  void error(std::string_view message) { write(LogLevel::kError, message); }
  // Whether kDebug lines are written (off unless set).
  void set_debug(bool on) { debug_.store(on, std::memory_order_relaxed); }

  // A sink for the pools; valid while this log lives.
  LogSink sink();

  // Lines dropped because the output did not keep up.
  std::uint64_t dropped() const { return writer_.dropped(output_); }

 private:
  LogWriter& writer_;
  std::size_t output_;
  std::atomic<bool> debug_{false};  // set before the threads start
};

struct AccessRecord {
  std::string_view remote;
  std::string_view method;
  std::string_view path;  // the target without its query
  int status = 0;
  std::size_t bytes = 0;  // of the response body
  double duration = 0;    // seconds from the request's arrival to its answer
  int worker_pid = 0;     // 0: no worker took part
  std::string_view request_id;
  std::string_view job_id{};  // the batch job the request made or named, if any
};

class AccessLog {
 public:
  // Writes to `fd` through `writer`, which must outlive the log.
  explicit AccessLog(LogWriter& writer, int fd = 1)
      : writer_(writer), output_(writer.add_output(fd)) {}
  void write(const AccessRecord& record);

  // Lines dropped because the output did not keep up.
  std::uint64_t dropped() const { return writer_.dropped(output_); }

 private:
  LogWriter& writer_;
  std::size_t output_;
};

// The UTC time with milliseconds, "2026-01-02T03:04:05.678Z".
std::string utc_timestamp(std::chrono::system_clock::time_point time);

// `text` with every byte outside printable ASCII, every space and every '"'
// and '\' written as \xNN, so that it stays one field of one line.
std::string log_field(std::string_view text);

// Request ids: the client's own when it is sane (1 to 128 characters of
// A-Z a-z 0-9 . _ : -), otherwise a fresh one. Fresh ids are unique within
// the process and unlikely to repeat across processes.
class RequestIds {
 public:
  RequestIds();
  static bool sane(std::string_view id);
  std::string take(std::optional<std::string_view> offered);
  std::string fresh();

 private:
  std::string prefix_;  // random, per process
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace vnl::gateway
