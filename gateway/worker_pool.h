// The pool of one worker kind: pool_size pooled workers kept ONLINE, each
// run by a thread of its own, a bounded FIFO queue of calls waiting for an
// idle worker, and the workers' whole life: start with a growing delay after
// failed starts, ping while idle, replacement after every end, recycling,
// and the switch to new settings at a reload. make_worker_pools (pool.h)
// keeps one per enabled kind; see worker_pool.cpp for the design.
//
// Threads: every member function may be called from any thread; none waits
// for a worker except shutdown(). A call runs on its loop (PooledCall::loop,
// the connection's strand), which also runs its completion; refusals run
// inside submit() or on the pool's threads; never under the pool's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway_worker.h"
#include "pool.h"
#include "server/server_context.h"

namespace vnl::gateway {

// Seconds a pool waits before its next start after `failures` failed starts
// in a row (1 or more): 0.5 s, doubling, at most 30 s.
double backoff_delay(int failures);

// Whether two pool settings start the same workers and run them alike.
bool same_settings(const PoolSettings& a, const PoolSettings& b);

// Tells the reloading thread how a reload ended: once, with the outcome and
// a message for the log.
using ReloadDone = std::function<void(bool ok, std::string message)>;

class WorkerPool {
 public:
  // Starts pool_size workers with `settings`; `config_text` is the content
  // of the configuration file they read, which tells at a reload whether
  // they must be replaced. `context` and `log` must outlive the pool.
  WorkerPool(server::ServerContext& context, PoolSettings settings, std::string config_text,
             LogSink log);
  // shutdown(), when it has not run.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands the call to an idle worker or queues it; `done` runs once.
  void submit(PooledCall call, CallCompletion done);
  PoolSnapshot snapshot() const;

  // Starts pool_size workers with `settings` beside the current ones; once
  // all are ONLINE they take over and the current ones retire between
  // calls. When one of them does not reach ONLINE the current ones stay and
  // `done` says why. Nothing changes when the settings and the file's
  // content are those of the current workers. A reload still pending is
  // given up for the new one.
  void reload(PoolSettings settings, std::string config_text, ReloadDone done);

  // Replaces the serving workers whose pid is in `pids`, one at a time and
  // each after its replacement is ONLINE, as max_calls does (redeploy).
  void recycle_workers(const std::set<pid_t>& pids);

  // The kind is no longer enabled: refuses new calls and answers queued
  // ones kNotReady, lets running ones finish and retires every worker.
  // Returns at once; the destructor waits for the rest.
  void disable();

  // Refuses new calls, answers queued ones kShuttingDown, lets running ones
  // finish, shuts every worker down, removes what they registered, and
  // returns when every worker and thread of the pool has ended.
  void shutdown();
  // The first steps of shutdown(), without the wait: returns at once.
  void begin_shutdown();

 private:
  struct Slot;
  struct Waiting;
  struct Switch;
  struct Watch;
  struct Run;
  struct OwnLoop;
  // What becomes of a worker at the end of serve().
  struct Ending {
    EndHow how;
    std::string why;
    std::string cause;  // the restart reason; empty: from the exit status
    LogLevel level = LogLevel::kInfo;
  };
  // Work to do once the lock is released: completions and reload outcomes.
  using After = std::vector<std::function<void()>>;

  // ---- slot threads
  void run_slot(Slot& slot);
  bool pause_before_start(Slot& slot);
  std::unique_ptr<GatewayWorker> start_worker(Slot& slot);
  Ending serve(Slot& slot, GatewayWorker& worker);
  // Waits until no call drives the slot's worker; how a call ended it, if one did.
  std::optional<Ending> reclaim(Slot& slot);
  void end_worker(Slot& slot, GatewayWorker& worker, const Ending& ending);

  // ---- a call on a worker, on the call's loop (worker_pool.cpp, "A call")
  // Starts `waiting` on the worker of `slot`, which lend() gave it; any
  // thread, outside the lock.
  void launch(Slot& slot, Waiting waiting);
  void start(const std::shared_ptr<Run>& run);
  void step(const std::shared_ptr<Run>& run);
  void on_timer(const std::shared_ptr<Run>& run);
  void arm(const std::shared_ptr<Run>& run);
  void finish(const std::shared_ptr<Run>& run, CallEnd end);

  // ---- under mutex_
  Slot& add_slot(const PoolSettings& settings, int generation, bool candidate,
                 std::uint64_t replaces);
  Slot* find_slot(std::uint64_t id);
  void retire(Slot& slot, std::string cause);
  void leave_idle(Slot& slot);
  Slot* idle_slot() const;  // the idle slot to take the next call, or none
  // The slot's worker is the call's until finish() gives it back.
  void lend(Slot& slot, const Waiting& waiting);
  int ready_workers() const;
  bool cannot_serve() const;
  void came_online(Slot& slot, After& after);
  void start_failed(Slot& slot, const std::string& reason, After& after);
  void commit_switch(After& after);
  void abort_switch(const std::string& reason, After& after);
  void request_recycle(Slot& slot);
  void start_next_recycle();
  void refuse_queue(CallOutcome outcome, const std::string& detail, After& after);
  void begin_stop(CallOutcome outcome, const std::string& detail);

  // ---- the keeper thread: expires queued calls, joins ended slots
  void keep();

  server::ServerContext& context_;
  LogSink log_;
  std::string kind_;

  mutable std::mutex mutex_;         // guards everything below
  std::condition_variable changed_;  // queue, ended slots, stop: for the keeper and shutdown()
  PoolSettings settings_;            // of the generation that serves
  std::string config_text_;
  int generation_ = 1;
  std::uint64_t next_slot_id_ = 1;
  std::list<std::unique_ptr<Slot>> slots_;    // every slot whose thread runs
  std::vector<std::unique_ptr<Slot>> ended_;  // slots whose thread has returned, to be joined
  std::deque<Slot*> idle_;                 // serving slots with an idle worker, longest idle first
  std::deque<Waiting> queue_;              // calls waiting for an idle worker, oldest first
  SteadyTime keeper_until_ = SteadyTime::min();  // when the waiting keeper wakes; min: awake
  std::unique_ptr<Switch> switch_;         // a reload in progress
  int failures_ = 0;                       // failed starts in a row since the last ONLINE
  std::uint64_t recycling_ = 0;            // the slot whose replacement is starting
  std::deque<std::uint64_t> recycle_due_;  // slots waiting for their turn to be recycled
  std::map<std::string, std::uint64_t> restarts_;
  bool stopping_ = false;
  bool disabled_ = false;
  bool keeper_done_ = false;
  std::thread keeper_;
  std::unique_ptr<OwnLoop> own_loop_;  // for calls without a loop; made at the first
};

}  // namespace vnl::gateway
