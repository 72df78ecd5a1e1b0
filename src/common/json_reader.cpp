#include "common/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/utf8.h"

namespace vnl {

namespace {

// Finds the members of an object being read by name. A short object is
// searched from its start, which costs less than hashing; once it holds
// kLinearLimit members, their names go into an open-addressing table of
// positions (linear probing, at most half full), so reading an object of n
// members takes time linear in n rather than quadratic.
class MemberIndex {
 public:
  static constexpr std::size_t kLinearLimit = 8;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The position in `members` of the member named `key`; npos when there is
  // none, and then the caller appends that member at once, since the index
  // has counted it at position members.size().
  std::size_t find_or_add(const Json::object_t& members, std::string_view key) {
    if (slots_.empty()) {
      if (members.size() < kLinearLimit) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (name_at(members, i) == key) return i;
        }
        return npos;
      }
      hashes_.reserve(members.size() * 2);
      for (const auto& member : members) hashes_.push_back(hash(member.first));
      rehash(kLinearLimit * 4);
    }
    const std::size_t h = hash(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask; slots_[s] != 0; s = (s + 1) & mask) {
      const std::size_t position = slots_[s] - 1;
      if (hashes_[position] == h && name_at(members, position) == key) return position;
    }
    hashes_.push_back(h);
    if (hashes_.size() * 2 > slots_.size()) {
      rehash(slots_.size() * 2);
    } else {
      place(hashes_.size() - 1);
    }
    return npos;
  }

 private:
  // The ordered map's operator[] takes a name, not a position.
  static const std::string& name_at(const Json::object_t& members, std::size_t position) {
    return (members.begin() + static_cast<std::ptrdiff_t>(position))->first;
  }

  static std::size_t hash(std::string_view name) noexcept {
    return std::hash<std::string_view>{}(name);
  }

  void rehash(std::size_t capacity) {
    slots_.assign(capacity, 0);
    for (std::size_t position = 0; position < hashes_.size(); ++position) place(position);
  }

  void place(std::size_t position) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hashes_[position] & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = position + 1;
  }

  std::vector<std::size_t> hashes_;  // hash of each member's name, by position
  std::vector<std::size_t> slots_;   // position + 1, or 0 when free; a power of two in size
};

// A strict reader of one JSON value (RFC 8259) into the document model,
// written for speed on the job path: no copies of plain string runs beyond
// the one into the value, members inserted in order, a member given twice
// keeping its later value at its first place. Nesting deeper than kMaxDepth
// is refused rather than risking the stack.
class Reader {
 public:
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
    throw json_decode_error(buf);
  }

  bool at_end() const noexcept { return pos_ >= text_.size(); }
  char peek() const noexcept { return text_[pos_]; }

  void skip_space() noexcept {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  void expect_word(std::string_view word) {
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
    MemberIndex index;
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
      if (const std::size_t found = index.find_or_add(members, key); found != MemberIndex::npos) {
        (members.begin() + static_cast<std::ptrdiff_t>(found))->second = std::move(member);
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
        --pos_;
        fail("invalid \\u escape");
      }
    }
    return unit;
  }

  // Reads a string (the text is known to be well-formed UTF-8) into `out`.
  void read_string(std::string& out) {
    ++pos_;  // '"'
    for (;;) {
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[run]);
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
    if (!digit()) fail("invalid literal");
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
      // Integers keep their exact value: as unsigned when not negative, and
      // beyond 64 bits as a big integer. JSON's grammar, checked above, is
      // the canonical decimal text that json_integer takes.
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
      }
      return json_integer(std::string_view(first, static_cast<std::size_t>(last - first)));
    }
    double d = 0;
    const auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow has no value.
      d = std::strtod(std::string(first, last).c_str(), nullptr);
      if (std::isinf(d)) {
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
  if (const std::size_t bad = find_invalid_utf8(text); bad != std::string_view::npos) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "invalid UTF-8 byte 0x%02x at offset %zu",
                  static_cast<unsigned char>(text[bad]), bad);
    throw unicode_decode_error(buf);
  }
  if (text.starts_with("\xef\xbb\xbf")) {
    throw json_decode_error("unexpected UTF-8 byte-order mark at offset 0");
  }
  return Reader(text).read_document();
}

}  // namespace vnl
