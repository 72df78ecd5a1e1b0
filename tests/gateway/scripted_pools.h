// Worker pools for the gateway's tests: no processes, answers chosen by the
// service's program name, delivered from a pool thread of its own like the
// real pools do. Programs:
//   ECHO         200, the request body
//   CALL         200, JSON of what reached the pool: "args" (parsed),
//                "request", "request_id", "environment", "service",
//                "program", "time_limit", "wait_limit", "reply_limit"
//   SLEEP        200, the request body, after as many milliseconds as the
//                body says
//   FAIL         500 with a failure reply
//   BAD_REQUEST  400 {"Error": "InvalidRequest"}
//   BAD_SESSION  401 {"Error": "InvalidSession"}
//   STATUS_302   302, a status the gateway does not pass on
//   TIMEOUT, LOST, FULL, EXPIRED, NOTREADY, STOPPING
//                the outcomes kTimedOut, kWorkerLost, kQueueFull,
//                kWaitExpired, kNotReady, kShuttingDown
// Any other program: 200 with the program's name. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pool.h"

namespace vnl::gateway::test {

class ScriptedPools final : public WorkerPools {
 public:
  static constexpr int kWorkerPid = 4242;

  ScriptedPools(std::vector<PoolSettings> pools, LogSink log);
  ~ScriptedPools() override;

  void submit(const std::string& kind, PooledCall call, CallCompletion done) override;
  std::vector<PoolSnapshot> snapshot() const override;
  void reload(std::vector<PoolSettings> pools,
              std::function<void(bool ok, std::string message)> done) override;
  void shutdown() override;

  // How many calls were submitted so far.
  std::size_t submitted() const;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    PooledCall call;
    CallCompletion done;
    CallResult result;
  };

  void run();

  LogSink log_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::vector<PoolSettings> pools_;
  std::vector<Pending> pending_;
  std::size_t submitted_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // delivers the completions
};

// The gateway's ServerContext goes unused: no process is started.
std::unique_ptr<WorkerPools> make_scripted_pools(server::ServerContext& context,
                                                 std::vector<PoolSettings> pools, LogSink log);

}  // namespace vnl::gateway::test
