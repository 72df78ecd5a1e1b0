// The quoted literal form of arbitrary bytes: printable ASCII only, quoted
// as the form says, and read back by a decoder written from the form's
// rules it gives the bytes again; each byte in the one form the rules
// allow for it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes_literal.h"
#include "fuzz_support.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not the form
}

// The bytes of b'...' or b"..."; nothing when `literal` is not in the form.
std::optional<std::string> decode(std::string_view literal) {
  if (literal.size() < 3 || literal[0] != 'b') return std::nullopt;
  const char quote = literal[1];
  if ((quote != '\'' && quote != '"') || literal.back() != quote) return std::nullopt;
  const std::string_view body = literal.substr(2, literal.size() - 3);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == quote) return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    // The escapes of single characters: \t \n \r \\ and the quote.
    const std::pair<char, char> escapes[] = {
        {'t', '\t'}, {'n', '\n'}, {'r', '\r'}, {'\\', '\\'}, {quote, quote}};
    const auto* escape = std::find_if(std::begin(escapes), std::end(escapes),
                                      [&](const auto& e) { return e.first == body[i]; });
    if (escape != std::end(escapes)) {
      out.push_back(escape->second);
      continue;
    }
    if (body[i] != 'x') return std::nullopt;
    const int hi = i + 1 < body.size() ? hex_digit(body[i + 1]) : -1;
    const int lo = i + 2 < body.size() ? hex_digit(body[i + 2]) : -1;
    const int byte = hi * 16 + lo;
    // Only bytes without a form of their own are written in hex.
    if (hi < 0 || lo < 0 || (byte >= 0x20 && byte < 0x7f) || byte == '\t' || byte == '\n' ||
        byte == '\r') {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string literal = vnl::quoted_bytes(bytes);
  for (const char c : literal) FUZZ_CHECK(c >= 0x20 && c < 0x7f, literal);
  const bool single = bytes.find('\'') != std::string_view::npos;
  const bool dbl = bytes.find('"') != std::string_view::npos;
  FUZZ_CHECK(literal[1] == (single && !dbl ? '"' : '\''), literal);
  FUZZ_CHECK(decode(literal) == std::string(bytes), literal);
  return 0;
}
