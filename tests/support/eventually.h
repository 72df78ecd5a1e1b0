// Waiting in tests: the generous limit every wait uses, and a wait for a
// condition that nothing signals (a file another process writes, a pipe
// filling up).
#pragma once

#include <chrono>
#include <thread>

namespace vnl::test {

// Generous: sanitizer builds on a shared machine are slow.
inline constexpr double kLimit = 30;

// Waits until `done` holds, looking every few milliseconds, for up to
// kLimit; whether it came to hold.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLimit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vnl::test
