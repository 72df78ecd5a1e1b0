/*
 * Implements the scripted WorkerPools. submit chooses each call's answer and delay from script()
 * at once, under the mutex, and queues it in pending_ with a due time. One thread, started by the
 * constructor and running run(), hands each entry to its completion once its due time has come,
 * earliest due first. pools_, pending_, submitted_ and stopping_ are shared under mutex_, and
 * changed_ wakes run() whenever pending_ grows or shutdown sets stopping_. snapshot reports every
 * pending call as a busy worker of each configured pool, reload only swaps the settings, and
 * shutdown waits until run() has delivered everything still pending.
 */
#include "scripted_pools.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"

namespace vnl::gateway::test {

namespace {

// Every reply names kWorkerPid as its worker, so tests can check that a reply carries a worker
// pid.
CallResult reply(int status, std::string body) {
  CallResult r;
  r.outcome = CallOutcome::kReply;
  r.status = status;
  r.body = std::move(body);
  r.worker_pid = ScriptedPools::kWorkerPid;
  return r;
}

// Only a time-out or a lost worker names kWorkerPid, since both end in a worker. Queue full, wait
// expired, not ready and shutting down leave worker_pid at CallResult's default.
CallResult ended(CallOutcome outcome, std::string detail) {
  CallResult r;
  r.outcome = outcome;
  r.detail = std::move(detail);
  if (outcome == CallOutcome::kTimedOut || outcome == CallOutcome::kWorkerLost) {
    r.worker_pid = ScriptedPools::kWorkerPid;
  }
  return r;
}

// The answer to `call` and how long it takes.
std::pair<CallResult, std::chrono::milliseconds> script(const PooledCall& call) {
  // The delay is zero for every program except SLEEP, so those answers are due as soon as they are
  // queued.
  const std::string& p = call.program;
  if (p == "ECHO") return {reply(200, call.request), {}};
  if (p == "CALL") {
    Json seen = Json::object();
    seen["args"] = json_parse(call.args);
    seen["request"] = call.request;
    seen["request_id"] = call.request_id;
    seen["environment"] = call.environment;
    seen["service"] = call.service;
    seen["program"] = call.program;
    seen["time_limit"] = call.time_limit;
    seen["wait_limit"] = call.wait_limit;
    seen["reply_limit"] = call.reply_limit;
    return {reply(200, json_compact(seen)), {}};
  }
  if (p == "SLEEP") {
    // If std::stol cannot read the body, as with "" or "abc", the exception is swallowed and ms
    // stays 0, so the reply comes at once. A body of "1500" delays the reply by 1.5 s.
    long ms = 0;
    try {
      ms = std::stol(call.request);
    } catch (const std::exception&) {
    }
    return {reply(200, call.request), std::chrono::milliseconds(ms)};
  }
  if (p == "FAIL") {
    return {reply(500, R"({"Exception": "CobolError", "Ret": 0, "Info": {}, "ExitCode": 3})"), {}};
  }
  if (p == "BAD_REQUEST") return {reply(400, R"({"Error": "InvalidRequest"})"), {}};
  if (p == "BAD_SESSION") return {reply(401, R"({"Error": "InvalidSession"})"), {}};
  if (p == "STATUS_302") return {reply(302, ""), {}};
  if (p == "TIMEOUT") return {ended(CallOutcome::kTimedOut, "the worker reported TIMEDOUT"), {}};
  if (p == "LOST") return {ended(CallOutcome::kWorkerLost, "the worker ended with signal 9"), {}};
  if (p == "FULL") return {ended(CallOutcome::kQueueFull, "queue full"), {}};
  if (p == "EXPIRED") return {ended(CallOutcome::kWaitExpired, "no worker in time"), {}};
  if (p == "NOTREADY") return {ended(CallOutcome::kNotReady, "no worker"), {}};
  if (p == "STOPPING") return {ended(CallOutcome::kShuttingDown, "stopping"), {}};
  // Any program not named above answers 200, with its own name as the body.
  return {reply(200, p), {}};
}

}  // namespace

// thread_ is declared last in the header, so run() starts only after the mutex, the condition
// variable, pools_ and pending_ are built.
ScriptedPools::ScriptedPools(std::vector<PoolSettings> pools, LogSink log)
    : log_(std::move(log)), pools_(std::move(pools)), thread_([this] { run(); }) {}

// Destruction blocks until run() has delivered every pending completion, SLEEP delays included.
ScriptedPools::~ScriptedPools() { shutdown(); }

void ScriptedPools::submit(const std::string& kind, PooledCall call, CallCompletion done) {
  std::unique_lock lock(mutex_);
  // submitted_ counts every call, including those refused below.
  ++submitted_;
  const bool known = std::any_of(pools_.begin(), pools_.end(),
                                 [&](const PoolSettings& p) { return p.kind == kind; });
  if (stopping_ || !known) {
    // The lock is dropped before done runs, so a completion may call submit or snapshot again
    // without deadlocking on mutex_.
    lock.unlock();
    done(ended(stopping_ ? CallOutcome::kShuttingDown : CallOutcome::kNotReady, "no pool"));
    return;
  }
  // The answer is fixed here. The delay only sets when run() delivers it: SLEEP with "1500" is due
  // 1.5 s after this moment.
  auto [result, delay] = script(call);
  result.queue_wait = 0.001;
  pending_.push_back({std::chrono::steady_clock::now() + delay, std::move(call), std::move(done),
                      std::move(result)});
  changed_.notify_all();
}

void ScriptedPools::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (pending_.empty()) {
      if (stopping_) return;
      changed_.wait(lock);
      continue;
    }
    const auto next =
        std::min_element(pending_.begin(), pending_.end(),
                         [](const Pending& a, const Pending& b) { return a.due < b.due; });
    // wait_until wakes at the due time or when changed_ is notified, for example by a newer call
    // due sooner. Either way the loop picks the earliest entry again.
    if (const auto due = next->due; due > std::chrono::steady_clock::now()) {
      changed_.wait_until(lock, due);  // a copy: pending_ may grow meanwhile
      continue;
    }
    // The entry is moved out and erased while the lock is still held, so no later pass can deliver
    // it twice.
    Pending due = std::move(*next);
    pending_.erase(next);
    lock.unlock();
    // elapsed runs from the call's received time, so it includes any time before submit, while
    // queue_wait is always 0.001.
    due.result.elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - due.call.received).count();
    due.done(std::move(due.result));
    lock.lock();
    changed_.notify_all();
  }
}

// Each pool counts all pending calls as its busy workers, whatever kind they were submitted to.
// idle is size minus busy, never below 0: size 2 with 3 pending gives busy 3, idle 0.
std::vector<PoolSnapshot> ScriptedPools::snapshot() const {
  const std::lock_guard lock(mutex_);
  std::vector<PoolSnapshot> result;
  for (const PoolSettings& pool : pools_) {
    PoolSnapshot s;
    s.kind = pool.kind;
    s.size = pool.pool_size;
    for (const Pending& p : pending_) {
      WorkerSnapshot w;
      w.pid = kWorkerPid;
      w.state = "busy";
      w.request_id = p.call.request_id;
      w.service = p.call.service;
      s.workers.push_back(std::move(w));
    }
    s.busy = static_cast<int>(pending_.size());
    s.idle = std::max(0, s.size - s.busy);
    s.ready = true;
    result.push_back(std::move(s));
  }
  return result;
}

// Only pools_ changes, and submit consults it to decide which kinds are known. Pending calls stay
// queued. The log lists " kind=size" for each pool, for example " cobol=2 batch=1", and the
// outcome is always success.
void ScriptedPools::reload(std::vector<PoolSettings> pools,
                           std::function<void(bool ok, std::string message)> done) {
  std::string kinds;
  {
    const std::lock_guard lock(mutex_);
    pools_ = std::move(pools);
    for (const PoolSettings& p : pools_) {
      kinds += " " + p.kind + "=" + std::to_string(p.pool_size);
    }
  }
  if (log_) log_(LogLevel::kInfo, "scripted pools reloaded:" + kinds);
  done(true, "scripted");
}

// stopping_ is set under the lock before the notify, so run() sees it when it wakes. run() returns
// only once pending_ is empty. The joinable check makes a second shutdown, such as the
// destructor's after an explicit call, return at once.
void ScriptedPools::shutdown() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

std::size_t ScriptedPools::submitted() const {
  const std::lock_guard lock(mutex_);
  return submitted_;
}

std::unique_ptr<WorkerPools> make_scripted_pools(server::ServerContext& /*context*/,
                                                 std::vector<PoolSettings> pools, LogSink log) {
  return std::make_unique<ScriptedPools>(std::move(pools), std::move(log));
}

}  // namespace vnl::gateway::test
