// How the command-line tools (varnelCBL_test, vnl_dispatch) read a service's
// time limit: the way a worker's job monitor reads the descriptor's
// "worker-timeout", and the finite limit a tool takes instead when a worker
// would apply none because the value is not a number. Pure functions; any
// thread.
#pragma once

#include <optional>
#include <string>

#include "common/json_value.h"

namespace vnl {

class VarnelConfig;

namespace tools {

// The descriptor's "worker-timeout" as a worker applies it, in seconds: a
// number as it is, true as 1 and false as 0. 0 is no limit; below 0 every
// call ends at once. Nothing for any other value (a text, null, an array,
// an object, a missing member): a worker then runs the call without a
// limit and reports no progress.
std::optional<double> worker_time_limit(const Json& service);

// The finite limit a tool takes when worker_time_limit() gave nothing:
// what the loader gives a descriptor without "worker-timeout" (the
// configuration's worker_timeout, or its batch_timeout for a service whose
// "wait" is false-like) when that is above 0, else kFallbackLimit. `from`
// is set to a phrase naming where it comes from.
inline constexpr double kFallbackLimit = 300;
double fallback_time_limit(const Json& service, const VarnelConfig& config, std::string& from);

// The sentence a tool prints when worker_time_limit() gave nothing: names
// the value, what a worker does with it, and the limit the tool takes
// instead (`seconds`, from `from`).
std::string time_limit_note(const Json& service, double seconds, const std::string& from);

// A limit of a century or more is none (0).
double bounded_limit(double seconds);

// "10 s", "0.5 s": seconds as a person writes them.
std::string seconds_text(double seconds);

}  // namespace tools
}  // namespace vnl
