#include "modcobol/worker_log.h"

#include "common/bytes_literal.h"
#include "common/error.h"
#include "common/platform.h"
#include "libconfig.h"

namespace vnl {

WorkerLog::WorkerLog(std::string log_file, const VarnelConfig& config)
    : log_file_(std::move(log_file)), config_(config) {}

std::string WorkerLog::compose(const LogItem* messages, std::size_t count,
                               const LogOptions& options) {
  const std::string stamp = platform::local_time_text();
  std::string entry;
  for (std::size_t i = 0; i < count; ++i) {
    entry += stamp;
    entry += " - ";
    if (messages[i].is_bytes()) {
      append_quoted_bytes_prefix(entry, messages[i].data());
    } else {
      entry += messages[i].data();
    }
    entry += platform::kLineEnd;
  }
  if (options.dotrace) {
    const std::string trace = current_traceback_text();
    if (!trace.empty()) {
      entry += trace;
      entry += platform::kLineEnd;
    }
  }
  for (const std::string& line : options.tracedata) {
    entry += line;
    entry += platform::kLineEnd;
  }
  return entry;
}

void WorkerLog::write(const LogItem* messages, std::size_t count, const LogOptions& options) {
  if (options.debugonly && !config_.vnl_debug()) return;
  std::string entry = compose(messages, count, options);
  if (options.doprint) {
    try {
      // Only a waiting echo tells that the output works: one that does not
      // wait drops what does not fit without a word.
      const bool wait = echo_waits_ && options.echo_waits;
      platform::write_standard_output(entry, wait);
      if (wait) echo_failing_ = false;
    } catch (...) {
      // The echo is a copy: the entry still goes to the file, which tells
      // once why the copies stop.
      if (!echo_failing_.exchange(true)) {
        const LogItem note("Cannot echo the worker log to standard output:");
        entry += compose(&note, 1, LogOptions::with_trace());
      }
    }
  }
  std::lock_guard<std::mutex> guard(log_lock_);
  platform::append_to_file(log_file_, entry);
}

void WorkerLog::log(std::initializer_list<LogItem> messages, const LogOptions& options) {
  write(messages.begin(), messages.size(), options);
}

void WorkerLog::log(const std::vector<LogItem>& messages, const LogOptions& options) {
  write(messages.data(), messages.size(), options);
}

}  // namespace vnl
