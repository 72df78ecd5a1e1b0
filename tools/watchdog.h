// A watchdog for a call that runs on the main thread with nothing that can
// stop it: the in-process test runner has no job monitor, and a COBOL
// program in an endless loop cannot be interrupted from outside its
// process. When an armed limit passes, the watchdog's thread runs the
// expiry action, which must end the process without waiting on anything
// the program may hold (no stdio: write(2), then _exit). Owned and armed by
// one thread; the expiry action runs on the watchdog's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vnl::tools {

class Watchdog {
 public:
  // `on_expiry` runs when an armed limit passes and must not return.
  explicit Watchdog(std::function<void()> on_expiry);
  // Stops the thread; an armed limit no longer fires.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Fires `seconds` from now (at once when below 0), unless disarmed first.
  void arm(double seconds);
  void disarm();

 private:
  void watch();

  std::function<void()> on_expiry_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // under mutex_
  bool stop_ = false;                                              // under mutex_
  std::thread thread_;
};

}  // namespace vnl::tools
