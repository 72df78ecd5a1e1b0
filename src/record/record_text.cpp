/*
 * Converts text between UTF-8 and the record's encoding, which must be UTF-8 or a single-byte
 * encoding that keeps ASCII. The constructor runs each of the 256 byte values through decode_text
 * once, building a byte-to-code-point table and its reverse. encode and decode then use only those
 * tables and pass ASCII through unchanged; for UTF-8 they copy the bytes, and decode also checks
 * them.
 */
#include "record/record_text.h"

#include <cctype>

#include "common/error.h"
#include "common/text_encoding.h"
#include "common/utf8.h"

namespace vnl::record {
namespace {

constexpr char32_t kNone = 0xffffffff;

// Spellings are folded first: "UTF_8" or "Utf 8" becomes "utf-8" before the comparison.
bool is_utf8_name(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c == '_' || c == ' ') c = '-';
    n.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return n == "utf-8" || n == "utf8" || n == "u8";
}

}  // namespace

TextCodec::TextCodec() : name_("utf-8") {}

TextCodec::TextCodec(std::string_view encoding) : name_(encoding) {
  if (is_utf8_name(encoding)) {
    name_ = "utf-8";
    return;
  }
  // Decoding nothing still looks the name up, so an unknown encoding fails before any table is
  // built.
  decode_text("", encoding);  // "LookupError" for a name nobody knows
  utf8_ = false;
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    std::string text;
    try {
      text = decode_text(std::string_view(&byte, 1), encoding);
    } catch (const Error&) {
      to_unicode_[b] = kNone;
      continue;
    }
    char32_t cp = 0;
    // Each byte must decode to exactly one code point; a byte that gives none, or more than one,
    // means the encoding is not single-byte.
    if (text.empty() || utf8_decode(text, 0, cp) != text.size())
      throw value_error("encoding " + std::string(encoding) +
                        " is not a single-byte encoding: record services need UTF-8 or one");
    to_unicode_[b] = cp;
    // When two bytes give the same code point, the reverse table keeps the lower byte, and encode
    // writes that one.
    if (cp >= 0x80 && !from_unicode_.contains(cp)) from_unicode_.emplace(cp, static_cast<std::uint8_t>(b));
  }
  // encode and decode copy bytes below 0x80 as they are, which is right only when each of them
  // maps to itself.
  for (int b = 0; b < 0x80; ++b)
    if (to_unicode_[b] != static_cast<char32_t>(b))
      throw value_error("encoding " + std::string(encoding) +
                        " does not keep ASCII: record services need an ASCII-based encoding");
}

bool TextCodec::encode(std::string_view utf8, std::string& out, char32_t& bad) const {
  if (utf8_) {
    out.append(utf8);
    return true;
  }
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = utf8_decode(utf8, i, cp);
    // Ill-formed UTF-8 names no character, so it is reported as U+FFFD.
    if (len == 0) {
      bad = 0xfffd;
      return false;
    }
    auto it = from_unicode_.find(cp);
    if (it == from_unicode_.end()) {
      bad = cp;
      return false;
    }
    out.push_back(static_cast<char>(it->second));
    i += len;
  }
  return true;
}

bool TextCodec::decode(std::string_view bytes, std::string& out, std::size_t& bad_offset) const {
  if (utf8_) {
    std::size_t at = find_invalid_utf8(bytes);
    if (at != std::string_view::npos) {
      bad_offset = at;
      return false;
    }
    out.append(bytes);
    return true;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    char32_t cp = to_unicode_[b];
    if (cp == kNone) {
      bad_offset = i;
      return false;
    }
    append_utf8(out, cp);
  }
  return true;
}

}  // namespace vnl::record
