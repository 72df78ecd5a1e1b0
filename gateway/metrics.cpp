/*
 * Renders the gateway's counters as Prometheus text and its pools as JSON. Metrics::record adds
 * each answered request, under the mutex, to a call counter keyed by environment, service and
 * status and to two Histograms over kBounds. prometheus_text renders these under the same lock,
 * then appends the pools' gauges and restart counters from the snapshot it is given.
 * prometheus_header, prometheus_sample and prometheus_label build every line, so label values are
 * escaped in one place.
 */
#include "metrics.h"

#include <algorithm>
#include <cstdio>

#include "common/json_value.h"
#include "common/json_writer.h"

namespace vnl::gateway {

namespace {

// Formats with nine significant digits, so 0.0025 stays "0.0025" and 1e-10 prints in exponent
// form; 32 bytes hold any such text.
std::string number(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.9g", value);
  return text.data();
}

}  // namespace

// Escapes backslash, double quote and newline so a value can sit inside label quotes: a"b becomes
// a\"b and a newline becomes \n; other bytes pass unchanged.
std::string prometheus_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void prometheus_header(std::string& out, std::string_view name, std::string_view type,
                       std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Braces are left out when `labels` is empty: name x, labels le="0.5" and value 3 give x{le="0.5"}
// 3.
void prometheus_sample(std::string& out, std::string_view name, std::string_view labels,
                       double value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += number(value);
  out += '\n';
}

void Histogram::observe(double seconds) {
  // lower_bound picks the first bound not below the value, so each bound is inclusive as a
  // Prometheus le bucket is: 0.003 and 0.005 both land in the 0.005 bucket, while 45, above the
  // last bound 30, lands in none and shows only in +Inf, sum and count.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), seconds);
  if (bucket != bounds_.end()) ++buckets_[static_cast<std::size_t>(bucket - bounds_.begin())];
  sum_ += seconds;
  ++count_;
}

void Histogram::render(std::string& out, std::string_view name, std::string_view help) const {
  prometheus_header(out, name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  // Buckets are stored per range, so they are summed here: stored counts 2, 1, 0 render as 2, 3,
  // 3.
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += buckets_[i];
    prometheus_sample(out, bucket, "le=\"" + number(bounds_[i]) + "\"",
                      static_cast<double>(cumulative));
  }
  // +Inf is the total count, which also holds values above the last bound.
  prometheus_sample(out, bucket, "le=\"+Inf\"", static_cast<double>(count_));
  prometheus_sample(out, std::string(name) + "_sum", "", sum_);
  prometheus_sample(out, std::string(name) + "_count", "", static_cast<double>(count_));
}

void Metrics::record(std::string_view environment, std::string_view service, int status,
                     double duration, std::optional<double> queue_wait) {
  const std::lock_guard lock(mutex_);
  // Each distinct triple gets its own counter, starting at zero on first use; latency is observed
  // for every call, queue wait only when given.
  ++calls_[{std::string(environment), std::string(service), status}];
  latency_.observe(duration);
  if (queue_wait) queue_wait_.observe(*queue_wait);
}

std::string Metrics::prometheus_text(const std::vector<PoolSnapshot>& pools) const {
  std::string out;
  {
    // The lock covers only this object's counters; the pool sections below read the caller's
    // snapshot after it is released.
    const std::lock_guard lock(mutex_);
    prometheus_header(out, "vnl_gateway_calls_total", "counter",
                      "Requests answered, by environment, service and status.");
    // calls_ is an ordered map, so samples come out sorted by environment, then service, then
    // status.
    for (const auto& [key, count] : calls_) {
      const auto& [environment, service, status] = key;
      prometheus_sample(out, "vnl_gateway_calls_total",
                        "environment=\"" + prometheus_label(environment) + "\",service=\"" +
                            prometheus_label(service) + "\",status=\"" + std::to_string(status) +
                            "\"",
                        static_cast<double>(count));
    }
    latency_.render(out, "vnl_gateway_call_duration_seconds",
                    "Time from a request's arrival to its answer.");
    queue_wait_.render(out, "vnl_gateway_queue_wait_seconds", "Time a call waited for a worker.");
  }

  // Headers are written even when `pools` is empty, leaving a metric with no samples.
  prometheus_header(out, "vnl_gateway_workers", "gauge", "Workers by kind and state.");
  for (const PoolSnapshot& pool : pools) {
    const std::string kind = "kind=\"" + prometheus_label(pool.kind) + "\"";
    prometheus_sample(out, "vnl_gateway_workers", kind + ",state=\"idle\"", pool.idle);
    prometheus_sample(out, "vnl_gateway_workers", kind + ",state=\"busy\"", pool.busy);
    prometheus_sample(out, "vnl_gateway_workers", kind + ",state=\"starting\"", pool.starting);
  }
  prometheus_header(out, "vnl_gateway_worker_restarts_total", "counter",
                    "Worker restarts by kind and reason.");
  for (const PoolSnapshot& pool : pools) {
    for (const auto& [reason, count] : pool.restarts) {
      prometheus_sample(out, "vnl_gateway_worker_restarts_total",
                        "kind=\"" + prometheus_label(pool.kind) + "\",reason=\"" +
                            prometheus_label(reason) + "\"",
                        static_cast<double>(count));
    }
  }
  prometheus_header(out, "vnl_gateway_queue_depth", "gauge",
                    "Calls waiting for a worker, by kind.");
  for (const PoolSnapshot& pool : pools) {
    prometheus_sample(out, "vnl_gateway_queue_depth",
                      "kind=\"" + prometheus_label(pool.kind) + "\"",
                      static_cast<double>(pool.queue_length));
  }
  return out;
}

std::string status_json(const std::vector<PoolSnapshot>& pools, bool draining) {
  Json status = Json::object();
  status["draining"] = draining;
  Json& list = status["pools"] = Json::array();
  for (const PoolSnapshot& pool : pools) {
    Json p = Json::object();
    p["kind"] = pool.kind;
    p["size"] = pool.size;
    p["idle"] = pool.idle;
    p["busy"] = pool.busy;
    p["starting"] = pool.starting;
    p["queue_length"] = pool.queue_length;
    p["oldest_wait"] = pool.oldest_wait;
    p["ready"] = pool.ready;
    p["restarts"] = Json::object();
    for (const auto& [reason, count] : pool.restarts) p["restarts"][reason] = count;
    Json& workers = p["workers"] = Json::array();
    for (const WorkerSnapshot& w : pool.workers) {
      Json worker = Json::object();
      worker["pid"] = w.pid;
      worker["state"] = w.state;
      worker["calls"] = w.calls;
      worker["rss_kib"] = w.rss_kib;
      worker["started"] = w.started;
      // Only a busy worker carries the call it runs; other workers omit these fields.
      if (w.state == "busy") {
        worker["request_id"] = w.request_id;
        worker["service"] = w.service;
        worker["elapsed"] = w.call_elapsed;
      }
      workers.push_back(std::move(worker));
    }
    list.push_back(std::move(p));
  }
  return json_compact(status);
}

std::string log_drops_text(std::uint64_t gateway_log, std::uint64_t access_log) {
  std::string out;
  prometheus_header(out, "vnl_gateway_log_lines_dropped_total", "counter",
                    "Log lines dropped because their output did not keep up.");
  // Both samples are written every time, zero included.
  prometheus_sample(out, "vnl_gateway_log_lines_dropped_total", R"(log="gateway")",
                    static_cast<double>(gateway_log));
  prometheus_sample(out, "vnl_gateway_log_lines_dropped_total", R"(log="access")",
                    static_cast<double>(access_log));
  return out;
}

bool all_ready(const std::vector<PoolSnapshot>& pools) {
  // An empty list counts as ready, since all_of holds on no elements.
  return std::all_of(pools.begin(), pools.end(), [](const PoolSnapshot& p) { return p.ready; });
}

}  // namespace vnl::gateway
