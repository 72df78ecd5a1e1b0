// The one thread that writes the gateway's log lines (the gateway log to
// standard error, the access log to standard output), so that no call ever
// waits on an output: a caller only appends its line to the output's queue.
// Each queue is bounded in bytes; a line that finds its queue full is
// dropped and counted, which is what happens while an output stalls (a
// full pipe nobody reads). Lines reach each output whole and in order.
//
// Threads: write() and dropped() from any thread; outputs are added before
// the first line. The writer sleeps while nothing is queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vnl::gateway {

class LogWriter {
 public:
  // How long the destructor keeps writing what is queued.
  static constexpr double kFlushLimit = 2;

  // `queue_bytes`: what each output may hold unwritten. A line longer than
  // that is still taken when its queue is empty.
  explicit LogWriter(std::size_t queue_bytes = 1 << 20);
  // Writes what is queued (for up to kFlushLimit) and stops the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // A new output writing to `fd`, which the caller keeps open; its number
  // for write() and dropped().
  std::size_t add_output(int fd);

  // Queues `line` (its newline included) for `output`; never waits for the
  // output. False when it was dropped.
  bool write(std::size_t output, std::string_view line);
  // Lines of `output` dropped so far.
  std::uint64_t dropped(std::size_t output) const;

  // Waits until every queued line has been written, for up to `limit`
  // seconds; whether all were.
  bool flush(double limit);

 private:
  struct Output;
  void run();

  const std::size_t queue_bytes_;
  mutable std::mutex mutex_;         // guards everything below
  std::condition_variable queued_;   // a line was queued, or stop
  std::condition_variable written_;  // a queue was emptied
  std::vector<std::unique_ptr<Output>> outputs_;
  bool sleeping_ = false;  // the writer waits for a line; the next one wakes it
  bool stop_ = false;
  std::chrono::steady_clock::time_point stop_at_{};  // when the writer gives up what is left
  std::thread thread_;                               // started last
};

}  // namespace vnl::gateway
