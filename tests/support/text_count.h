// How often a part occurs in a text, for tests that check that something
// was written once, or a given number of times.
#pragma once

#include <cstddef>
#include <string>

namespace vnl::test {

// The occurrences of `part` in `text`, overlapping ones included.
inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace vnl::test
