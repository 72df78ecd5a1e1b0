// The worker log: one text file per worker process in which every part of
// the worker records what it does and what failed. An entry is one line per
// message ("<timestamp> - <message>"), then optionally the traceback text of
// the failure being handled and further lines. Each entry is echoed to
// standard output, written through to its descriptor at once (never held
// in the C library's buffer, never waiting on its lock), then appended under
// the log's mutex with the file opened and closed every time, so it survives
// an immediate exit. Any thread.
#pragma once

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vnl {

class VarnelConfig;

// A byte string to be logged in its quoted literal form (b'...'), whole
// when short, else its first kLoggedPrefix bytes and its length: a message
// of any size costs an entry no more than a short one.
struct Bytes {
  std::string_view data;
};

// One message of an entry: text, written unchanged, or a byte string.
class LogItem {
 public:
  LogItem(std::string_view text) noexcept : data_(text) {}
  LogItem(const char* text) noexcept : data_(text) {}
  LogItem(const std::string& text) noexcept : data_(text) {}
  LogItem(Bytes bytes) noexcept : data_(bytes.data), bytes_(true) {}

  std::string_view data() const noexcept { return data_; }
  bool is_bytes() const noexcept { return bytes_; }

 private:
  std::string_view data_;
  bool bytes_ = false;
};

struct LogOptions {
  bool doprint = true;                 // echo the entry to standard output
  bool debugonly = false;              // write only when the configuration's vnl_debug is on
  bool dotrace = false;                // append the traceback text of the failure being handled
  std::vector<std::string> tracedata;  // further lines after everything else
  // false: the echo writes only what standard output takes at once and
  // drops the rest (the job monitor, which must never wait on a reader)
  bool echo_waits = true;

  static LogOptions debug_only() {
    LogOptions o;
    o.debugonly = true;
    return o;
  }
  static LogOptions with_trace() {
    LogOptions o;
    o.dotrace = true;
    return o;
  }
  static LogOptions debug_with_trace() {
    LogOptions o;
    o.debugonly = o.dotrace = true;
    return o;
  }
};

class WorkerLog {
 public:
  // `config` must outlive the log; its vnl_debug is read at every entry.
  WorkerLog(std::string log_file, const VarnelConfig& config);

  // Writes one entry. A failure to write the file passes out (the lock
  // released). A failure to echo does not: the entry still goes to the
  // file, followed, the first time after a working echo, by an entry
  // "Cannot echo the worker log to standard output:" with the reason.
  void log(std::initializer_list<LogItem> messages, const LogOptions& options = {});
  void log(const std::vector<LogItem>& messages, const LogOptions& options = {});

  const std::string& log_file() const noexcept { return log_file_; }

  // From now on the echo writes only what standard output takes at once
  // and drops the rest: the process is ending and must not wait on a reader
  // of its output. The file part is unchanged.
  void stop_waiting_for_echo() noexcept { echo_waits_ = false; }

  // The entry that log() would write now, without writing it.
  static std::string compose(const LogItem* messages, std::size_t count, const LogOptions& options);

 private:
  void write(const LogItem* messages, std::size_t count, const LogOptions& options);

  const std::string log_file_;
  const VarnelConfig& config_;
  std::mutex log_lock_;                 // serialises the file part of entries, from open to close
  std::atomic<bool> echo_waits_{true};  // cleared once, by the thread that ends the process
  std::atomic<bool> echo_failing_{false};  // the last echo failed; any writer
};

}  // namespace vnl
