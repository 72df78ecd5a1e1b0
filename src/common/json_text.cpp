#include "common/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/error.h"

namespace vnl {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  char buf[6] = {'\\',
                 'u',
                 kHex[(unit >> 12) & 0xf],
                 kHex[(unit >> 8) & 0xf],
                 kHex[(unit >> 4) & 0xf],
                 kHex[unit & 0xf]};
  out.append(buf, sizeof buf);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not well formed.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  // Example: E2 82 AC takes the three-byte branch with cp = 0x2; the two continuation bytes make
  // it 0x82 and then 0x20ac, length 3.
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
  // A sequence cut off by the end of the view counts as malformed, so no byte past the end is
  // read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80, and fails. Values past
  // U+10FFFF and the surrogate range fail too.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Strings are escaped as ASCII. Bytes that are not UTF-8 (possible in paths
// read from the file system) are written as the lone surrogates \udc80 to
// \udcff, so nothing is lost and the text stays valid JSON.
void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII other than the quote and backslash is not copied byte by byte. It stays in
    // the pending run, appended only when an escape interrupts it or at the end.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x80) {
          append_u_escape(out, c);
        } else {
          char32_t cp = 0;
          const std::size_t len = utf8_sequence(s, i, cp);
          if (len == 0) {
            append_u_escape(out, 0xdc00 | c);
          } else if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xd800 | (v >> 10));
            append_u_escape(out, 0xdc00 | (v & 0x3ff));
          } else {
            append_u_escape(out, cp);
          }
          // Multibyte cases move past all their bytes and skip the shared advance below.
          i += len == 0 ? 1 : len;
          run = i;
          continue;
        }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Shortest round-trip digits laid out as a reader of these replies expects:
// fixed notation with at least one fractional digit ("0.5", "100.0") while
// the decimal exponent lies in [-4, 16), scientific otherwise ("1e-05",
// "1e+16", "1.5e+300").
void append_float(std::string& out, double d) {
  // NaN and the infinities are written as bare words; the Reader below accepts none of them, so
  // such text does not read back through json_parse.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  // Scientific notation with no precision gives the shortest digits that read back as the same
  // double, e.g. 100.0 as "1e+02" and 0.5 as "5e-01".
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  // from_chars for integers refuses a leading '+', so it is stepped over; a '-' is left in place
  // and read as the sign.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(),
                  exponent);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // Trace: 100.0 has digits "1" and exponent 2, so decpt 3 >= ndigits 1 gives "1" + "00" + ".0".
  // 0.5 has exponent -1 and decpt 0, giving "0.5". 123.45 splits as "123" "." "45".
  const int decpt = exponent + 1;  // position of the decimal point within the digits
  const int ndigits = static_cast<int>(digits.size());
  // decpt in (-4, 16] is exponent in [-4, 16); 1e-5 has decpt -4 and 1e16 has decpt 17, so both go
  // scientific.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= ndigits) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt - ndigits), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(decpt));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(decpt));
    }
  } else {
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char exp_buf[16];
    // The exponent gets at least two digits: -5 gives "e-05", 300 gives "e+300".
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    out += exp_buf;
  }
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  // 24 bytes hold any 64-bit value with its sign, at most 20 characters.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 4, ' ');
}

void append_value(std::string& out, const Json& v, bool indented, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Empty containers stay on one line even when indented.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        // Compact output still separates items with ", " and always writes ": " after a name.
        // Indented output puts each item on its own line and closes on the parent's indentation.
        if (!first) out += indented ? "," : ", ";
        first = false;
        if (indented) append_newline(out, depth + 1);
        append_string(out, key);
        out += ": ";
        append_value(out, member, indented, depth + 1);
      }
      if (indented) append_newline(out, depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += indented ? "," : ", ";
        first = false;
        if (indented) append_newline(out, depth + 1);
        append_value(out, element, indented, depth + 1);
      }
      if (indented) append_newline(out, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_float(out, v.get<double>());
      return;
    case Json::value_t::binary:
      // Binary values have no text form, so json_text fails with a TypeError when it meets one at
      // any depth.
      throw Error("TypeError", "binary values have no JSON text form");
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

}  // namespace

void json_append(std::string& out, const Json& value, bool indented) {
  append_value(out, value, indented, 0);
}

std::string json_text(const Json& value, bool indented) {
  std::string out;
  json_append(out, value, indented);
  return out;
}

std::string json_compact(const Json& value) { return json_text(value, false); }

std::string json_indented(const Json& value) { return json_text(value, true); }

// Both integer representations share the name "integer", and a discarded value is named like null.
std::string_view json_kind_name(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::string:
      return "text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
  }
  return "null";
}

// Returns the offset of the lead byte of the first malformed sequence, or npos when the whole view
// is UTF-8.
std::size_t find_invalid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, most of a job's arguments, eight bytes at a time.
    std::uint64_t word;
    if (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // No high bit set means eight ASCII bytes; memcpy reads the word without alignment concerns.
      // The last fewer than eight bytes go one at a time.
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
    const std::size_t len = utf8_sequence(bytes, i, cp);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

namespace {

// A strict reader of one JSON value (RFC 8259) into the document model,
// written for speed on the job path: no copies of plain string runs beyond
// the one into the value, members inserted in order, a member given twice
// keeping its later value at its first place. Nesting deeper than kMaxDepth
// is refused rather than risking the stack.
class Reader {
 public:
  // read_value(0) gives the outermost container depth 1, so 512 nested containers are read and the
  // 513th fails.
  static constexpr int kMaxDepth = 512;

  explicit Reader(std::string_view text) : text_(text) {}

  Json read_document() {
    skip_space();
    Json value = read_value(0);
    skip_space();
    if (pos_ != text_.size()) fail("unexpected data after the JSON value");
    return value;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    // Line and column both count from 1 over bytes before pos_, so a multibyte character advances
    // the column by several.
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "syntax error at line %zu, column %zu (offset %zu): %s", line,
                  column, pos_, what);
    throw Error("JSONDecodeError", buf);
  }

  bool at_end() const noexcept { return pos_ >= text_.size(); }
  // Does not check bounds; every caller tests at_end() first.
  char peek() const noexcept { return text_[pos_]; }

  void skip_space() noexcept {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  void expect_word(std::string_view word) {
    // substr stops at the end of the text, so a truncated "tru" compares unequal and fails instead
    // of reading past.
    if (text_.substr(pos_, word.size()) != word) fail("invalid literal");
    pos_ += word.size();
  }

  Json read_value(int depth) {
    if (at_end()) fail("unexpected end of input; expected a value");
    switch (peek()) {
      case '{':
        return read_object(depth + 1);
      case '[':
        return read_array(depth + 1);
      case '"': {
        Json value(Json::value_t::string);
        read_string(value.get_ref<std::string&>());
        return value;
      }
      case 't':
        expect_word("true");
        return Json(true);
      case 'f':
        expect_word("false");
        return Json(false);
      case 'n':
        expect_word("null");
        return Json(nullptr);
      default:
        // Any other character, a stray letter included, goes to read_number, which reports it as
        // an invalid literal.
        return read_number();
    }
  }

  Json read_object(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    ++pos_;  // '{'
    Json value(Json::value_t::object);
    auto& members = value.get_ref<Json::object_t&>();
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return value;
    }
    // One allocation covers the members of most objects; growing the vector
    // member by member would move every member again at each doubling.
    members.reserve(16);
    std::string key;
    for (;;) {
      if (at_end() || peek() != '"') fail("expected a member name");
      key.clear();
      read_string(key);
      skip_space();
      if (at_end() || peek() != ':') fail("expected ':' after a member name");
      ++pos_;
      skip_space();
      Json member = read_value(depth);
      // Each name is compared with the members read so far, so a repeated name replaces the
      // earlier value in place: {"a":1,"b":2,"a":3} reads as a:3, b:2.
      auto found = members.begin();
      while (found != members.end() && found->first != key) ++found;
      if (found != members.end()) {
        found->second = std::move(member);
      } else {
        members.emplace_back(key, std::move(member));
      }
      skip_space();
      if (at_end()) fail("unexpected end of input in an object");
      if (peek() == ',') {
        ++pos_;
        skip_space();
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return value;
      }
      fail("expected ',' or '}' in an object");
    }
  }

  Json read_array(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    ++pos_;  // '['
    Json value(Json::value_t::array);
    auto& elements = value.get_ref<Json::array_t&>();
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return value;
    }
    for (;;) {
      elements.push_back(read_value(depth));
      skip_space();
      if (at_end()) fail("unexpected end of input in an array");
      if (peek() == ',') {
        ++pos_;
        skip_space();
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return value;
      }
      fail("expected ',' or ']' in an array");
    }
  }

  unsigned read_hex4() {
    if (pos_ + 4 > text_.size()) fail("incomplete \\u escape");
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        // Stepping back makes the reported offset point at the bad hex digit rather than past it.
        --pos_;
        fail("invalid \\u escape");
      }
    }
    return unit;
  }

  // Encodes a code point that read_string has already checked to be a scalar value in one to four
  // bytes.
  static void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // Reads a string (the text is known to be well-formed UTF-8) into `out`.
  void read_string(std::string& out) {
    ++pos_;  // '"'
    for (;;) {
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[run]);
        // Bytes of 0x80 and above are copied as they stand, since json_parse has already checked
        // the whole text as UTF-8.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (at_end()) fail("unexpected end of input in a string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c != '\\') fail("control character in a string; it must be escaped");
      ++pos_;
      if (at_end()) fail("unexpected end of input in a string");
      switch (text_[pos_++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t cp = read_hex4();
          if (cp >= 0xdc00 && cp <= 0xdfff) fail("lone low surrogate in a \\u escape");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (text_.substr(pos_, 2) != "\\u") fail("high surrogate without its low surrogate");
            pos_ += 2;
            const char32_t low = read_hex4();
            if (low < 0xdc00 || low > 0xdfff) fail("high surrogate without its low surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Stepping back points the reported offset at the unknown escape letter.
          --pos_;
          fail("invalid escape in a string");
      }
    }
  }

  Json read_number() {
    const std::size_t start = pos_;
    const auto digit = [this] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    bool negative = false;
    if (!at_end() && peek() == '-') {
      negative = true;
      ++pos_;
    }
    // A '-' without a digit, or any character that starts no value, fails here.
    if (!digit()) fail("invalid literal");
    // A leading zero takes no more digits: in "012" the number ends after 0, and the caller then
    // fails on the 1.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool integer = true;
    if (!at_end() && peek() == '.') {
      integer = false;
      ++pos_;
      if (!digit()) fail("expected a digit after '.'");
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) fail("expected a digit in the exponent");
      while (digit()) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integer) {
      // Integers keep their exact value while it fits 64 bits, as unsigned
      // when not negative; beyond that they become floating point.
      if (negative) {
        std::int64_t v = 0;
        // from_chars fails past 64 bits, e.g. 18446744073709551616, so such integers fall through
        // to the double read.
        if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
      }
    }
    double d = 0;
    const auto res = std::from_chars(first, last, d);
    // from_chars leaves d untouched on a range error, so strtod reads the text again to tell
    // overflow, which gives infinity, from underflow.
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow has no value.
      d = std::strtod(std::string(first, last).c_str(), nullptr);
      if (std::isinf(d)) {
        // The failure is reported at the number's first character, e.g. at the 1 of 1e400.
        pos_ = start;
        fail("number out of range");
      }
    }
    return Json(d);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Json json_parse(std::string_view text) {
  // The whole text is validated first, so Reader may copy string bytes without decoding them.
  if (const std::size_t bad = find_invalid_utf8(text); bad != std::string_view::npos) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "invalid UTF-8 byte 0x%02x at offset %zu",
                  static_cast<unsigned char>(text[bad]), bad);
    throw Error("UnicodeDecodeError", buf);
  }
  // The mark is valid UTF-8 but not JSON, so it gets its own message rather than a generic syntax
  // error.
  if (text.starts_with("\xef\xbb\xbf")) {
    throw Error("JSONDecodeError", "unexpected UTF-8 byte-order mark at offset 0");
  }
  return Reader(text).read_document();
}

}  // namespace vnl
