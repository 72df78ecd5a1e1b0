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
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pool.h"

namespace vnl::gateway {

// The Prometheus text format's pieces: a metric's HELP and TYPE lines, one
// sample (labels as `name="value",...` or empty), and a label value escaped.
void prometheus_header(std::string& out, std::string_view name, std::string_view type,
                       std::string_view help);
void prometheus_sample(std::string& out, std::string_view name, std::string_view labels,
                       double value);
std::string prometheus_label(std::string_view text);

// A histogram of seconds over fixed bucket bounds (ascending; `bounds` must
// outlive it). Not synchronised: its owner guards it.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds) : bounds_(bounds), buckets_(bounds.size()) {}
  void observe(double seconds);
  void render(std::string& out, std::string_view name, std::string_view help) const;

 private:
  std::span<const double> bounds_;
  std::vector<std::uint64_t> buckets_;  // not cumulative
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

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

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::tuple<std::string, std::string, int>, std::uint64_t> calls_;
  Histogram latency_{kBounds};
  Histogram queue_wait_{kBounds};
};

// The counters of log lines dropped because an output did not keep up.
std::string log_drops_text(std::uint64_t gateway_log, std::uint64_t access_log);

// The JSON of /-/status: per pool its size, idle, busy, starting, queue
// length, oldest wait, restarts by reason and workers.
std::string status_json(const std::vector<PoolSnapshot>& pools, bool draining);

// Whether every pool in `pools` has a worker idle or busy.
bool all_ready(const std::vector<PoolSnapshot>& pools);

}  // namespace vnl::gateway
