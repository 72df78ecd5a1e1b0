// Design of a worker pool.
//
// Threads and ownership. A pool is a set of slots and one keeper thread.
// A slot is a thread that runs one worker process after another: it owns
// its GatewayWorker (process, socket, pidfd; the output pipes are read by
// the server context's launcher thread) and is the only thread that talks
// to it. While its worker is idle the slot waits in one zmq_poll on the
// worker's socket, its exit fd and the slot's own eventfd, with a time-out
// only for the next ping (ping_interval), so an idle pool costs no processor
// time. The keeper waits on a condition variable for the earliest deadline
// of a queued call: it answers calls that waited too long and joins the
// threads of slots that have ended. Everything the threads share (slot
// states, the idle list, the queue, the counters, a reload in progress) is
// under the pool's one mutex, held only for bookkeeping: no wait on a
// worker, no completion and no log line runs under it.
//
// A call. submit() takes the longest idle slot off the idle list, hands it
// the call and signals its eventfd; when no slot is idle the call joins the
// FIFO queue (bounded by queue_size) with the deadline of its wait_limit.
// A slot that finishes a call takes the oldest queued call itself, so a
// worker never idles while calls wait. The slot sends the job and waits for
// the reply within the call's time limit plus the grace (the worker ends
// the call itself at its limit: TIMEDOUT), or within reply_limit for a call
// without limit; past that it answers kTimedOut, sends CANCEL and, when
// that goes unanswered, kills the process group. Every call is answered
// exactly once: by submit() (refused), by the keeper (its wait expired), by
// the slot that ran it, or by the thread that stops the pool (queued calls).
// A call handed to a slot whose worker ended before it took it goes back
// to the front of the queue.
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

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "common/error.h"

namespace vnl::gateway {

namespace {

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
  bool candidate;  // started by a reload that has not committed; cleared at the commit
  State state = State::kDelayed;
  bool serving = false;      // takes calls: from its worker's ONLINE (a candidate's: the commit)
  bool in_idle = false;      // on the idle list
  bool retiring = false;     // any thread: end the worker between calls and return
  std::string retire_cause;  // the restart reason it is counted under ("": none)
  bool recycle_due = false;  // its worker is to be replaced
  std::optional<Waiting> assigned;    // submit(): the call to run next
  SteadyTime start_at{};              // of the next start
  GatewayWorker* starting = nullptr;  // while waiting for ONLINE, for interrupt()
  int pid = 0;
  double started = 0;
  std::uint64_t calls = 0;
  std::string request_id;  // of the running call
  std::string service;
  SteadyTime call_start{};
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
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) {
      refused = disabled_ ? refusal(CallOutcome::kNotReady,
                                    "the worker kind '" + kind_ + "' is no longer enabled")
                          : refusal(CallOutcome::kShuttingDown, "the gateway is shutting down");
    } else if (Slot* slot = idle_slot()) {
      leave_idle(*slot);
      assign(*slot, std::move(waiting));
      return;
    } else if (cannot_serve()) {
      refused = refusal(CallOutcome::kNotReady,
                        "no worker of kind '" + kind_ + "' is ready and starts keep failing");
    } else if (queue_.size() >= static_cast<std::size_t>(std::max(settings_.queue_size, 0))) {
      refused = refusal(CallOutcome::kQueueFull,
                        "every worker of kind '" + kind_ + "' is busy and the queue is full");
    } else {
      queue_.push_back(std::move(waiting));
      changed_.notify_all();
      return;
    }
  }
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
      // The pool's own waits failed (zmq_poll): start over after a pause.
      log_(LogLevel::kError, "worker kind " + kind_ + ": a slot failed: " + failure_text(e));
      {
        const std::lock_guard lock(mutex_);
        leave_idle(slot);
        slot.serving = false;
        if (slot.assigned) {
          requeue(std::move(*slot.assigned));
          slot.assigned.reset();
        }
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
  if (slot.assigned) {
    requeue(std::move(*slot.assigned));
    slot.assigned.reset();
  }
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
  SteadyTime ping_due = after_seconds(Clock::now(), ping_interval);
  for (;;) {
    std::optional<Waiting> work;
    {
      const std::lock_guard lock(mutex_);
      if (!slot.assigned && slot.serving && !slot.retiring && !queue_.empty()) {
        assign(slot, std::move(queue_.front()));
        queue_.pop_front();
      }
      if (slot.assigned) {
        work = std::move(slot.assigned);
        slot.assigned.reset();
      } else if (slot.retiring) {
        leave_idle(slot);
        slot.state = Slot::State::kStopping;
        return {EndHow::kShutdown,
                slot.retire_cause.empty() ? "shut down" : "retired: " + slot.retire_cause,
                slot.retire_cause, LogLevel::kInfo};
      } else if (slot.serving) {
        slot.state = Slot::State::kIdle;
        if (!slot.in_idle) {
          idle_.push_back(&slot);
          slot.in_idle = true;
        }
      } else {
        slot.state = Slot::State::kStandby;
      }
    }
    if (work) {
      if (auto ending = run_call(slot, worker, *work)) return *ending;
      ping_due = after_seconds(Clock::now(), ping_interval);
      continue;
    }

    const IdleEvent event = worker.wait_idle(slot.wake, ping_due);
    if (event == IdleEvent::kWoken) continue;
    if (event == IdleEvent::kMessage) {
      worker.read_unasked();
      continue;
    }
    {
      const std::lock_guard lock(mutex_);
      if (event == IdleEvent::kTimeout && (slot.assigned || slot.retiring)) continue;
      leave_idle(slot);
      if (event == IdleEvent::kEnded) {
        slot.state = Slot::State::kStopping;
        if (slot.assigned) {
          requeue(std::move(*slot.assigned));
          slot.assigned.reset();
        }
        return {EndHow::kAwait, "it ended while idle", "", LogLevel::kWarning};
      }
      slot.state = Slot::State::kPinging;
    }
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
    ping_due = after_seconds(Clock::now(), ping_interval);
  }
}

std::optional<WorkerPool::Ending> WorkerPool::run_call(Slot& slot, GatewayWorker& worker,
                                                       Waiting& waiting) {
  const SteadyTime taken = Clock::now();
  {
    const std::lock_guard lock(mutex_);
    slot.state = Slot::State::kBusy;
    slot.call_start = taken;
    ++slot.calls;
  }
  PooledCall& call = waiting.call;
  WorkerJob job;
  job.label = "call " + call.request_id + " to " + call.environment + "/" + call.service;
  job.program = call.program;
  job.args = std::move(call.args);
  job.request = std::move(call.request);
  job.time_limit = call.time_limit;
  job.grace = slot.settings.grace;
  job.reply_limit = call.reply_limit;
  job.slow_after = slot.settings.slow_call;
  job.received = call.received;
  // Without a watch, run() always comes back with the call's end.
  CallEnd end = *worker.run(std::move(job));
  end.result.queue_wait = seconds_between(waiting.submitted, taken);
  end.result.elapsed = seconds_between(waiting.submitted, Clock::now());
  const PoolSettings& s = slot.settings;
  std::optional<std::uint64_t> rss;
  if (!end.end && s.max_rss_mb) rss = resident_kib(worker.pid());
  {
    const std::lock_guard lock(mutex_);
    slot.request_id.clear();
    slot.service.clear();
    if (end.end) {
      slot.state = Slot::State::kStopping;
    } else {
      slot.state = Slot::State::kIdle;
      const bool too_many = s.max_calls && slot.calls >= *s.max_calls;
      const bool too_large = rss && s.max_rss_mb && *rss > *s.max_rss_mb * 1024;
      if (too_many || too_large) request_recycle(slot);
    }
  }
  const CallOutcome outcome = end.result.outcome;
  waiting.done(std::move(end.result));
  if (!end.end) return std::nullopt;
  if (outcome == CallOutcome::kReply) {
    return Ending{*end.end, "after a failed call", "", LogLevel::kInfo};
  }
  return Ending{
      *end.end,
      outcome == CallOutcome::kTimedOut ? "after a call past its time limit" : "a call was lost",
      "", LogLevel::kWarning};
}

void WorkerPool::end_worker(Slot& slot, GatewayWorker& worker, const Ending& ending) {
  const server::ExitStatus status = worker.end(ending.how, ending.why, ending.level);
  const std::lock_guard lock(mutex_);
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

void WorkerPool::assign(Slot& slot, Waiting waiting) {
  slot.state = Slot::State::kBusy;
  slot.request_id = waiting.call.request_id;
  slot.service = waiting.call.environment + "/" + waiting.call.service;
  slot.call_start = Clock::now();
  slot.assigned = std::move(waiting);
  slot.wake.signal();
}

WorkerPool::Slot* WorkerPool::idle_slot() const {
  // A worker due for recycling takes calls only when no other is idle, so
  // it passes its max_calls by as few as it can.
  for (Slot* slot : idle_) {
    if (!slot->recycle_due) return slot;
  }
  return idle_.empty() ? nullptr : idle_.front();
}

void WorkerPool::requeue(Waiting waiting) {
  if (Slot* slot = idle_slot()) {
    leave_idle(*slot);
    assign(*slot, std::move(waiting));
    return;
  }
  queue_.push_front(std::move(waiting));
  changed_.notify_all();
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
    if (next == SteadyTime::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
  }
}

}  // namespace vnl::gateway
