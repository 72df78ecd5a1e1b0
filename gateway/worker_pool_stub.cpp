// TEMPORARY stand-in for the worker pools, so that vnl_gateway links before
// the real pools exist: every call is answered kNotReady and no worker is
// ever started. Replace this file with worker_pool.cpp.
#include <memory>
#include <mutex>
#include <utility>

#include "pool.h"

namespace vnl::gateway {

namespace {

class StubPools final : public WorkerPools {
 public:
  StubPools(std::vector<PoolSettings> pools, LogSink log) : pools_(std::move(pools)) {
    if (log) log(LogLevel::kWarning, "worker pools are a stub: every call is answered 503");
  }

  void submit(const std::string& kind, PooledCall, CallCompletion done) override {
    CallResult result;
    result.outcome = CallOutcome::kNotReady;
    result.detail = "no pool for worker kind '" + kind + "'";
    done(std::move(result));
  }

  std::vector<PoolSnapshot> snapshot() const override {
    const std::lock_guard lock(mutex_);
    std::vector<PoolSnapshot> result;
    for (const PoolSettings& pool : pools_) {
      PoolSnapshot s;
      s.kind = pool.kind;
      s.size = pool.pool_size;
      result.push_back(std::move(s));
    }
    return result;
  }

  void reload(std::vector<PoolSettings> pools,
              std::function<void(bool ok, std::string message)> done) override {
    {
      const std::lock_guard lock(mutex_);
      pools_ = std::move(pools);
    }
    done(true, "stub pools take the new settings");
  }

  void shutdown() override {}

 private:
  mutable std::mutex mutex_;  // guards pools_
  std::vector<PoolSettings> pools_;
};

}  // namespace

std::unique_ptr<WorkerPools> make_worker_pools(std::vector<PoolSettings> pools, LogSink log) {
  return std::make_unique<StubPools>(std::move(pools), std::move(log));
}

}  // namespace vnl::gateway
