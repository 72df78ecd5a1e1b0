// The job monitor: a thread that, while the main thread is inside a COBOL
// program, answers PING, obeys SHUTDOWN and CANCEL, enforces the call's time
// limit and reports changes of the batch progress counter. The program call
// arms and disarms it with plain writes of its atomic fields; between calls it
// blocks without touching the channel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "modcobol/worker_log.h"

namespace vnl {

class LinkageArea;
class WorkerContext;
class WorkerLog;

class JobMonitor {
 public:
  // The owner's way to end the process, run on the monitor thread once the
  // monitor has decided that the process ends (shutdown, cancel, time-out):
  // shut the runtime down and exit with code 84. A test's may return; the
  // thread then simply ends.
  using EndProcess = std::function<void()>;

  // How long an armed monitor waits before it first takes the channel:
  // calls shorter than this never contend with it for the channel lock.
  static constexpr std::chrono::milliseconds kGrace{10};
  // How long a monitor stays warm after a call (see job_monitor.cpp).
  static constexpr std::chrono::milliseconds kWarm{100};

  // Everything it uses must outlive it; `channel` may be null. `debug` is
  // the configuration's vnl_debug, which lets the thread's start and end
  // through to the log.
  JobMonitor(WorkerContext* channel, WorkerLog& log, bool debug, const LinkageArea& linkage,
             EndProcess end_process);
  ~JobMonitor();
  JobMonitor(const JobMonitor&) = delete;
  JobMonitor& operator=(const JobMonitor&) = delete;

  // Sets the fields to their initial values and starts the thread.
  void start();
  // Ends the thread after its current cycle and waits for it. Not on the
  // monitor thread itself.
  void stop();

  // Arming and disarming, by the program call on the main thread. `timeout`
  // is in seconds, 0 for none, NaN when the descriptor's limit is not a
  // number (every armed cycle then fails until the disarming).
  void arm(double timeout) noexcept;
  void disarm() noexcept;

  // Whether the monitor sleeps until the next arming: it has been idle
  // longer than kWarm.
  bool asleep() const noexcept { return sleeping_; }
  // Whether the monitor is inside its receive on the channel, or about to
  // enter it.
  bool receiving() const noexcept { return polling_; }

  // The fields, each written where its comment says; read by the monitor.
  std::atomic<double> starttime{0};       // start, arming
  std::atomic<double> timeout{0};         // start, arming, disarming
  std::atomic<std::int64_t> progress{0};  // start, arming, monitor
  std::atomic<bool> monitor{false};       // start, arming, disarming
  std::atomic<bool> shutdown{false};      // start, monitor
  std::atomic<bool> listen{false};        // start, arming, disarming
  std::atomic<bool> do_log{true};         // start, arming, monitor
  std::atomic<bool> do_run{true};         // start, stop

 private:
  void monitor_function();
  void cycle();
  void listen_once();
  // A log entry whose echo never waits.
  void note(std::initializer_list<LogItem> messages, LogOptions options = {});
  // Sets shutdown: the process ends; from now on nothing waits on the echo.
  void begin_ending() noexcept;
  // Blocks while the monitor is disarmed and running.
  void idle();
  // Waits out what is left of the current call's grace; ends early on stop().
  void wait_grace();

  WorkerContext* const channel_;
  WorkerLog& log_;
  const bool debug_;
  const LinkageArea& linkage_;
  EndProcess end_process_;

  std::mutex wake_mutex_;               // paired with wake_
  std::condition_variable wake_;        // notified by stop, and by arm when sleeping_
  std::atomic<std::uint64_t> arms_{0};  // calls armed so far; arm
  std::atomic<bool> sleeping_{false};   // monitor: blocked until woken
  std::uint64_t graced_ = 0;            // the call whose grace has passed; monitor thread only
  std::atomic<bool> polling_{false};    // monitor: inside its channel receive
  std::thread thread_;
};

// Wall-clock seconds since the epoch, with fraction.
double wall_clock_now() noexcept;

}  // namespace vnl
