// Design of a worker pool.
//
// Threads and ownership. A pool is a set of slots and one keeper thread.
// A slot is a thread that runs one worker process after another: it starts
// its GatewayWorker (process, socket, pidfd; the output pipes are read by
// the server context's launcher thread), waits for ONLINE, pings it while
// idle and ends it. While its worker is idle the slot waits in one poll on
// the worker's exit fd and the slot's own eventfd, with a time-out only for
// the next ping (ping_interval), so an idle pool costs no processor time;
// it never waits on the worker's socket, which a call may take at any
// moment. The keeper waits on a condition variable for the earliest
// deadline of a queued call: it answers calls that waited too long and
// joins the threads of slots that have ended. Everything the threads share
// (slot states, the idle list, the queue, the counters, a reload in
// progress) is under the pool's one mutex, held only for bookkeeping: no
// wait on a worker, no completion and no log line runs under it.
//
// A call. A call runs where it came from: submit() takes the longest idle
// slot off the idle list and lends the call its worker, and the call's
// loop (the strand of its HTTP connection) sends the job, waits on the
// worker's socket and exit fd as one epoll descriptor in the same reactor
// as the connection, keeps the call's deadlines as a timer of that loop,
// and reads the reply, maps it and answers from there: from request to
// answer the call changes threads only inside libzmq. A slot thread takes
// no part; it notices only when the worker ended during the call (its exit
// fd), and then waits for the worker to come back. When the call ends, the
// worker goes back to the idle list; when calls wait, the oldest takes it
// at once (on its own loop); when it must end (a failed call, a time limit,
// retirement) it goes back to its slot thread, which ends it. When no slot
// is idle the call joins the FIFO queue (bounded by queue_size) with the
// deadline of its wait_limit. The worker ends a call itself at its time
// limit (TIMEDOUT); past the limit plus the grace, or past reply_limit for
// a call without limit, the call answers kTimedOut and its worker is sent
// CANCEL by the slot, which kills the process group when that goes
// unanswered. Every call is answered exactly once: by submit() (refused),
// by the keeper (its wait expired), by its loop, or by the thread that
// stops the pool (queued calls). Calls submitted without a loop run on a
// thread of the pool's own.
//
// A worker's life. A slot starts its worker and waits for ONLINE within
// start_timeout; only then does it serve. After every end (exit 0, 84 or
// 99, a signal, a ping without answer, recycling) the slot logs how it
// ended, removes what the worker registered, and starts a replacement at
// once. A start that fails makes the pool's next starts wait a growing
// delay (backoff_delay), reset by the next ONLINE; while no worker of the
// pool is ready and starts fail, calls are answered kNotReady at once
// instead of waiting. Recycling (max_calls, max_rss_mb) adds a slot whose
// worker replaces the due one: the due worker keeps serving until the new
// one is ONLINE, then retires between calls; one recycling at a time per
// pool, so the pool never serves with fewer workers than pool_size.
//
// Reload. New settings (or a changed configuration file) start pool_size
// candidate slots beside the serving ones. Candidates get one try each and
// take no calls; when all are ONLINE the switch commits: candidates serve,
// the former slots retire between calls. When one fails to reach ONLINE the
// switch is given up, the candidates end, and the former workers go on.
//
// Stop. A retiring slot finishes the call it runs, then sends SHUTDOWN,
// waits for the end (killing the group after kStopLimit) and removes what
// the worker registered; a slot whose worker is still starting gives it
// kStopLimit more to come online first, so it can be shut down cleanly.
// shutdown() retires every slot, answers the queue kShuttingDown, and
// returns once every slot thread and the keeper have been joined.
#include "worker_pool.h"

#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "call_loop.h"
#include "common/error.h"

namespace vnl::gateway {

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

CallResult refusal(CallOutcome outcome, std::string detail, double waited = 0) {
  CallResult result;
  result.outcome = outcome;
  result.detail = std::move(detail);
  result.queue_wait = waited;
  result.elapsed = waited;
  return result;
}

WorkerLaunch launch_of(const PoolSettings& s) {
  return {s.kind, s.command, s.environ, s.config_file, s.path_temp};
}

// The restart reason of a worker that ended on its own.
std::string exit_cause(const server::ExitStatus& status) {
  return status.exited() ? "exit_" + std::to_string(status.code) : "signal";
}

// The log lines for environ entries that the gateway's own variables
// override.
std::vector<std::string> left_out_variables(const PoolSettings& s) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : s.environ) {
    if (is_channel_variable(name)) {
      lines.push_back("vnl_workers." + s.kind + ".environ." + name +
                      " is left out: the gateway sets it for every worker");
    }
  }
  return lines;
}

void run(std::vector<std::function<void()>>& after) {
  for (auto& step : after) step();
  after.clear();
}

}  // namespace

double backoff_delay(int failures) {
  return std::min(30.0, 0.5 * std::pow(2.0, std::max(failures, 1) - 1));
}

bool same_settings(const PoolSettings& a, const PoolSettings& b) {
  return a.kind == b.kind && a.command == b.command && a.environ == b.environ &&
         a.config_file == b.config_file && a.path_temp == b.path_temp &&
         a.pool_size == b.pool_size && a.queue_size == b.queue_size && a.max_calls == b.max_calls &&
         a.max_rss_mb == b.max_rss_mb && a.ping_interval == b.ping_interval &&
         a.start_timeout == b.start_timeout && a.grace == b.grace && a.slow_call == b.slow_call;
}

// A call on its way to a worker.
struct WorkerPool::Waiting {
  PooledCall call;
  CallCompletion done;
  SteadyTime submitted;
  SteadyTime deadline;  // of the wait for an idle worker
};

// A reload in progress.
struct WorkerPool::Switch {
  int generation = 0;
  PoolSettings settings;
  std::string config_text;
  ReloadDone done;
  int online = 0;  // candidates ONLINE so far
};

struct WorkerPool::Slot {
  enum class State { kDelayed, kStarting, kStandby, kIdle, kPinging, kBusy, kStopping };

  Slot(std::uint64_t id, const PoolSettings& settings, int generation, bool candidate,
       std::uint64_t replaces)
      : id(id),
        settings(settings),
        generation(generation),
        replaces(replaces),
        candidate(candidate) {}

  const std::uint64_t id;
  const PoolSettings settings;  // those of its generation
  const int generation;
  const std::uint64_t replaces;  // the slot whose worker this one's replaces (recycling), or 0
  platform::Wakeup wake;         // signalled by any thread that has news for the slot
  std::thread thread;            // written under the mutex before the thread looks at anything

  // Under the pool's mutex; written by the slot's thread unless noted.
  std::string retire_cause;           // the restart reason it is counted under ("": none)
  GatewayWorker* worker = nullptr;    // from ONLINE to the end of its worker
  std::optional<Ending> ended_by_call;  // a call gave the worker back to be ended so
  SteadyTime idle_since{};            // of the worker, for its next ping
  // The worker's descriptors in its calls' loop: made by the first call,
  // used by whoever drives the worker, dropped with the worker.
  std::unique_ptr<Watch> watch;
  SteadyTime start_at{};              // of the next start
  GatewayWorker* starting = nullptr;  // while waiting for ONLINE, for interrupt()
  double started = 0;
  std::uint64_t calls = 0;
  std::string request_id;  // of the running call
  std::string service;
  SteadyTime call_start{};
  State state = State::kDelayed;
  int pid = 0;
  bool candidate;            // started by a reload that has not committed; cleared at the commit
  bool serving = false;      // takes calls: from its worker's ONLINE (a candidate's: the commit)
  bool in_idle = false;      // on the idle list
  bool retiring = false;     // any thread: end the worker between calls and return
  bool recycle_due = false;  // its worker is to be replaced
  bool lent = false;         // a call drives the worker: the thread keeps off it
  bool parked = false;       // the thread waits for a lent worker to come back
};

// What a call waits on in its loop: the worker's socket (ZMQ_FD) and exit
// fd as one descriptor, an epoll set of both, so that one wait covers
// either; and a timer for the call's next deadline.
struct WorkerPool::Watch {
  Watch(net::io_context& context, GatewayWorker& worker)
      : context(&context),
        events(context),
        timer(context),
        exit_fd(worker.exit_fd()) {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) throw os_error("epoll_create1", errno);
    events.assign(set);
    add(worker.socket_fd());
    add(exit_fd);
  }

  void add(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(events.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) {
      throw os_error("epoll_ctl", errno);
    }
  }

  // Once a wait has seen the worker end, its exit fd stays readable: what
  // it sent before is read within a grace that the timer keeps.
  void forget_exit() {
    if (!exit_watched) return;
    exit_watched = false;
    ::epoll_ctl(events.native_handle(), EPOLL_CTL_DEL, exit_fd, nullptr);
  }

  net::io_context* context;  // of the loops it waits in
  net::posix::stream_descriptor events;
  net::steady_timer timer;
  int exit_fd;
  bool exit_watched = true;
};

// A call on a lent worker, shared by the waits of its loop; everything in
// it belongs to the loop's strand.
struct WorkerPool::Run {
  Run(Slot& slot, Waiting waiting, net::any_io_executor executor)
      : slot(slot), waiting(std::move(waiting)), executor(std::move(executor)) {}

  Slot& slot;
  Waiting waiting;
  net::any_io_executor executor;
  SteadyTime taken{};
  bool ended = false;
  bool waiting_events = false;             // a wait on the watch's events is pending
  SteadyTime timer_at = SteadyTime::max();  // what the pending timer wait is for
};

// The loop of calls that came without one: one thread, started with the
// first such call.
struct WorkerPool::OwnLoop {
  OwnLoop() : work(net::make_work_guard(context)), thread([this] { context.run(); }) {}
  ~OwnLoop() {
    work.reset();
    thread.join();
  }
  net::io_context context{1};
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread thread;
};

// ------------------------------------------------------------------ public

WorkerPool::WorkerPool(server::ServerContext& context, PoolSettings settings,
                       std::string config_text, LogSink log)
    : context_(context),
      log_(std::move(log)),
      kind_(settings.kind),
      settings_(std::move(settings)),
      config_text_(std::move(config_text)) {
  for (const std::string& line : left_out_variables(settings_)) log_(LogLevel::kWarning, line);
  keeper_ = std::thread([this] { keep(); });
  const std::lock_guard lock(mutex_);
  for (int i = 0; i < settings_.pool_size; ++i) add_slot(settings_, generation_, false, 0);
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::submit(PooledCall call, CallCompletion done) {
  const SteadyTime now = Clock::now();
  const SteadyTime deadline = after_seconds(now, call.wait_limit);
  Waiting waiting{std::move(call), std::move(done), now, deadline};
  std::optional<CallResult> refused;
  Slot* lent = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) {
      refused = disabled_ ? refusal(CallOutcome::kNotReady,
                                    "the worker kind '" + kind_ + "' is no longer enabled")
                          : refusal(CallOutcome::kShuttingDown, "the gateway is shutting down");
    } else if (Slot* slot = idle_slot()) {
      lend(*slot, waiting);
      lent = slot;
    } else if (cannot_serve()) {
      refused = refusal(CallOutcome::kNotReady,
                        "no worker of kind '" + kind_ + "' is ready and starts keep failing");
    } else if (queue_.size() >= static_cast<std::size_t>(std::max(settings_.queue_size, 0))) {
      refused = refusal(CallOutcome::kQueueFull,
                        "every worker of kind '" + kind_ + "' is busy and the queue is full");
    } else {
      // The keeper needs waking only for a deadline before the one it waits for.
      if (waiting.deadline < keeper_until_) changed_.notify_all();
      queue_.push_back(std::move(waiting));
      return;
    }
  }
  if (lent != nullptr) return launch(*lent, std::move(waiting));
  waiting.done(std::move(*refused));
}

PoolSnapshot WorkerPool::snapshot() const {
  PoolSnapshot s;
  {
    const std::lock_guard lock(mutex_);
    const SteadyTime now = Clock::now();
    s.kind = kind_;
    s.size = settings_.pool_size;
    s.queue_length = queue_.size();
    if (!queue_.empty()) s.oldest_wait = seconds_between(queue_.front().submitted, now);
    s.restarts = restarts_;
    for (const auto& slot : slots_) {
      WorkerSnapshot w;
      w.pid = slot->pid;
      w.calls = slot->calls;
      w.started = slot->started;
      switch (slot->state) {
        case Slot::State::kDelayed:
        case Slot::State::kStarting:
        case Slot::State::kStandby:
          w.state = "starting";
          ++s.starting;
          break;
        case Slot::State::kIdle:
        case Slot::State::kPinging:
          w.state = "idle";
          ++s.idle;
          break;
        case Slot::State::kBusy:
          w.state = "busy";
          ++s.busy;
          w.request_id = slot->request_id;
          w.service = slot->service;
          w.call_elapsed = seconds_between(slot->call_start, now);
          break;
        case Slot::State::kStopping:
          w.state = "stopping";
          break;
      }
      s.workers.push_back(std::move(w));
    }
    s.ready = s.idle + s.busy > 0;
  }
  for (WorkerSnapshot& w : s.workers) {
    if (w.pid > 0) w.rss_kib = resident_kib(w.pid).value_or(0);
  }
  return s;
}

void WorkerPool::reload(PoolSettings settings, std::string config_text, ReloadDone done) {
  After after;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) {
      after.emplace_back([done] { done(false, "the pool is stopping"); });
    } else {
      if (switch_ && same_settings(settings, switch_->settings) &&
          config_text == switch_->config_text) {
        // The reload in progress brings these very settings: told with it.
        switch_->done = [first = std::move(switch_->done), done](bool ok, std::string message) {
          first(ok, message);
          done(ok, std::move(message));
        };
        return;
      }
      abort_switch("given up for a later reload", after);
      if (same_settings(settings, settings_) && config_text == config_text_) {
        after.emplace_back([done] { done(true, "unchanged"); });
      } else {
        for (std::string& line : left_out_variables(settings)) {
          after.emplace_back([this, line = std::move(line)] { log_(LogLevel::kWarning, line); });
        }
        switch_ = std::make_unique<Switch>(
            Switch{generation_ + 1, std::move(settings), std::move(config_text), std::move(done)});
        for (int i = 0; i < switch_->settings.pool_size; ++i) {
          add_slot(switch_->settings, switch_->generation, true, 0);
        }
        after.emplace_back([this, n = switch_->settings.pool_size] {
          log_(LogLevel::kInfo, "worker kind " + kind_ + ": starting " + std::to_string(n) +
                                    " worker(s) with the new settings");
        });
      }
    }
  }
  run(after);
}

void WorkerPool::recycle_workers(const std::set<pid_t>& pids) {
  const std::lock_guard lock(mutex_);
  for (const auto& slot : slots_) {
    if (slot->serving && pids.contains(slot->pid)) request_recycle(*slot);
  }
}

void WorkerPool::disable() {
  {
    const std::lock_guard lock(mutex_);
    disabled_ = true;
  }
  begin_stop(CallOutcome::kNotReady, "the worker kind '" + kind_ + "' is no longer enabled");
}

void WorkerPool::begin_shutdown() {
  begin_stop(CallOutcome::kShuttingDown, "the gateway is shutting down");
}

void WorkerPool::shutdown() {
  begin_shutdown();
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return slots_.empty(); });
    keeper_done_ = true;
    changed_.notify_all();
  }
  if (keeper_.joinable()) keeper_.join();
  // Every call has ended; what is left in the loop are waits given up.
  own_loop_.reset();
}

// ------------------------------------------------------------ slot threads

void WorkerPool::run_slot(Slot& slot) {
  while (pause_before_start(slot)) {
    std::unique_ptr<GatewayWorker> worker;
    try {
      worker = start_worker(slot);
      if (!worker) continue;
      const Ending ending = serve(slot, *worker);
      end_worker(slot, *worker, ending);
    } catch (const std::exception& e) {
      // The slot's own waits failed (poll): start over after a pause, once
      // no call drives the worker any more.
      log_(LogLevel::kError, "worker kind " + kind_ + ": a slot failed: " + failure_text(e));
      if (worker) reclaim(slot);
      {
        const std::lock_guard lock(mutex_);
        leave_idle(slot);
        slot.serving = false;
        slot.worker = nullptr;
        slot.watch.reset();
        slot.start_at = after_seconds(Clock::now(), backoff_delay(1));
      }
      if (worker) {
        try {
          worker->end(EndHow::kKill, "after a failure of its slot", LogLevel::kError);
        } catch (const std::exception&) {
          // The worker's destructor kills and reaps it all the same.
        }
      }
    }
  }
  const std::lock_guard lock(mutex_);
  leave_idle(slot);
  if (recycling_ == slot.id) {
    recycling_ = 0;
    start_next_recycle();
  }
  const auto it = std::find_if(slots_.begin(), slots_.end(),
                               [&](const auto& owned) { return owned.get() == &slot; });
  ended_.push_back(std::move(*it));
  slots_.erase(it);
  changed_.notify_all();
}

bool WorkerPool::pause_before_start(Slot& slot) {
  for (;;) {
    SteadyTime start_at;
    {
      const std::lock_guard lock(mutex_);
      if (slot.retiring) return false;
      slot.state = Slot::State::kDelayed;
      start_at = slot.start_at;
    }
    const SteadyTime now = Clock::now();
    if (now >= start_at) return true;
    const double milliseconds = std::ceil(seconds_between(now, start_at) * 1000.0);
    pollfd item{slot.wake.fd(), POLLIN, 0};
    ::poll(&item, 1, static_cast<int>(std::min(milliseconds, 3.6e6)));
    slot.wake.drain();
  }
}

std::unique_ptr<GatewayWorker> WorkerPool::start_worker(Slot& slot) {
  const PoolSettings& s = slot.settings;
  {
    const std::lock_guard lock(mutex_);
    slot.state = Slot::State::kStarting;
    slot.pid = 0;
    slot.calls = 0;
  }
  std::unique_ptr<GatewayWorker> worker;
  std::string failure;
  EndHow end_failed = EndHow::kAwait;
  try {
    worker = std::make_unique<GatewayWorker>(context_, launch_of(s), log_);
  } catch (const std::exception& e) {
    failure = "it cannot start: " + failure_text(e);
  }
  if (worker) {
    {
      const std::lock_guard lock(mutex_);
      slot.pid = worker->pid();
      slot.started = worker->started();
      slot.starting = worker.get();
    }
    SteadyTime deadline = after_seconds(Clock::now(), s.start_timeout);
    bool stop_seen = false;
    for (;;) {
      const double left = std::max(0.0, seconds_between(Clock::now(), deadline));
      const GatewayWorker::Online online = worker->wait_online(left);
      if (online == GatewayWorker::Online::kYes) break;
      if (online == GatewayWorker::Online::kFailed) {
        failure = worker->failure();
        break;
      }
      const SteadyTime now = Clock::now();
      {
        const std::lock_guard lock(mutex_);
        if (slot.retiring && !stop_seen) {
          stop_seen = true;
          deadline = std::min(deadline, after_seconds(now, kStopLimit));
        }
      }
      if (now >= deadline) {
        failure = worker->not_online_reason(s.start_timeout);
        end_failed = EndHow::kKill;
        break;
      }
    }
    const std::lock_guard lock(mutex_);
    slot.starting = nullptr;
  }

  After after;
  if (failure.empty()) {
    log_(LogLevel::kInfo, worker->name() + " is ONLINE");
    {
      const std::lock_guard lock(mutex_);
      came_online(slot, after);
    }
    run(after);
    return worker;
  }
  if (worker) worker->end(end_failed, "it did not reach ONLINE", LogLevel::kWarning);
  {
    const std::lock_guard lock(mutex_);
    start_failed(slot, failure, after);
  }
  run(after);
  return nullptr;
}

WorkerPool::Ending WorkerPool::serve(Slot& slot, GatewayWorker& worker) {
  const double ping_interval = slot.settings.ping_interval;
  {
    const std::lock_guard lock(mutex_);
    slot.worker = &worker;
    slot.idle_since = Clock::now();
  }
  for (;;) {
    std::optional<Waiting> work;
    SteadyTime ping_due;
    {
      const std::lock_guard lock(mutex_);
      if (slot.lent) {
        slot.parked = true;
      } else if (slot.ended_by_call) {
        const Ending ending = *slot.ended_by_call;
        slot.ended_by_call.reset();
        slot.state = Slot::State::kStopping;
        return ending;
      } else if (slot.retiring) {
        leave_idle(slot);
        slot.state = Slot::State::kStopping;
        return {EndHow::kShutdown,
                slot.retire_cause.empty() ? "shut down" : "retired: " + slot.retire_cause,
                slot.retire_cause, LogLevel::kInfo};
      } else if (slot.serving && !queue_.empty()) {
        work = std::move(queue_.front());
        queue_.pop_front();
        lend(slot, *work);
      } else if (slot.serving) {
        slot.state = Slot::State::kIdle;
        if (!slot.in_idle) {
          idle_.push_back(&slot);
          slot.in_idle = true;
        }
      } else {
        slot.state = Slot::State::kStandby;
      }
      ping_due = after_seconds(slot.idle_since, ping_interval);
    }
    if (work) {
      launch(slot, std::move(*work));
      continue;
    }

    // Lent: nothing to watch until the call gives the worker back.
    bool parked = false;
    {
      const std::lock_guard lock(mutex_);
      parked = slot.parked;
    }
    if (parked) {
      pollfd item{slot.wake.fd(), POLLIN, 0};
      if (::poll(&item, 1, -1) < 0 && errno != EINTR) throw os_error("poll", errno);
      slot.wake.drain();
      continue;
    }

    pollfd items[2] = {{worker.exit_fd(), POLLIN, 0}, {slot.wake.fd(), POLLIN, 0}};
    const double milliseconds = std::ceil(seconds_between(Clock::now(), ping_due) * 1000.0);
    const int timeout = static_cast<int>(std::clamp(milliseconds, 0.0, 3.6e6));
    if (::poll(items, 2, timeout) < 0 && errno != EINTR) throw os_error("poll", errno);
    if (items[1].revents & POLLIN) slot.wake.drain();
    const bool ended = (items[0].revents & POLLIN) != 0;
    {
      const std::lock_guard lock(mutex_);
      // A call may have taken the worker meanwhile: it sees the end itself.
      if (slot.lent || slot.ended_by_call || slot.retiring) continue;
      if (ended) {
        leave_idle(slot);
        slot.state = Slot::State::kStopping;
        return {EndHow::kAwait, "it ended while idle", "", LogLevel::kWarning};
      }
      if (Clock::now() < after_seconds(slot.idle_since, ping_interval)) continue;
      leave_idle(slot);
      slot.state = Slot::State::kPinging;
    }
    worker.read_unasked();
    const bool answered = worker.ping();
    const std::lock_guard lock(mutex_);
    if (!answered) {
      slot.state = Slot::State::kStopping;
      if (worker.exit_status()) {
        return {EndHow::kAwait, "it ended while idle", "", LogLevel::kWarning};
      }
      return {
          EndHow::kKill,
          "it did not answer a ping within " + std::to_string(static_cast<int>(kPingLimit)) + " s",
          "ping_failed", LogLevel::kWarning};
    }
    slot.idle_since = Clock::now();
  }
}

std::optional<WorkerPool::Ending> WorkerPool::reclaim(Slot& slot) {
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (!slot.lent) {
        slot.parked = false;
        std::optional<Ending> ending = std::move(slot.ended_by_call);
        slot.ended_by_call.reset();
        return ending;
      }
      slot.parked = true;
    }
    pollfd item{slot.wake.fd(), POLLIN, 0};
    ::poll(&item, 1, -1);
    slot.wake.drain();
  }
}

// -------------------------------------------------------- a call's loop

void WorkerPool::launch(Slot& slot, Waiting waiting) {
  net::any_io_executor executor;
  if (waiting.call.loop) {
    executor = waiting.call.loop->executor;
  } else {
    const std::lock_guard lock(mutex_);
    if (!own_loop_) own_loop_ = std::make_unique<OwnLoop>();
    executor = net::make_strand(own_loop_->context);
  }
  auto run = std::make_shared<Run>(slot, std::move(waiting), executor);
  // Started on this thread, whichever it is (the connection that submitted
  // the call, another call's end, a slot thread): the job goes to the worker
  // at once, and every completion after it runs on the call's own strand.
  // Nothing else touches the run or the worker before the first wait.
  start(run);
}

void WorkerPool::start(const std::shared_ptr<Run>& run) {
  Slot& slot = run->slot;
  GatewayWorker& worker = *slot.worker;
  run->taken = Clock::now();
  // Every loop is an io_context's: the HTTP front's, or the pool's own.
  auto& context = static_cast<net::io_context&>(net::query(run->executor, net::execution::context));
  if (!slot.watch || slot.watch->context != &context) {
    try {
      slot.watch.reset();
      slot.watch = std::make_unique<Watch>(context, worker);
    } catch (const std::exception& e) {
      return finish(run, CallEnd{{CallOutcome::kWorkerLost, 0, "", worker.pid(), 0, 0,
                                  "the gateway cannot wait for the worker: " + failure_text(e)},
                                 EndHow::kKill});
    }
  }
  PooledCall& call = run->waiting.call;
  WorkerJob job;
  job.label = "call " + call.request_id + " to " + call.environment + "/" + call.service;
  job.tag = "request " + call.request_id;
  job.program = call.program;
  job.args = std::move(call.args);
  job.request = std::move(call.request);
  job.time_limit = call.time_limit;
  job.grace = slot.settings.grace;
  job.reply_limit = call.reply_limit;
  job.slow_after = slot.settings.slow_call;
  job.received = call.received;
  if (auto end = worker.submit(std::move(job))) return finish(run, std::move(*end));
  step(run);
}

void WorkerPool::step(const std::shared_ptr<Run>& run) {
  if (auto end = run->slot.worker->advance()) return finish(run, std::move(*end));
  arm(run);
}

void WorkerPool::on_timer(const std::shared_ptr<Run>& run) {
  GatewayWorker& worker = *run->slot.worker;
  if (Clock::now() >= worker.next_deadline()) {
    if (auto end = worker.expire()) return finish(run, std::move(*end));
  }
  arm(run);
}

void WorkerPool::arm(const std::shared_ptr<Run>& run) {
  GatewayWorker& worker = *run->slot.worker;
  Watch& watch = *run->slot.watch;
  if (worker.process().end_seen()) watch.forget_exit();
  const SteadyTime deadline = worker.next_deadline();
  if (deadline != run->timer_at) {
    run->timer_at = deadline;
    if (deadline == SteadyTime::max()) {
      watch.timer.cancel();
    } else {
      watch.timer.expires_at(deadline);
      watch.timer.async_wait(
          net::bind_executor(run->executor, [this, run, deadline](const boost::system::error_code&) {
            // A wait given up for a later deadline, or for the call's end.
            if (run->ended || run->timer_at != deadline) return;
            run->timer_at = SteadyTime::max();
            on_timer(run);
          }));
    }
  }
  if (!run->waiting_events) {
    run->waiting_events = true;
    watch.events.async_wait(net::posix::stream_descriptor::wait_read,
                            net::bind_executor(run->executor, [this, run](const boost::system::error_code&) {
                              run->waiting_events = false;
                              if (!run->ended) step(run);
                            }));
  }
}

void WorkerPool::finish(const std::shared_ptr<Run>& run, CallEnd end) {
  run->ended = true;
  Slot& slot = run->slot;
  if (slot.watch) {
    slot.watch->events.cancel();
    slot.watch->timer.cancel();
  }
  Waiting& waiting = run->waiting;
  end.result.queue_wait = seconds_between(waiting.submitted, run->taken);
  end.result.elapsed = seconds_between(waiting.submitted, Clock::now());
  const PoolSettings& s = slot.settings;
  std::optional<std::uint64_t> rss;
  if (!end.end && s.max_rss_mb) rss = resident_kib(slot.worker->pid());
  const CallOutcome outcome = end.result.outcome;
  std::optional<Waiting> next;
  {
    const std::lock_guard lock(mutex_);
    slot.request_id.clear();
    slot.service.clear();
    if (end.end) {
      slot.ended_by_call =
          outcome == CallOutcome::kReply
              ? Ending{*end.end, "after a failed call", "", LogLevel::kInfo}
              : Ending{*end.end,
                       outcome == CallOutcome::kTimedOut ? "after a call past its time limit"
                                                         : "a call was lost",
                       "", LogLevel::kWarning};
      slot.state = Slot::State::kStopping;
    } else {
      const bool too_many = s.max_calls && slot.calls >= *s.max_calls;
      const bool too_large = rss && s.max_rss_mb && *rss > *s.max_rss_mb * 1024;
      if (too_many || too_large) request_recycle(slot);
      slot.idle_since = Clock::now();
      if (slot.serving && !slot.retiring && !queue_.empty()) {
        // Calls wait: the oldest takes the worker without a stop in between.
        next = std::move(queue_.front());
        queue_.pop_front();
        lend(slot, *next);
      } else if (slot.retiring) {
        slot.state = Slot::State::kStopping;
      } else {
        slot.state = slot.serving ? Slot::State::kIdle : Slot::State::kStandby;
      }
    }
    if (!next) {
      slot.lent = false;
      if (slot.serving && !slot.retiring && !slot.ended_by_call && !slot.in_idle) {
        idle_.push_back(&slot);
        slot.in_idle = true;
      }
      // The slot thread goes on with the worker: it ends it, or watches it idle.
      if (slot.parked || slot.ended_by_call || slot.retiring) {
        slot.parked = false;
        slot.wake.signal();
      }
    }
  }
  waiting.done(std::move(end.result));
  if (next) launch(slot, std::move(*next));
}

void WorkerPool::end_worker(Slot& slot, GatewayWorker& worker, const Ending& ending) {
  const server::ExitStatus status = worker.end(ending.how, ending.why, ending.level);
  const std::lock_guard lock(mutex_);
  slot.worker = nullptr;
  slot.watch.reset();
  slot.pid = 0;
  slot.serving = false;
  slot.state = Slot::State::kDelayed;
  slot.start_at = Clock::now();
  const bool counted = !slot.retiring || !slot.retire_cause.empty();
  if (counted) ++restarts_[ending.cause.empty() ? exit_cause(status) : ending.cause];
  if (slot.recycle_due && !slot.retiring) {
    // Its replacement, when it is starting already, takes its place;
    // otherwise the fresh worker needs no recycling.
    const Slot* replacement = recycling_ != 0 ? find_slot(recycling_) : nullptr;
    if (replacement != nullptr && replacement->replaces == slot.id) {
      slot.retiring = true;
    } else {
      slot.recycle_due = false;
      recycle_due_.erase(std::remove(recycle_due_.begin(), recycle_due_.end(), slot.id),
                         recycle_due_.end());
    }
  }
  // A retiring slot ends here: it must not look as if it were starting again.
  if (slot.retiring) slot.state = Slot::State::kStopping;
}

// ------------------------------------------------------------ under mutex_

WorkerPool::Slot& WorkerPool::add_slot(const PoolSettings& settings, int generation, bool candidate,
                                       std::uint64_t replaces) {
  auto owned = std::make_unique<Slot>(next_slot_id_++, settings, generation, candidate, replaces);
  Slot& slot = *owned;
  slots_.push_back(std::move(owned));
  slot.thread = std::thread([this, &slot] { run_slot(slot); });
  return slot;
}

WorkerPool::Slot* WorkerPool::find_slot(std::uint64_t id) {
  for (const auto& slot : slots_) {
    if (slot->id == id) return slot.get();
  }
  return nullptr;
}

void WorkerPool::retire(Slot& slot, std::string cause) {
  if (slot.retiring) return;
  slot.retiring = true;
  slot.retire_cause = std::move(cause);
  leave_idle(slot);
  if (slot.state == Slot::State::kIdle || slot.state == Slot::State::kStandby) {
    slot.state = Slot::State::kStopping;
  }
  slot.wake.signal();
  if (slot.starting != nullptr) slot.starting->interrupt();
}

void WorkerPool::leave_idle(Slot& slot) {
  if (!slot.in_idle) return;
  idle_.erase(std::find(idle_.begin(), idle_.end(), &slot));
  slot.in_idle = false;
}

void WorkerPool::lend(Slot& slot, const Waiting& waiting) {
  leave_idle(slot);
  slot.lent = true;
  slot.state = Slot::State::kBusy;
  slot.request_id = waiting.call.request_id;
  slot.service = waiting.call.environment + "/" + waiting.call.service;
  slot.call_start = Clock::now();
  ++slot.calls;
}

WorkerPool::Slot* WorkerPool::idle_slot() const {
  // A worker due for recycling takes calls only when no other is idle, so
  // it passes its max_calls by as few as it can.
  for (Slot* slot : idle_) {
    if (!slot->recycle_due) return slot;
  }
  return idle_.empty() ? nullptr : idle_.front();
}

int WorkerPool::ready_workers() const {
  int ready = 0;
  for (const auto& slot : slots_) {
    const bool working = slot->state == Slot::State::kIdle ||
                         slot->state == Slot::State::kPinging || slot->state == Slot::State::kBusy;
    if (slot->serving && working) ++ready;
  }
  return ready;
}

bool WorkerPool::cannot_serve() const { return failures_ > 0 && ready_workers() == 0; }

void WorkerPool::came_online(Slot& slot, After& after) {
  failures_ = 0;
  if (slot.retiring) return;
  if (slot.candidate) {
    slot.state = Slot::State::kStandby;
    if (switch_ && switch_->generation == slot.generation &&
        ++switch_->online == switch_->settings.pool_size) {
      commit_switch(after);
    }
    return;
  }
  slot.serving = true;
  slot.state = Slot::State::kIdle;
  if (slot.replaces != 0 && recycling_ == slot.id) {
    if (Slot* old = find_slot(slot.replaces)) retire(*old, "recycled");
    recycling_ = 0;
    start_next_recycle();
  }
}

void WorkerPool::start_failed(Slot& slot, const std::string& reason, After& after) {
  if (slot.retiring) return;
  if (slot.candidate) {
    abort_switch("a worker with the new settings did not reach ONLINE: " + reason, after);
    return;
  }
  ++failures_;
  ++restarts_["start_failed"];
  const double delay = backoff_delay(failures_);
  slot.start_at = after_seconds(Clock::now(), delay);
  after.emplace_back([this, reason, delay, n = failures_] {
    log_(LogLevel::kWarning, "worker kind " + kind_ + ": a worker did not reach ONLINE (" +
                                 std::to_string(n) + " failed start(s) in a row): " + reason +
                                 "; next start in " + seconds_text(delay));
  });
  if (ready_workers() == 0) {
    refuse_queue(CallOutcome::kNotReady, "no worker of kind '" + kind_ + "' can start: " + reason,
                 after);
  }
}

void WorkerPool::commit_switch(After& after) {
  const std::unique_ptr<Switch> done = std::move(switch_);
  generation_ = done->generation;
  settings_ = done->settings;
  config_text_ = done->config_text;
  recycling_ = 0;
  recycle_due_.clear();
  failures_ = 0;
  int retired = 0;
  for (const auto& slot : slots_) {
    if (slot->generation < generation_) {
      if (!slot->retiring) ++retired;
      retire(*slot, "reload");
    } else if (slot->candidate) {
      slot->candidate = false;
      slot->serving = true;
      slot->wake.signal();
    }
  }
  after.emplace_back([done = done->done, n = settings_.pool_size, retired] {
    done(true, std::to_string(n) + " new worker(s) ONLINE, " + std::to_string(retired) +
                   " former one(s) retire between calls");
  });
}

void WorkerPool::abort_switch(const std::string& reason, After& after) {
  if (!switch_) return;
  for (const auto& slot : slots_) {
    if (slot->candidate && slot->generation == switch_->generation) retire(*slot, "");
  }
  after.emplace_back([done = std::move(switch_->done), reason] { done(false, reason); });
  switch_.reset();
  start_next_recycle();
}

void WorkerPool::request_recycle(Slot& slot) {
  if (slot.recycle_due || slot.retiring || stopping_) return;
  slot.recycle_due = true;
  recycle_due_.push_back(slot.id);
  start_next_recycle();
}

void WorkerPool::start_next_recycle() {
  if (recycling_ != 0 || switch_ || stopping_) return;
  while (!recycle_due_.empty()) {
    const std::uint64_t id = recycle_due_.front();
    recycle_due_.pop_front();
    const Slot* due = find_slot(id);
    if (due == nullptr || due->retiring || !due->recycle_due) continue;
    recycling_ = add_slot(settings_, generation_, false, id).id;
    return;
  }
}

void WorkerPool::refuse_queue(CallOutcome outcome, const std::string& detail, After& after) {
  const SteadyTime now = Clock::now();
  for (Waiting& waiting : queue_) {
    after.emplace_back(
        [done = std::move(waiting.done),
         result = refusal(outcome, detail, seconds_between(waiting.submitted, now))]() mutable {
          done(std::move(result));
        });
  }
  queue_.clear();
}

void WorkerPool::begin_stop(CallOutcome outcome, const std::string& detail) {
  After after;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    refuse_queue(outcome, detail, after);
    abort_switch("the pool stops", after);
    recycling_ = 0;
    recycle_due_.clear();
    for (const auto& slot : slots_) retire(*slot, "");
    changed_.notify_all();
  }
  run(after);
}

// ------------------------------------------------------------------ keeper

void WorkerPool::keep() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!ended_.empty()) {
      std::vector<std::unique_ptr<Slot>> ended = std::move(ended_);
      ended_.clear();
      lock.unlock();
      for (const auto& slot : ended) slot->thread.join();
      ended.clear();
      lock.lock();
      continue;
    }
    const SteadyTime now = Clock::now();
    SteadyTime next = SteadyTime::max();
    After after;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->deadline > now) {
        next = std::min(next, it->deadline);
        ++it;
        continue;
      }
      const double waited = seconds_between(it->submitted, now);
      after.emplace_back(
          [done = std::move(it->done),
           result = refusal(CallOutcome::kWaitExpired,
                            "no worker became free within " + seconds_text(it->call.wait_limit),
                            waited)]() mutable { done(std::move(result)); });
      it = queue_.erase(it);
    }
    if (!after.empty()) {
      lock.unlock();
      run(after);
      lock.lock();
      continue;
    }
    if (keeper_done_ && slots_.empty()) return;
    keeper_until_ = next;
    if (next == SteadyTime::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
    keeper_until_ = SteadyTime::min();
  }
}

}  // namespace vnl::gateway
