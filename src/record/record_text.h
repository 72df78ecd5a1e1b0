// Text fields in the service's encoding: a table-driven codec between the
// UTF-8 of JSON and the bytes of a PIC X field, built once per layout from
// the text-encoding module. Immutable once built; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vnl::record {

class TextCodec {
 public:
  // UTF-8.
  TextCodec();
  // `encoding` as the text-encoding module names it; single-byte encodings
  // and UTF-8 only. Fails with "LookupError" for an unknown name and with
  // "ValueError" for a multi-byte encoding other than UTF-8.
  explicit TextCodec(std::string_view encoding);

  const std::string& name() const noexcept { return name_; }
  bool is_utf8() const noexcept { return utf8_; }

  // Appends `utf8` (well-formed UTF-8) to `out` in the encoding. Returns
  // false, leaving `out` with what was appended before, at the first
  // character the encoding lacks; `bad` is then that character.
  bool encode(std::string_view utf8, std::string& out, char32_t& bad) const;

  // Appends `bytes` to `out` as UTF-8. Returns false at the first byte (or
  // ill-formed UTF-8 sequence) that is no character of the encoding;
  // `bad_offset` is then its offset in `bytes`.
  bool decode(std::string_view bytes, std::string& out, std::size_t& bad_offset) const;

 private:
  std::string name_;
  bool utf8_ = true;
  // Single-byte encodings: the code point of each byte (0xFFFFFFFF when none)
  // and the byte of each non-ASCII code point.
  std::array<char32_t, 256> to_unicode_{};
  std::unordered_map<char32_t, std::uint8_t> from_unicode_;
};

}  // namespace vnl::record
