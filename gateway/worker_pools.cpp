// The pools of all worker kinds behind the WorkerPools interface (pool.h):
// one WorkerPool per enabled kind, all on the composition root's
// ServerContext (ZeroMQ context, ZAP handler, launcher thread), and a
// reload spread over the kinds whose outcome is told once all of them have
// settled.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "gateway_worker.h"
#include "pool.h"
#include "server/server_context.h"
#include "worker_pool.h"

namespace vnl::gateway {

namespace {

// The content of the configuration file as the workers will read it; ""
// when it cannot be read (the workers will say why).
std::string file_text(const std::string& path) {
  // Read in binary so the text is the file's exact bytes; when the file cannot be opened nothing
  // is inserted and the result is empty.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every pool, whether made at construction or at a reload, gets its settings through here, with
// path_temp passed through workers_directory.
PoolSettings resolved(PoolSettings settings) {
  settings.path_temp = workers_directory(settings.path_temp);
  return settings;
}

// One reload over several kinds: each kind settles once, the last one
// tells the outcome.
class ReloadTicket : public std::enable_shared_from_this<ReloadTicket> {
 public:
  // `parts` must equal the number of part() callbacks handed out, each settled once: fewer settles
  // never tell `done`, more would decrement past zero.
  ReloadTicket(std::size_t parts, ReloadDone done) : left_(parts), done_(std::move(done)) {}

  // The callback holds a shared_ptr to the ticket, so the ticket outlives the reload call and
  // lives until its last part has settled; the ticket itself must be owned by a shared_ptr.
  ReloadDone part(std::string kind) {
    return [self = shared_from_this(), kind = std::move(kind)](bool ok, std::string message) {
      self->settle(kind, ok, message);
    };
  }

 private:
  void settle(const std::string& kind, bool ok, const std::string& message) {
    ReloadDone done;
    std::string messages;
    bool all_ok = false;
    {
      const std::lock_guard lock(mutex_);
      ok_ = ok_ && ok;
      messages_ += (messages_.empty() ? "" : "; ") + kind + ": " + message;
      // Every part but the last returns here. Example: parts 2, kind a settles (false, "x"), then
      // b settles (true, "y"): done runs once with false and "a: x; b: y".
      if (--left_ > 0) return;
      done = std::move(done_);
      messages = messages_;
      all_ok = ok_;
    }
    // Called outside the ticket's lock, on whichever thread settled last.
    done(all_ok, messages);
  }

  std::mutex mutex_;  // guards the members below
  std::size_t left_;
  bool ok_ = true;
  std::string messages_;
  ReloadDone done_;
};

class Pools final : public WorkerPools {
 public:
  // Every kind gets the same configuration text, read from the first setting's config_file; with
  // no settings no pool exists.
  Pools(server::ServerContext& context, const std::vector<PoolSettings>& pools, LogSink log)
      : context_(context), log_(std::move(log)) {
    if (pools.empty()) return;
    const std::string text = file_text(pools.front().config_file);
    for (const PoolSettings& settings : pools) {
      pools_.emplace_back(settings.kind,
                          std::make_shared<WorkerPool>(context_, resolved(settings), text, log_));
    }
  }

  ~Pools() override { shutdown(); }

  // The pool is copied out under the lock and used after it, so a reload that drops the kind
  // meanwhile cannot destroy the pool during this call; refusals run `done` inline on the caller's
  // thread.
  void submit(const std::string& kind, PooledCall call, CallCompletion done) override {
    std::shared_ptr<WorkerPool> pool;
    bool stopped = false;
    {
      const std::lock_guard lock(mutex_);
      stopped = stopped_;
      if (!stopped) pool = find(kind);
    }
    if (pool) return pool->submit(std::move(call), std::move(done));
    CallResult result;
    result.outcome = stopped ? CallOutcome::kShuttingDown : CallOutcome::kNotReady;
    result.detail =
        stopped ? "the gateway is shutting down" : "no worker kind '" + kind + "' is enabled";
    done(std::move(result));
  }

  // Retired pools are left out; each pool's snapshot is taken without holding mutex_.
  std::vector<PoolSnapshot> snapshot() const override {
    std::vector<std::shared_ptr<WorkerPool>> pools;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& [kind, pool] : pools_) pools.push_back(pool);
    }
    std::vector<PoolSnapshot> result;
    result.reserve(pools.size());
    for (const auto& pool : pools) result.push_back(pool->snapshot());
    return result;
  }

  void reload(std::vector<PoolSettings> pools, ReloadDone done) override {
    const std::string text = pools.empty() ? "" : file_text(pools.front().config_file);
    // Pool reloads, disables and outcomes are collected here and run only after mutex_ is
    // released.
    std::vector<std::function<void()>> steps;
    {
      const std::lock_guard lock(mutex_);
      if (stopped_) {
        steps.emplace_back([done] { done(false, "the gateway is shutting down"); });
      } else if (pools.empty()) {
        steps.emplace_back([done] { done(true, "no worker kind is enabled"); });
      }
      // No ticket when stopped or when no kind is enabled; the loop then never reaches
      // ticket->part, as it breaks at once or has nothing to visit.
      const auto ticket =
          pools.empty() || stopped_ ? nullptr : std::make_shared<ReloadTicket>(pools.size(), done);
      std::vector<std::pair<std::string, std::shared_ptr<WorkerPool>>> next;
      for (PoolSettings& settings : pools) {
        if (stopped_) break;
        const std::string kind = settings.kind;
        // An existing kind keeps its pool object; its own reload decides whether workers are
        // replaced, and settles this kind's part when it ends.
        if (auto pool = find(kind)) {
          steps.emplace_back([pool, settings = resolved(std::move(settings)), text,
                              part = ticket->part(kind)]() mutable {
            pool->reload(std::move(settings), text, std::move(part));
          });
          next.emplace_back(kind, std::move(pool));
        } else {
          const int size = settings.pool_size;
          // A new kind's pool is built under the lock and its part settles as a success at once,
          // before its workers are ONLINE.
          next.emplace_back(kind, std::make_shared<WorkerPool>(
                                      context_, resolved(std::move(settings)), text, log_));
          steps.emplace_back([part = ticket->part(kind), size] {
            part(true, "a new pool of " + std::to_string(size) + " worker(s) starts");
          });
        }
      }
      // Example: enabled a, b, new list b, c: b reloads, c gets a new pool, a is disabled and kept
      // in retired_.
      if (!stopped_) {
        for (const auto& entry : pools_) {
          const std::string& kind = entry.first;
          const std::shared_ptr<WorkerPool>& pool = entry.second;
          const bool kept = std::any_of(next.begin(), next.end(),
                                        [&](const auto& other) { return other.first == kind; });
          if (kept) continue;
          steps.emplace_back([this, pool, kind] {
            log_(LogLevel::kInfo,
                 "worker kind " + kind + " is no longer enabled: its workers retire");
            pool->disable();
          });
          // Kept so that shutdown() also waits for a pool still winding down.
          retired_.push_back(pool);
        }
        pools_ = std::move(next);
      }
    }
    for (auto& step : steps) step();
  }

  void shutdown() override {
    std::vector<std::shared_ptr<WorkerPool>> pools;
    {
      const std::lock_guard lock(mutex_);
      // Set first, so later submits and reloads are refused instead of reaching a pool being
      // stopped.
      stopped_ = true;
      for (const auto& [kind, pool] : pools_) pools.push_back(pool);
      pools.insert(pools.end(), retired_.begin(), retired_.end());
    }
    // Every pool stops taking calls before any is waited for.
    for (const auto& pool : pools) pool->begin_shutdown();
    for (const auto& pool : pools) pool->shutdown();
  }

 private:
  // Linear search in configuration order; the caller holds mutex_.
  std::shared_ptr<WorkerPool> find(const std::string& kind) const {
    for (const auto& [name, pool] : pools_) {
      if (name == kind) return pool;
    }
    return nullptr;
  }

  server::ServerContext& context_;
  LogSink log_;
  mutable std::mutex mutex_;  // guards the members below
  std::vector<std::pair<std::string, std::shared_ptr<WorkerPool>>> pools_;  // configuration order
  std::vector<std::shared_ptr<WorkerPool>> retired_;  // kinds no longer enabled, winding down
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<WorkerPools> make_worker_pools(server::ServerContext& context,
                                               std::vector<PoolSettings> pools, LogSink log) {
  return std::make_unique<Pools>(context, pools, std::move(log));
}

}  // namespace vnl::gateway
