// Time arithmetic the gateway's threads share: spans of the steady clock
// in seconds, deadlines that saturate instead of overflowing, and the wall
// clock as seconds since the epoch. Pure functions, safe from any thread.
#pragma once

#include <chrono>

namespace vnl::gateway {

using SteadyTime = std::chrono::steady_clock::time_point;

inline double seconds_between(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

inline double seconds_since(SteadyTime from) {
  return seconds_between(from, std::chrono::steady_clock::now());
}

// A time `seconds` after `from`; a span that does not fit the clock (a
// limit of centuries) gives the clock's end.
inline SteadyTime after_seconds(SteadyTime from, double seconds) {
  if (!(seconds < 1e9)) return SteadyTime::max();
  return from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(seconds));
}

// The wall clock, seconds since the epoch.
inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vnl::gateway
