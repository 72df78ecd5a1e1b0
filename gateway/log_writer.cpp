// The design is simple: callers append whole lines to an output's pending
// text under the writer's mutex and return; the writer thread swaps the
// pending text out, writes it outside the lock and comes back for more.
// Before it writes it waits for a poll that says the descriptor takes bytes
// and writes at most kChunk of them at a time, which a pipe with room takes
// without blocking; so a stalled output holds up neither callers nor the
// other output, and the thread notices its stop within kPollStep.
//
// Waking a thread per line would cost a call a context switch; instead a
// caller wakes the writer only when it sleeps with nothing to do, and the
// writer then lets lines gather for kGather before it writes them all.
// With nothing queued it sleeps without a time limit.
#include "log_writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace vnl::gateway {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 4096;  // PIPE_BUF: fits the room a writable pipe has
constexpr auto kGather = std::chrono::milliseconds(5);
constexpr int kPollStep = 100;  // milliseconds

std::uint64_t lines_in(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

struct LogWriter::Output {
  explicit Output(int fd) : fd(fd) {}
  const int fd;
  // Under the mutex.
  std::string pending;   // queued, not yet taken by the writer
  std::size_t held = 0;  // bytes taken by the writer and not yet written
  std::uint64_t dropped = 0;
  bool broken = false;  // the descriptor refused a write: later lines are dropped
  // The writer thread's own.
  std::string writing;
  std::size_t offset = 0;
};

LogWriter::LogWriter(std::size_t queue_bytes)
    : queue_bytes_(queue_bytes), thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
    stop_at_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(kFlushLimit));
  }
  queued_.notify_all();
  thread_.join();
}

std::size_t LogWriter::add_output(int fd) {
  const std::lock_guard lock(mutex_);
  outputs_.push_back(std::make_unique<Output>(fd));
  return outputs_.size() - 1;
}

bool LogWriter::write(std::size_t output, std::string_view line) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    Output& o = *outputs_.at(output);
    const std::size_t queued = o.pending.size() + o.held;
    if (o.broken || (queued > 0 && queued + line.size() > queue_bytes_)) {
      o.dropped += std::max<std::uint64_t>(1, lines_in(line));
      return false;
    }
    o.pending += line;
    wake = sleeping_;
    sleeping_ = false;
  }
  if (wake) queued_.notify_one();
  return true;
}

std::uint64_t LogWriter::dropped(std::size_t output) const {
  const std::lock_guard lock(mutex_);
  return outputs_.at(output)->dropped;
}

bool LogWriter::flush(double limit) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(limit));
  std::unique_lock lock(mutex_);
  const auto empty = [this] {
    return std::all_of(outputs_.begin(), outputs_.end(),
                       [](const auto& o) { return o->pending.empty() && o->held == 0; });
  };
  if (!empty() && sleeping_) {
    sleeping_ = false;
    queued_.notify_one();
  }
  return written_.wait_until(lock, deadline, empty);
}

void LogWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    bool any = false;
    for (const auto& o : outputs_) {
      if (o->writing.empty() && !o->pending.empty() && !o->broken) {
        o->writing.swap(o->pending);
        o->offset = 0;
        o->held = o->writing.size();
      }
      any = any || !o->writing.empty();
    }
    if (!any) {
      written_.notify_all();
      if (stop_) return;
      sleeping_ = true;
      queued_.wait(lock, [this] { return !sleeping_ || stop_; });
      // Let the lines of the next few milliseconds join this one.
      if (!stop_) queued_.wait_for(lock, kGather, [this] { return stop_; });
      continue;
    }
    if (stop_ && Clock::now() >= stop_at_) return;

    std::vector<pollfd> items;
    std::vector<Output*> polled;
    for (const auto& o : outputs_) {
      if (o->writing.empty()) continue;
      items.push_back({o->fd, POLLOUT, 0});
      polled.push_back(o.get());
    }
    lock.unlock();
    const int ready = ::poll(items.data(), items.size(), kPollStep);
    std::vector<Output*> failed;
    for (std::size_t i = 0; ready > 0 && i < items.size(); ++i) {
      if (items[i].revents == 0) continue;
      Output& o = *polled[i];
      const std::size_t size = std::min(kChunk, o.writing.size() - o.offset);
      const ssize_t n = ::write(o.fd, o.writing.data() + o.offset, size);
      if (n > 0) {
        o.offset += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        failed.push_back(&o);
      }
    }
    lock.lock();
    for (Output* o : failed) {
      o->broken = true;
      o->dropped += lines_in(std::string_view(o->writing).substr(o->offset)) + lines_in(o->pending);
      o->pending.clear();
      o->offset = o->writing.size();
    }
    for (const auto& o : outputs_) {
      if (o->writing.empty()) continue;
      o->held = o->writing.size() - o->offset;
      if (o->held == 0) {
        o->writing.clear();
        o->offset = 0;
      }
    }
  }
}

}  // namespace vnl::gateway
