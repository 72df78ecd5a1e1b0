// The worker pools as the HTTP side sees them: per worker kind a pool of
// pooled worker processes that takes calls and answers each exactly once
// through its completion. The front submits from its io_context threads and
// reads snapshots for the operations endpoints; the pools run their own
// threads (see worker_pool.cpp). Every member function is safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_sink.h"
#include "times.h"

namespace vnl::server {
class ServerContext;
}

namespace vnl::gateway {

struct CallLoop;  // call_loop.h

// What one pool needs to run its workers; checked from the configuration by
// the settings unit.
struct PoolSettings {
  std::string kind;                            // the worker kind: the key in vnl_workers
  std::vector<std::string> command;            // pooled_cmd: program and arguments, no shell
  std::map<std::string, std::string> environ;  // set in each worker's environment
  std::string config_file;                     // VNL_CONFIG_FILE of every worker
  std::string path_temp;                       // where the pool makes its workers' endpoints
  int pool_size = 1;                           // workers kept ONLINE
  int queue_size = 64;                         // calls that may wait for a worker
  std::optional<std::uint64_t> max_calls;      // recycle a worker after that many calls
  std::optional<std::uint64_t> max_rss_mb;     // recycle after a call that leaves it larger
  double ping_interval = 30;                   // seconds between pings of an idle worker
  double start_timeout = 30;                   // seconds a starting worker has to reach ONLINE
  double grace = 2;                            // seconds past a call's limit before CANCEL
  double slow_call = 1;                        // seconds after which a running call is logged
};

// One call for a pooled worker. The pool sends `args` and `request` as the
// second and third frame of the job submission.
struct PooledCall {
  std::string request_id;
  std::string environment;
  std::string service;
  std::string program;
  std::string args;        // the submit arguments, compact JSON {"SVC", "SES", "RES"}
  std::string request;     // the request body, byte for byte
  double time_limit = 0;   // the service's worker-timeout, enforced by the worker; 0: none
  double wait_limit = 0;   // the longest the call may wait for an idle worker (> 0)
  double reply_limit = 0;  // without a time limit, the longest the gateway waits for a reply (> 0)
  SteadyTime received{};
  // Where the call's waits run and its completion is called (the strand of
  // the connection it came on); without one, on a thread of the pool's own.
  std::shared_ptr<const CallLoop> loop;
};

enum class CallOutcome {
  kReply,         // the worker answered: status and body are its job reply
  kTimedOut,      // the worker reported TIMEDOUT, or the gateway's backstop ended it: 504
  kWorkerLost,    // the worker died or went silent during the call: 502
  kQueueFull,     // no idle worker and the queue is full: 503
  kWaitExpired,   // no worker freed up within wait_limit: 503
  kNotReady,      // the kind has no pool, or its workers cannot start: 503
  kShuttingDown,  // the gateway stops: 503
};

struct CallResult {
  CallOutcome outcome = CallOutcome::kNotReady;
  int status = 0;         // the worker's status with kReply
  std::string body;       // the worker's body with kReply
  int worker_pid = 0;     // 0 when no worker took the call
  double queue_wait = 0;  // seconds from submit to a worker taking the call
  double elapsed = 0;     // seconds from submit to the end of the call
  std::string detail;     // why a call ended without a reply, for the log and problem body
};

// Called exactly once per call, without waiting: on the call's loop when the
// call ran on a worker, otherwise on the thread that refused it or ended its
// wait (inside submit() itself, or a thread of the pool's). It must not
// block.
using CallCompletion = std::function<void(CallResult)>;

struct WorkerSnapshot {
  int pid = 0;
  std::string state;          // "starting", "idle", "busy", "stopping"
  std::uint64_t calls = 0;    // calls served
  std::uint64_t rss_kib = 0;  // resident memory, 0 when unknown
  double started = 0;         // wall clock, seconds since the epoch
  // Set while busy.
  std::string request_id;
  std::string service;
  double call_elapsed = 0;
};

struct PoolSnapshot {
  std::string kind;
  int size = 0;  // the configured pool_size
  int idle = 0;
  int busy = 0;
  int starting = 0;
  std::size_t queue_length = 0;
  double oldest_wait = 0;  // seconds the oldest queued call has waited
  std::vector<WorkerSnapshot> workers;
  std::map<std::string, std::uint64_t> restarts;  // by reason: "exit_0", "exit_84", "exit_99",
                                                  // "signal", "start_failed", "recycled",
                                                  // "ping_failed", "reload"
  bool ready = false;                             // at least one worker idle or busy
};

class WorkerPools {
 public:
  virtual ~WorkerPools() = default;

  // Hands `call` to the pool of `kind`; `done` runs exactly once.
  virtual void submit(const std::string& kind, PooledCall call, CallCompletion done) = 0;

  virtual std::vector<PoolSnapshot> snapshot() const = 0;

  // Starts new workers with `pools` and retires the old ones between calls
  // once the new ones are ONLINE; when they cannot start, the old ones keep
  // serving. `done` runs once with the outcome and a message for the log.
  virtual void reload(std::vector<PoolSettings> pools,
                      std::function<void(bool ok, std::string message)> done) = 0;

  // Replaces the workers that run a module (a program's .so, the runtime)
  // that has since been replaced on disk, one at a time, each after its
  // replacement is ONLINE (SIGHUP). Pools that load no modules do nothing.
  virtual void check_modules() {}

  // Refuses new calls, lets running ones finish (each within its limit),
  // answers queued ones kShuttingDown, shuts every worker down, deletes
  // what they registered, and returns when all are gone.
  virtual void shutdown() = 0;
};

// The pools of the real worker processes, started through `context`, which
// must outlive them.
std::unique_ptr<WorkerPools> make_worker_pools(server::ServerContext& context,
                                               std::vector<PoolSettings> pools, LogSink log);

}  // namespace vnl::gateway
