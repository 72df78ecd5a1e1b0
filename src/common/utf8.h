// UTF-8: the check of well-formed text, the reason a sequence is not well
// formed, and the decoding and encoding of single code points. The JSON
// reader and writer and the text encodings build on it. Pure functions; any
// thread.
//
// Well formed means RFC 3629: the shortest form only, no surrogates
// (U+D800 to U+DFFF), nothing beyond U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vnl {

// The offset of the first byte that is not part of well-formed UTF-8, or
// npos when all is well formed.
std::size_t find_invalid_utf8(std::string_view bytes) noexcept;

// Why the bytes at `s[i]` do not start a well-formed sequence, in the words
// Python's codec uses: "invalid start byte", "invalid continuation byte" or
// "unexpected end of data". `i` must be an offset that find_invalid_utf8
// reported.
std::string_view utf8_fault(std::string_view s, std::size_t i) noexcept;

// Decodes the sequence at `s[i]` (i < s.size()) into `cp`; returns its
// length, or 0 when the bytes there are not well formed.
inline std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Appends the encoding of `cp` (at most U+10FFFF; the caller has excluded
// surrogates where they matter).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char bytes[2] = {static_cast<char>(0xc0 | (cp >> 6)),
                           static_cast<char>(0x80 | (cp & 0x3f))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[3] = {static_cast<char>(0xe0 | (cp >> 12)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                           static_cast<char>(0x80 | (cp & 0x3f))};
    out.append(bytes, 3);
  } else {
    const char bytes[4] = {
        static_cast<char>(0xf0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
    out.append(bytes, 4);
  }
}

}  // namespace vnl
