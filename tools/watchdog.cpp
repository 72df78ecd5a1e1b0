/*
 * Runs a thread that sleeps on a condition variable until the deadline set by arm passes, then
 * calls the expiry action. arm, disarm and the destructor change the shared deadline or stop flag
 * under the mutex, then wake the thread.
 */
#include "watchdog.h"

#include <algorithm>

namespace vnl::tools {

Watchdog::Watchdog(std::function<void()> on_expiry)
    : on_expiry_(std::move(on_expiry)), thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void Watchdog::arm(double seconds) {
  using namespace std::chrono;
  // Far enough for any limit a person gives, near enough for time_point.
  const double bounded = std::clamp(seconds, 0.0, 1e9);
  {
    std::lock_guard lock(mutex_);
    deadline_ =
        steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(bounded));
  }
  changed_.notify_one();
}

void Watchdog::disarm() {
  {
    std::lock_guard lock(mutex_);
    deadline_.reset();
  }
  changed_.notify_one();
}

void Watchdog::watch() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (!deadline_) {
      changed_.wait(lock);
    } else if (changed_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
               std::chrono::steady_clock::now() >= *deadline_ && !stop_) {
      on_expiry_();
    }
  }
}

}  // namespace vnl::tools
