// Design of the job monitor.
//
// States: idle (started, not armed), armed (from the arming at the start of a
// program call to the disarming at its end), ending (shutdown set: the
// process ends with exit code 84, no way back), stopped (do_run false, the
// thread returns).
//
// Channel: the monitor touches the channel only while armed (listen true);
// the message loop touches it only while no call runs. Each armed cycle is
// one receive with a 0.1 s readiness wait under the channel lock; the
// disarming interrupts a receive in progress, so the job reply the main
// thread sends next does not wait behind it. A call's first kGrace passes
// without a receive, so a short call (most calls) never meets the monitor at
// the channel lock; a ping or a limit still takes effect within a cycle.
//
// Waking: between calls the monitor stays warm for kWarm, looking at the
// fields every kGrace on its own, so arming a call costs the main thread no
// system call while calls keep coming. After kWarm without a call it sleeps
// on `wake_` until an arming wakes it: an idle worker costs no processor
// time. An idle cycle would do nothing anyway (timeout 0, monitor false).
//
// Fields are atomics with sequentially consistent access, written in a fixed
// order by arm/disarm, so a monitor that sees the new `timeout` also sees
// the new `starttime`. `timeout` is read once per cycle, so a disarming
// during the test cannot turn a finished call into a time-out.
//
// Ending: the acknowledgement or TIMEDOUT goes out first, then the owner's
// end_process shuts the runtime down on this thread, possibly while the main
// thread is inside the COBOL program, pauses 0.1 s and exits at once. From
// the decision on, nothing on this thread waits on standard output (the
// log's echo writes only what it takes at once, the exit flushes only a free
// stream): the program may hold its lock, blocked on a reader that never
// reads. The monitor's own entries never wait for their echo either: a
// monitor stuck on a full pipe would let a call run past its time limit.
#include "modcobol/job_monitor.h"

#include <chrono>
#include <cmath>
#include <string>

#include "common/bytes_literal.h"
#include "common/error.h"
#include "libproc0child.h"
#include "libvnlproto.h"
#include "modcobol/linkage_area.h"
#include "modcobol/worker_log.h"

namespace vnl {

namespace {

void send_and_wait(WorkerContext& channel, std::string message) {
  if (auto tracker = channel.send(std::move(message), 0, true)) tracker->wait();
}

}  // namespace

double wall_clock_now() noexcept {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

JobMonitor::JobMonitor(WorkerContext* channel, WorkerLog& log, bool debug,
                       const LinkageArea& linkage, EndProcess end_process)
    : channel_(channel),
      log_(log),
      debug_(debug),
      linkage_(linkage),
      end_process_(std::move(end_process)) {}

JobMonitor::~JobMonitor() {
  if (thread_.joinable()) stop();
}

void JobMonitor::start() {
  starttime = wall_clock_now();
  timeout = 0;
  progress = 0;
  monitor = false;
  shutdown = false;
  listen = false;
  do_log = true;
  do_run = true;
  thread_ = std::thread([this] { monitor_function(); });
}

void JobMonitor::stop() {
  do_run = false;
  { std::lock_guard<std::mutex> guard(wake_mutex_); }  // a waiter is either waiting or sees do_run
  wake_.notify_all();
  if (channel_ != nullptr) channel_->interrupt();
  if (thread_.joinable()) thread_.join();
}

void JobMonitor::arm(double limit) noexcept {
  listen = true;
  starttime = wall_clock_now();
  timeout = limit;
  progress = 0;
  monitor = true;
  do_log = true;
  arms_.fetch_add(1);
  // `listen` is written before `sleeping_` is read, and the monitor writes
  // `sleeping_` before it reads `listen`: a monitor that missed this arming
  // is asleep and gets woken; a warm one notices it by itself.
  if (sleeping_) {
    { std::lock_guard<std::mutex> guard(wake_mutex_); }
    wake_.notify_one();
  }
}

void JobMonitor::disarm() noexcept {
  listen = false;
  timeout = 0;
  monitor = false;
  // The same pairing with `polling_`: either the monitor sees the disarming
  // before it receives, or this sees it receiving and interrupts it.
  if (polling_ && channel_ != nullptr) channel_->interrupt();
}

void JobMonitor::idle() {
  std::unique_lock<std::mutex> guard(wake_mutex_);
  const auto warm_until = std::chrono::steady_clock::now() + kWarm;
  while (!listen && do_run) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= warm_until) break;
    wake_.wait_for(guard, std::min<std::chrono::steady_clock::duration>(kGrace, warm_until - now));
  }
  if (listen || !do_run) return;
  sleeping_ = true;
  wake_.wait(guard, [this] { return listen || !do_run; });
  sleeping_ = false;
}

void JobMonitor::wait_grace() {
  const std::uint64_t call = arms_;
  const auto elapsed = std::chrono::duration<double>(wall_clock_now() - starttime.load());
  const auto remaining = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(kGrace) - elapsed);
  if (remaining > std::chrono::steady_clock::duration::zero()) {
    std::unique_lock<std::mutex> guard(wake_mutex_);
    wake_.wait_for(guard, std::min<std::chrono::steady_clock::duration>(remaining, kGrace),
                   [this] { return !do_run; });
  }
  if (arms_ == call && listen) graced_ = call;  // else the next cycle sees the newer call
}

void JobMonitor::note(std::initializer_list<LogItem> messages, LogOptions options) {
  options.echo_waits = false;
  log_.log(messages, options);
}

void JobMonitor::begin_ending() noexcept {
  shutdown = true;
  // The program may be blocked writing to an output nobody reads: from here
  // to the exit nothing may wait on it.
  log_.stop_waiting_for_echo();
}

void JobMonitor::listen_once() {
  polling_ = true;
  std::optional<std::string> message;
  if (listen) {
    try {
      message = channel_->recv(0.1, /*interruptible=*/true);
    } catch (...) {
      polling_ = false;
      throw;
    }
  }
  polling_ = false;
  if (!message || message->empty()) return;
  if (proto::is_shutdown(*message)) {
    begin_ending();
    note({"Server shutdown"}, LogOptions::debug_only());
    send_and_wait(*channel_, std::string(proto::SHUTDOWN_ACK));
  } else if (proto::is_cancel(*message)) {
    begin_ending();
    note({"Program cancelled"}, LogOptions::debug_only());
    send_and_wait(*channel_, std::string(proto::CANCEL_ACK));
  } else if (proto::is_ping(*message)) {
    note({"Received ping from server"}, LogOptions::debug_only());
    if (auto tracker = channel_->send(std::string(proto::PONG), 0, true)) tracker->wait(1.0);
  } else {
    std::string text = "Invalid message ";
    text += quoted_bytes_prefix(*message);
    text += " on a busy worker";
    note({text}, LogOptions::debug_only());
  }
}

void JobMonitor::cycle() {
  if (!listen) {
    idle();
  } else if (channel_ == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } else if (graced_ != arms_) {
    wait_grace();
  } else {
    listen_once();
    if (shutdown) return;
  }

  const double limit = timeout.load();
  if (std::isnan(limit)) throw type_error("the time limit of the call is not a number");
  if (limit != 0 && wall_clock_now() > starttime.load() + limit) {
    begin_ending();
    note({"Process timedout"}, LogOptions::debug_only());
    if (channel_ != nullptr) send_and_wait(*channel_, std::string(proto::TIMEDOUT));
    return;
  }

  if (monitor) {
    const std::uint16_t value = linkage_.batch_progress();
    if (value != progress.load()) {
      progress = value;
      note({"Process progress " + std::to_string(value)}, LogOptions::debug_only());
      if (channel_ != nullptr) send_and_wait(*channel_, proto::create_progress(value));
    }
  }
}

void JobMonitor::monitor_function() {
  try {
    if (debug_) note({"Starting monitor_function() thread"});
  } catch (...) {
  }
  while (do_run && !shutdown) {
    try {
      cycle();
    } catch (...) {
      if (do_log) {
        try {
          note({"Error in monitor_function() thread:"}, LogOptions::with_trace());
        } catch (...) {
          return;  // the log itself fails: this thread gives up, the worker goes on
        }
        do_log = false;
      }
    }
  }
  try {
    if (debug_) note({"Exiting monitor_function() thread"});
  } catch (...) {
  }
  if (shutdown) end_process_();
}

}  // namespace vnl
