/*
 * Renders byte strings as b'...' literals for logs. append_quoted_bytes does the escaping into a
 * string the caller passes in, and the other three functions wrap it; the prefix forms cut the
 * input at limit and add the full size.
 */
#include "common/bytes_literal.h"

namespace vnl {

void append_quoted_bytes(std::string& out, std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  const bool has_single = bytes.find('\'') != std::string_view::npos;
  const bool has_double = bytes.find('"') != std::string_view::npos;
  // For example, it's holds a ' and no ", so the quote is "; bytes that hold both keep ' and
  // escape each '.
  const char quote = has_single && !has_double ? '"' : '\'';
  // This covers the b, the two quotes and one character per byte; escapes may still grow the
  // string.
  out.reserve(out.size() + bytes.size() + 3);
  out.push_back('b');
  out.push_back(quote);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Only the chosen quote is escaped; the other one passes through as printable.
        if (c == static_cast<unsigned char>(quote)) {
          out.push_back('\\');
          out.push_back(ch);
        } else if (c >= 0x20 && c < 0x7f) {
          out.push_back(ch);
        } else {
          // For example, byte 0xc3 becomes \xc3: c >> 4 picks the high digit and c & 0xf the low
          // one.
          const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
          out.append(esc, 4);
        }
    }
  }
  out.push_back(quote);
}

std::string quoted_bytes(std::string_view bytes) {
  std::string out;
  append_quoted_bytes(out, bytes);
  return out;
}

void append_quoted_bytes_prefix(std::string& out, std::string_view bytes, std::size_t limit) {
  append_quoted_bytes(out, bytes.substr(0, limit));
  // For example, 300 bytes with limit 256 give the quoted first 256 bytes, then " ... (300
  // bytes)".
  if (bytes.size() > limit) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string quoted_bytes_prefix(std::string_view bytes, std::size_t limit) {
  std::string out;
  append_quoted_bytes_prefix(out, bytes, limit);
  return out;
}

}  // namespace vnl
