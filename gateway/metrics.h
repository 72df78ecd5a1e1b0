// The gateway's own counters and the texts of its operations endpoints:
// calls by environment, service and status, latency and queue-wait
// histograms, rendered together with the pools' snapshot as Prometheus text
// (/-/metrics) or JSON (/-/status). Any thread may record and render.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pool.h"

namespace vnl::gateway {

class Metrics {
 public:
  // One answered request. `environment` and `service` are empty for a
  // request that reached no service (they are labels: only names that exist
  // may become one); `queue_wait` is set when a worker took the call.
  void record(std::string_view environment, std::string_view service, int status, double duration,
              std::optional<double> queue_wait);

  // Prometheus text exposition format of the counters and of `pools`.
  std::string prometheus_text(const std::vector<PoolSnapshot>& pools) const;

 private:
  // Upper bounds of the buckets, seconds.
  static constexpr std::array<double, 14> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,  0.5,    1,     2.5,  5,     10,   30};
  struct Histogram {
    std::array<std::uint64_t, kBounds.size()> buckets{};  // not cumulative
    double sum = 0;
    std::uint64_t count = 0;
    void observe(double seconds);
    void render(std::string& out, std::string_view name, std::string_view help) const;
  };

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::tuple<std::string, std::string, int>, std::uint64_t> calls_;
  Histogram latency_;
  Histogram queue_wait_;
};

// The JSON of /-/status: per pool its size, idle, busy, starting, queue
// length, oldest wait, restarts by reason and workers.
std::string status_json(const std::vector<PoolSnapshot>& pools, bool draining);

// Whether every pool in `pools` has a worker idle or busy.
bool all_ready(const std::vector<PoolSnapshot>& pools);

}  // namespace vnl::gateway
