#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace vnl {

std::size_t find_invalid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, most of a job's arguments, eight bytes at a time.
    std::uint64_t word;
    if (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = utf8_decode(bytes, i, cp);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

// The first byte fixes the length and the range of the second byte, which
// shuts out overlong forms, surrogates and code points beyond U+10FFFF.
std::string_view utf8_fault(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0xc2 || b0 > 0xf4) return "invalid start byte";
  std::size_t len = 2;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the next byte
  if (b0 >= 0xf0) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else if (b0 >= 0xe0) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k == s.size()) return "unexpected end of data";
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return "invalid continuation byte";
    lo = 0x80, hi = 0xbf;
  }
  return "invalid continuation byte";  // not reached for malformed input
}

}  // namespace vnl
