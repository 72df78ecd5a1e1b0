/*
 * Implements the time-limit helpers the tools share. worker_time_limit reads the descriptor's
 * worker-timeout through worker_timeout_seconds; fallback_time_limit picks a limit from the
 * configuration when that gives nothing; time_limit_note words the warning; bounded_limit and
 * seconds_text shape the number for the watchdog and messages.
 */
#include "time_limit.h"

#include <sstream>

#include "common/json_writer.h"
#include "libconfig.h"
#include "libservice.h"

namespace vnl::tools {

std::optional<double> worker_time_limit(const Json& service) {
  // A descriptor that is not an object yields nothing, like a missing member.
  if (!service.is_object()) return std::nullopt;
  const auto it = service.find("worker-timeout");
  return it == service.end() ? std::nullopt : worker_timeout_seconds(*it);
}

double fallback_time_limit(const Json& service, const VarnelConfig& config, std::string& from) {
  const auto wait = service.find("wait");
  // Only a present, false-like "wait" selects batch_timeout.
  const bool batch = wait != service.end() && is_false_like(*wait);
  const char* key = batch ? "batch_timeout" : "worker_timeout";
  const double configured =
      json_number_as_double(batch ? config.batch_timeout() : config.worker_timeout()).value_or(0);
  if (configured > 0) {
    from = std::string("the configuration's ") + key;
    return configured;
  }
  from = std::string("the tools' own default, the configuration's ") + key + " being no limit";
  return kFallbackLimit;
}

std::string time_limit_note(const Json& service, double seconds, const std::string& from) {
  const auto it = service.find("worker-timeout");
  const std::string value = it == service.end() ? "missing" : json_compact(*it);
  return "the descriptor's worker-timeout (" + value +
         ") is not a number, so a worker would run the call without a time limit and report no "
         "progress; taking " +
         seconds_text(seconds) + " instead (" + from + ")";
}

double bounded_limit(double seconds) {
  // kCentury is 3,155,760,000 s, so a limit of 1e10 s becomes 0, no limit.
  constexpr double kCentury = 100 * 365.25 * 86400;
  return seconds < kCentury ? seconds : 0;
}

std::string seconds_text(double seconds) {
  std::ostringstream text;
  // Default stream formatting gives six significant digits: 0.5 prints "0.5 s", 1234567 prints
  // "1.23457e+06 s".
  text << seconds << " s";
  return text.str();
}

}  // namespace vnl::tools
