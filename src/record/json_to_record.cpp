// The request reader is a recursive-descent JSON parser that knows, at every
// point, which field of the layout the value in front of it belongs to, and
// writes each value into the record as soon as it has read it. It never
// builds a document: the record starts as the layout's initial bytes, and
// the only memory it takes is a scratch buffer for text with escapes or in a
// single-byte encoding. Value faults are collected and reading goes on; a
// syntax fault or the fault limit ends the reading at once (an internal
// exception unwinds to the entry point). The JSON Pointer and the COBOL name
// of a fault are made from the path of keys and indexes only then.
#include "record/json_to_record.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/utf8.h"
#include "record/record_values.h"

namespace vnl::record {
namespace {

// Thrown by syntax() and by fault() at the fault limit, and caught only in read_json and
// read_query, so one throw unwinds the whole recursive descent.
struct Stop {};  // ends the reading: syntax fault or fault limit

// skip_value and read_object refuse a depth past this, but every named member or element also
// takes a slot in path_ (256), so push_key and push_index can end the reading earlier.
constexpr int kMaxDepth = 512;

// One step of the path to the value being read: an object key (its raw
// text between the quotes, escapes still in it) or an array index.
struct Step {
  // Points into the body being read, or into the name buffer of read_query. It must outlive the
  // step, which lasts only until the matching pop().
  std::string_view key;
  std::int64_t index;  // -1 for a key
};

// JSON Pointer escaping, one character at a time: a key "a/b~c" becomes "a~1b~0c".
void append_escaped_key(std::string& out, std::string_view key) {
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
}

// Decodes the JSON string body `raw` (escapes in it, quotes excluded) into
// `out`. Returns false on a bad escape.
bool unescape(std::string_view raw, std::string& out) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A trailing lone backslash is a bad escape.
    if (++i >= raw.size()) return false;
    switch (raw[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads four hex digits at `at` into `v`. False if they run past the end or one is not
        // hex.
        auto hex4 = [&](std::size_t at, std::uint32_t& v) {
          if (at + 4 > raw.size()) return false;
          v = 0;
          for (std::size_t k = at; k < at + 4; ++k) {
            char h = raw[k];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else return false;
          }
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(i + 1, cp)) return false;
        i += 4;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          std::uint32_t low = 0;
          if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u' || !hex4(i + 3, low) ||
              low < 0xdc00 || low > 0xdfff)
            return false;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          i += 6;
        } else if (cp >= 0xdc00 && cp <= 0xdfff) {
          // A low surrogate with no high one before it is no character.
          return false;
        }
        append_utf8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return true;
}

std::string char_text(char32_t cp) {
  char buf[16];
  // Four hex digits below U+10000, six above: 0xe9 gives "U+00E9" and 0x1f600 gives "U+01F600".
  std::snprintf(buf, sizeof buf, cp < 0x10000 ? "U+%04X" : "U+%06X", static_cast<unsigned>(cp));
  return buf;
}

// The first byte at or after `at` that may end or interrupt a run of plain
// text: a quote, a backslash, a control character or a byte of a multi-byte
// character; text.size() when there is none. Eight bytes at a time: a byte
// is flagged by a borrow or its high bit, and a borrow can only carry into
// bytes above one truly flagged, so the lowest flag is exact.
std::size_t next_special(std::string_view text, std::size_t at) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (at + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + at, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t backslash = w ^ (kOnes * '\\');
      const std::uint64_t flags = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                  (w - kOnes * 0x20) | w;
      const std::uint64_t hits = flags & kHigh;
      // On a little-endian machine the first byte in memory is the lowest, so the bit index
      // divided by 8 is the byte index. A hit in bit 23 means the third byte, at + 2.
      if (hits != 0) return at + static_cast<std::size_t>(std::countr_zero(hits) / 8);
      at += 8;
    }
  }
  // The bytewise test covers the last fewer-than-8 bytes, and the whole text on a big-endian
  // machine.
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return at;
  }
  return at;
}

// Bytes below '0' wrap round to large unsigned values, so one comparison tests both bounds.
bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The run of digits at `p`: returns its end, with `count` its length and
// `value` the number its first 19 digits spell.
const char* digit_run(const char* p, const char* end, std::uint64_t& value, int& count) {
  value = 0;
  count = 0;
  for (; p != end && is_digit(*p); ++p, ++count)
    if (count < 19) value = value * 10 + static_cast<std::uint64_t>(*p - '0');
  return p;
}

// memcmp(a, b, n) == 0 for the few bytes of a member name, without a call.
bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n < 8) {
    for (std::size_t k = 0; k < n; ++k)
      if (a[k] != b[k]) return false;
    return true;
  }
  std::uint64_t x, y;
  // Compares whole words while more than 8 bytes remain. The final compare takes the last 8 bytes,
  // overlapping those already checked: for n = 12 it compares bytes 0-7, then 4-11.
  for (std::size_t k = 0; k + 8 < n; k += 8) {
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) return false;
  }
  std::memcpy(&x, a + n - 8, 8);
  std::memcpy(&y, b + n - 8, 8);
  return x == y;
}

// Whether `text` is well-formed UTF-8. Bodies are mostly ASCII: runs of it
// are passed 32 bytes at a time, and characters decoded one by one only
// where a chunk holds another byte.
bool is_utf8(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  for (std::size_t at = 0; at < text.size();) {
    if (at + 32 <= text.size()) {
      std::uint64_t w[4];
      std::memcpy(w, text.data() + at, sizeof w);
      // One high bit anywhere in the 32 bytes sends the chunk to the byte-at-a-time path. The
      // chunk test is tried again at each new position.
      if (((w[0] | w[1] | w[2] | w[3]) & kHigh) == 0) {
        at += 32;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    char32_t cp = 0;
    // utf8_decode returns the length of the character at `at`, or 0 when it is malformed.
    const std::size_t len = utf8_decode(text, at, cp);
    if (len == 0) return false;
    at += len;
  }
  return true;
}

class RequestReader {
 public:
  // Keeps the faults already in `faults` and counts only those added after first_fault_. The
  // record is replaced by the layout's initial bytes, so fields the body leaves out keep them.
  RequestReader(const RecordLayout& layout, std::string& record, std::vector<RecordFault>& faults)
      : layout_(layout), fields_(layout.fields()), record_(record), faults_(faults),
        first_fault_(faults.size()) {
    record_.assign(layout.initial());
    // rec_ stays valid because record_ is never resized after the assign above.
    rec_ = record_.data();
  }

  bool read_json(std::string_view text) {
    text_ = text;
    try {
      // The whole body is checked as UTF-8 up front. From then on raw_string steps over bytes from
      // 0x80 without decoding them.
      if (!is_utf8(text)) syntax("the body is not UTF-8 text");
      skip_ws();
      if (pos_ >= text_.size() || text_[pos_] != '{') syntax("the body must be a JSON object");
      read_object(0, 0, 1);
      skip_ws();
      if (pos_ != text_.size()) syntax("more text after the JSON object");
      // Runs only when the text parsed to its end. After a Stop the count field is left as it is.
      finish_counts();
    } catch (const Stop&) {
    }
    // True only when this call added no fault.
    return faults_.size() == first_fault_;
  }

  bool read_query(std::string_view query) {
    // Query parameters may name only members directly under the root field.
    const Field& root = fields_[0];
    std::string name, value;
    try {
      std::size_t start = 0;
      while (start <= query.size() && !query.empty()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view pair = query.substr(start, end - start);
        start = end + 1;
        // Empty pairs, such as those made by "a=1&&b=2" or a trailing '&', are skipped.
        if (!pair.empty()) query_parameter(root, pair, name, value);
        if (end == query.size()) break;
      }
      finish_counts();
    } catch (const Stop&) {
    }
    return faults_.size() == first_fault_;
  }

 private:
  // ------------------------------------------------------------ faults
  [[noreturn, gnu::cold, gnu::noinline]] void syntax(std::string_view what) {
    // A syntax fault replaces every value fault this call collected. A call that ends this way
    // reports exactly one kNotJson fault.
    faults_.resize(first_fault_);
    RecordFault f;
    f.code = FaultCode::kNotJson;
    f.message = std::string(what) +
                (text_.empty() ? std::string() : " (at byte " + std::to_string(pos_) + ")");
    faults_.push_back(std::move(f));
    throw Stop{};
  }

  // Built from path_ only when a fault is reported. Keys with escapes are decoded first, so the
  // pointer holds the member name as the client meant it.
  std::string pointer() const {
    std::string p;
    std::string key;
    for (std::size_t k = 0; k < depth_; ++k) {
      p.push_back('/');
      if (path_[k].index >= 0) {
        p += std::to_string(path_[k].index);
      } else if (path_[k].key.find('\\') == std::string_view::npos) {
        append_escaped_key(p, path_[k].key);
      } else {
        key.clear();
        unescape(path_[k].key, key);
        append_escaped_key(p, key);
      }
    }
    return p;
  }

  // Table subscripts are 1-based, as in COBOL: indexes 1 and 3 on the path give the qualified name
  // followed by " (2, 4)".
  std::string cobol_name(const Field& f) const {
    std::string name = f.qualified;
    std::string subs;
    for (std::size_t k = 0; k < depth_; ++k)
      if (path_[k].index >= 0) subs += (subs.empty() ? "" : ", ") + std::to_string(path_[k].index + 1);
    if (!subs.empty()) name += " (" + subs + ")";
    return name;
  }

  [[gnu::cold]] void fault(FaultCode code, const Field& f, std::uint64_t offset, std::string message) {
    // Once kMaxFaults faults are listed, the next fault adds one kTooManyFaults entry and stops,
    // so a call adds at most kMaxFaults + 1.
    if (faults_.size() - first_fault_ >= kMaxFaults) {
      RecordFault more;
      more.code = FaultCode::kTooManyFaults;
      more.message = "more than " + std::to_string(kMaxFaults) + " faults; the rest are not listed";
      faults_.push_back(std::move(more));
      throw Stop{};
    }
    RecordFault r;
    r.code = code;
    r.pointer = pointer();
    r.field = cobol_name(f);
    // The offset of the field, or of the table element, in the record: the field's own offset plus
    // the element offsets of the tables around it.
    r.offset = static_cast<std::uint32_t>(offset);
    r.message = std::move(message);
    faults_.push_back(std::move(r));
  }

  void push_key(std::string_view raw) {
    if (depth_ >= path_.size()) syntax("nesting too deep");
    // Key steps store the raw text and index -1; pointer() tells the two kinds apart by that sign.
    path_[depth_++] = Step{raw, -1};
  }
  void push_index(std::int64_t i) {
    if (depth_ >= path_.size()) syntax("nesting too deep");
    path_[depth_++] = Step{{}, i};
  }
  void pop() { --depth_; }

  // ------------------------------------------------------------ lexing
  void skip_ws() {
    // A bit mask of the four JSON blanks. Any byte above ' ' stops the loop before the shift,
    // which keeps the shift amount under 64.
    constexpr std::uint64_t kBlanks = 1ULL << ' ' | 1ULL << '\n' | 1ULL << '\r' | 1ULL << '\t';
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c > ' ' || ((kBlanks >> c) & 1) == 0) return;
      ++pos_;
    }
  }

  char peek() {
    skip_ws();
    // Every caller expects a token here, so the end of the text is always a syntax fault.
    if (pos_ >= text_.size()) syntax("unexpected end of the JSON text");
    return text_[pos_];
  }

  void expect(char c) {
    if (peek() != c) syntax(std::string("expected '") + c + "'");
    ++pos_;
  }

  // The raw body of the string at pos_ (escapes kept); `escaped` tells
  // whether it has any.
  std::string_view raw_string(bool& escaped) {
    // Precondition: pos_ is at the opening quote. On return it is just past the closing quote.
    ++pos_;  // the opening quote
    const std::size_t start = pos_;
    escaped = false;
    while (true) {
      pos_ = next_special(text_, pos_);
      if (pos_ >= text_.size()) syntax("text not closed");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) syntax("a control character in text");
      if (c == '\\') {
        escaped = true;
        // Steps over the backslash and the byte after it, so an escaped quote does not end the
        // text. Whether the escape is valid is left to decoded().
        pos_ += 2;
        continue;
      }
      // Bytes from 0x80 land here and advance one at a time. Their encoding was checked by
      // is_utf8.
      ++pos_;
    }
    std::string_view raw = text_.substr(start, pos_ - start);
    ++pos_;
    return raw;
  }

  // The decoded text of a raw string body: the body itself without escapes.
  std::string_view decoded(std::string_view raw, bool escaped) {
    if (!escaped) return raw;
    // The returned view points into the per-thread scratch buffer. It holds only until the next
    // decoded() call.
    scratch_.clear();
    if (!unescape(raw, scratch_)) syntax("a bad escape in text");
    // Escapes can name code points that the UTF-8 check of the body never saw, so the decoded
    // bytes are checked again.
    if (find_invalid_utf8(scratch_) != std::string::npos) syntax("an escape that is no character");
    return scratch_;
  }

  std::string_view number_token() {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // Takes any run of number-like characters. The grammar is judged later by scale_decimal or
      // from_chars.
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') ++pos_;
      else break;
    }
    return text_.substr(start, pos_ - start);
  }

  void literal(std::string_view word) {
    // substr clamps at the end of the text, so a cut-off word fails the comparison instead of
    // reading past the end.
    if (text_.substr(pos_, word.size()) != word) syntax("not a JSON value");
    pos_ += word.size();
  }

  // Skips one value, checking its syntax.
  void skip_value(int depth) {
    // Skipped values are still fully checked for syntax, so a bad unknown member is a syntax fault
    // like any other.
    if (depth > kMaxDepth) syntax("nesting deeper than 512 levels");
    char c = peek();
    bool escaped = false;
    switch (c) {
      case '{':
        ++pos_;
        if (peek() == '}') {
          ++pos_;
          return;
        }
        while (true) {
          if (peek() != '"') syntax("expected a member name");
          raw_string(escaped);
          expect(':');
          skip_value(depth + 1);
          char d = peek();
          ++pos_;
          if (d == '}') return;
          if (d != ',') syntax("expected ',' or '}'");
        }
      case '[':
        ++pos_;
        if (peek() == ']') {
          ++pos_;
          return;
        }
        while (true) {
          skip_value(depth + 1);
          char d = peek();
          ++pos_;
          if (d == ']') return;
          if (d != ',') syntax("expected ',' or ']'");
        }
      case '"': decoded(raw_string(escaped), escaped); return;
      case 't': literal("true"); return;
      case 'f': literal("false"); return;
      case 'n': literal("null"); return;
      default: {
        std::string_view num = number_token();
        bool neg = false;
        char digits[kMaxDigits];
        // Called only to test the grammar, with the widest digit count, scale 0 and sign allowed.
        // Any result but kNotANumber is accepted.
        if (num.empty() ||
            scale_decimal(num, true, kMaxDigits, 0, true, neg, digits) == NumberFault::kNotANumber)
          syntax("not a JSON value");
      }
    }
  }

  // ------------------------------------------------------------ values
  static std::string_view kind_word(char c) {
    // Names what was found from its first character. Anything not listed, including a stray
    // character, is called a number, and the later skip_value reports a syntax fault for it.
    switch (c) {
      case '{': return "an object";
      case '[': return "an array";
      case '"': return "text";
      case 't':
      case 'f': return "a boolean";
      default: return "a number";
    }
  }

  static std::string expected_word(const Field& f, bool element) {
    // `element` is true when describing one element of a table, not the table itself.
    if (!element && f.occurs_max > 0) return "an array";
    if (f.category == Category::kGroup) return "an object";
    if (f.category == Category::kNumeric) return "a number";
    return "text";
  }

  // A member's value: null keeps the initial bytes; a table takes an array.
  void read_member(std::int32_t fi, std::uint64_t delta, int depth) {
    const Field& f = fields_[fi];
    char c = peek();
    // null keeps the initial bytes, for a whole table as for a scalar.
    if (c == 'n') {
      literal("null");
      return;
    }
    if (f.occurs_max == 0) {
      read_element(fi, delta, depth);
      return;
    }
    if (c != '[') {
      fault(FaultCode::kWrongType, f, f.offset + delta,
            "expected an array, found " + std::string(kind_word(c)));
      skip_value(depth);
      return;
    }
    ++pos_;
    std::uint32_t limit = f.occurs_max;
    // The layout has at most one table with DEPENDING ON. Only that table's array feeds the count
    // logic.
    const bool odo = fi == layout_.odo_table();
    // When the count member came earlier in the body, the array may hold no more elements than
    // that count.
    if (odo && count_given_ && count_value_ < limit) limit = static_cast<std::uint32_t>(count_value_);
    std::uint32_t n = 0;
    if (peek() == ']') {
      ++pos_;
    } else {
      while (true) {
        push_index(n);
        if (n < limit) {
          read_element(fi, delta + std::uint64_t{n} * f.size, depth + 1);
        } else {
          // Only the first element past the limit is reported. Later ones are skipped silently,
          // but their syntax is still checked.
          if (n == limit)
            fault(FaultCode::kArrayTooLong, f, f.offset + delta + std::uint64_t{n} * f.size,
                  "the table holds " + std::to_string(limit) +
                      (limit < f.occurs_max ? " elements (its count member says so)" : " elements"));
          skip_value(depth + 1);
        }
        pop();
        ++n;
        char d = peek();
        ++pos_;
        if (d == ']') break;
        if (d != ',') syntax("expected ',' or ']'");
      }
    }
    if (odo) {
      array_given_ = true;
      // `n` counts every element, extra ones included. The recorded length is capped at the
      // table's maximum.
      array_length_ = std::min(n, f.occurs_max);
      if (!count_given_ && array_length_ < f.occurs_min) {
        // The path and offset are saved here because finish_counts reports the short array only
        // after the whole body has been read, when the path is gone.
        array_pointer_ = pointer();
        array_offset_ = f.offset + delta;
      }
    }
  }

  void read_element(std::int32_t fi, std::uint64_t delta, int depth) {
    const Field& f = fields_[fi];
    if (f.category == Category::kGroup) {
      char c = peek();
      if (c != '{') {
        fault(FaultCode::kWrongType, f, f.offset + delta,
              "expected an object, found " + std::string(kind_word(c)));
        skip_value(depth);
        return;
      }
      read_object(fi, delta, depth);
      return;
    }
    read_scalar(f, delta, depth, peek());
  }

  std::int32_t find_member(const Field& group, std::string_view name, std::size_t& hint) const {
    const auto& members = group.members;
    const std::size_t n = members.size();
    for (std::size_t k = 0; k < n; ++k) {
      // Searches round the member list starting at `hint`, so members in record order are found on
      // the first comparison. The hint moves past the match, wrapping to 0.
      std::size_t at = hint + k;
      if (at >= n) at -= n;
      if (fields_[members[at]].json_name == name) {
        hint = at + 1 == n ? 0 : at + 1;
        return members[at];
      }
    }
    return kNoField;
  }

  // Members mostly come in the record's order: when the key at pos_ is the
  // name of the member after the last one found, takes it (pos_ after its
  // closing quote, `raw` its text) without decoding it.
  std::int32_t expected_member(const Field& group, std::size_t& hint, std::string_view& raw) {
    const auto& members = group.members;
    if (hint >= members.size()) return kNoField;
    const std::int32_t mi = members[hint];
    const Field& m = fields_[mi];
    const std::size_t len = m.json_name.size();
    const std::size_t start = pos_ + 1;
    // Only names with no character that would need an escape may match raw bytes. The closing
    // quote right after the name rules out a longer key with the same prefix.
    if (!m.plain_json_name || start + len >= text_.size() || text_[start + len] != '"' ||
        !same_bytes(text_.data() + start, m.json_name.data(), len))
      return kNoField;
    raw = text_.substr(start, len);
    pos_ = start + len + 1;
    // The hint advances as find_member does: past the member taken, back to 0 after the last.
    hint = hint + 1 == members.size() ? 0 : hint + 1;
    return mi;
  }

  void read_object(std::int32_t gi, std::uint64_t delta, int depth) {
    if (depth > kMaxDepth) syntax("nesting deeper than 512 levels");
    const Field& g = fields_[gi];
    expect('{');
    if (peek() == '}') {
      ++pos_;
      return;
    }
    std::size_t hint = 0;
    while (true) {
      if (peek() != '"') syntax("expected a member name");
      std::string_view raw;
      std::int32_t mi = expected_member(g, hint, raw);
      if (mi == kNoField) {
        bool escaped = false;
        raw = raw_string(escaped);
        // Falls back to reading the key in full and searching the whole member list from the hint.
        mi = find_member(g, decoded(raw, escaped), hint);
      }
      expect(':');
      // The key is pushed after the colon, so faults in the value carry the key in their pointer.
      // The matching pop() comes after the value.
      push_key(raw);
      if (mi == kNoField) {
        // A lenient layout ignores unknown members. Either way the value is skipped with its
        // syntax checked.
        if (!layout_.lenient())
          fault(FaultCode::kUnknownMember, g, g.offset + delta,
                "the record has no member of this name here");
        skip_value(depth + 1);
      } else if (const Field& m = fields_[mi]; m.occurs_max == 0 && m.category != Category::kGroup) {
        // Fast path for a plain scalar member: no call through read_member and read_element, and
        // null still keeps the initial bytes.
        if (const char c = peek(); c == 'n') literal("null");
        else read_scalar(m, delta, depth + 1, c);
      } else {
        read_member(mi, delta, depth + 1);
      }
      pop();
      char d = peek();
      ++pos_;
      if (d == '}') return;
      if (d != ',') syntax("expected ',' or '}'");
    }
  }

  // `c`: the first character of the value, at pos_.
  void read_scalar(const Field& f, std::uint64_t delta, int depth, char c) {
    if (c == '"') {
      bool escaped = false;
      std::string_view raw = raw_string(escaped);
      std::string_view text = decoded(raw, escaped);
      // A quoted number is judged as text, with json false, which store_numeric treats more
      // loosely than a bare JSON number.
      if (f.category == Category::kNumeric) store_numeric(f, delta, text, false);
      else store_text(f, delta, text);
      return;
    }
    if (f.category == Category::kNumeric && (c == '-' || (c >= '0' && c <= '9'))) {
      // The common case is stored directly from the body. Anything it declines is read as a token
      // and judged in full.
      if (!store_plain_number(f, delta)) store_numeric(f, delta, number_token(), true);
      return;
    }
    fault(FaultCode::kWrongType, f, f.offset + delta,
          "expected " + expected_word(f, true) + ", found " + std::string(kind_word(c)));
    skip_value(depth);
  }

  void store_text(const Field& f, std::uint64_t delta, std::string_view text) {
    const std::uint64_t offset = f.offset + delta;
    std::string_view bytes = text;
    if (!layout_.codec().is_utf8()) {
      encoded_.clear();
      char32_t bad = 0;
      if (!layout_.codec().encode(text, encoded_, bad)) {
        fault(FaultCode::kNotEncodable, f, offset,
              "the character " + char_text(bad) + " is not in " + layout_.codec().name());
        return;
      }
      bytes = encoded_;
    }
    // Text too long for the field is a fault, never cut short. The length compared is in the
    // field's encoding.
    if (bytes.size() > f.size) {
      fault(FaultCode::kTextTooLong, f, offset,
            "the text takes " + std::to_string(bytes.size()) + " bytes in " + layout_.codec().name() +
                "; the field holds " + std::to_string(f.size));
      return;
    }
    char* out = rec_ + offset;
    const std::size_t pad = f.size - bytes.size();
    // The text is padded with spaces to the field size. In a field of 5, "AB" becomes "   AB" when
    // justified and "AB   " otherwise.
    if (f.justified) {
      std::memset(out, ' ', pad);
      std::memcpy(out + pad, bytes.data(), bytes.size());
    } else {
      std::memcpy(out, bytes.data(), bytes.size());
      std::memset(out + bytes.size(), ' ', pad);
    }
    // The bytes are written before the check, so a value none of the conditions allows still stays
    // in the record beside the fault.
    if (f.closed) check_closed(f, offset);
  }

  // The common number: a JSON number without exponent that fits its field
  // (at most kMaxIntegerDigits digits, no P positions), into a field
  // nothing else depends on. Stores it and moves past it; false, having
  // moved nothing, for any other text, which store_numeric then judges.
  bool store_plain_number(const Field& f, std::uint64_t delta) {
    // Declined: non-integer usages, P positions (negative scale, or a scale above the digits),
    // count fields that need counted(), and fields with conditions that need check_closed().
    if (!integer_usage(f) || f.scale < 0 || f.scale > f.digits || f.counts != kNoField || f.closed)
      return false;
    const char* p = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    const bool negative = *p == '-';
    if (negative) ++p;
    // JSON forbids leading zeros, so "012" is left to store_numeric to judge.
    if (p == end || !is_digit(*p) || (*p == '0' && p + 1 != end && is_digit(p[1]))) return false;
    std::uint64_t whole = 0;
    int whole_digits = 0;
    p = digit_run(p, end, whole, whole_digits);
    // A zero whole part counts as no digits, so "0.5" fits a field with no integer places.
    if ((whole == 0 ? 0 : whole_digits) > f.digits - f.scale) return false;
    std::uint64_t fraction = 0;
    if (p != end && *p == '.') {
      int fraction_digits = 0;
      p = digit_run(p + 1, end, fraction, fraction_digits);
      // The digit cap keeps the power-of-ten lookups in range.
      if (fraction_digits == 0 || fraction_digits > kMaxIntegerDigits) return false;
      if (fraction_digits > f.scale) {
        // Digits beyond the scale must be zeros.
        const std::uint64_t cut = kPowersOfTen[fraction_digits - f.scale];
        // For scale 2, "1.250" gives cut 10 and fraction 25. "1.255" has a nonzero digit past the
        // scale and is declined.
        if (fraction % cut != 0) return false;
        fraction /= cut;
        fraction_digits = f.scale;
      }
      // The fraction is padded up to the scale: with scale 2, "123.4" gives fraction 40, and the
      // magnitude is 123 × 100 + 40 = 12340.
      fraction *= kPowersOfTen[f.scale - fraction_digits];
    }
    // A second point, an exponent or a sign after the digits means the number is not plain.
    if (p < end && (*p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-')) return false;
    const std::uint64_t magnitude = whole * kPowersOfTen[f.scale] + fraction;
    // "-0" is stored as a positive zero, even in an unsigned field.
    if (negative && !f.is_signed && magnitude != 0) return false;
    store_integer(f, negative && magnitude != 0, magnitude, rec_ + f.offset + delta);
    // pos_ moves only on success, so a declined number is read again from its start by
    // number_token.
    pos_ = static_cast<std::size_t>(p - text_.data());
    return true;
  }

  void store_numeric(const Field& f, std::uint64_t delta, std::string_view text, bool json) {
    const std::uint64_t offset = f.offset + delta;
    char* out = rec_ + offset;
    if (f.usage == Usage::kFloat || f.usage == Usage::kDouble) {
      bool neg = false;
      char digits[kMaxDigits];
      // The grammar check alone: any number of digits may go to a float.
      std::string_view t = text;
      while (!json && !t.empty() && t.front() == ' ') t.remove_prefix(1);
      while (!json && !t.empty() && t.back() == ' ') t.remove_suffix(1);
      if (!t.empty() && t.front() == '+' && !json) t.remove_prefix(1);
      // Any digit count and any scale pass here. Only the grammar is checked.
      NumberFault nf = scale_decimal(t, true, kMaxDigits, -100000, true, neg, digits);
      if (nf == NumberFault::kNotANumber) {
        fault(FaultCode::kNotANumber, f, offset, "expected a number");
        return;
      }
      double v = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The largest finite float and the largest finite double.
      const double limit = f.usage == Usage::kFloat ? 3.4028234663852886e38 : 1.7976931348623157e308;
      if (ec == std::errc::result_out_of_range && std::fabs(v) < 1) v = 0;  // underflow: zero
      else if (ec != std::errc() || !std::isfinite(v) || std::fabs(v) > limit) {
        fault(FaultCode::kTooManyDigits, f, offset, "the number is beyond the range of the field");
        return;
      }
      store_float(f, v, out);
      return;
    }
    bool negative = false;
    char digits[kMaxDigits];
    switch (scale_decimal(text, json, f.digits, f.scale, f.is_signed, negative, digits)) {
      case NumberFault::kNone: break;
      case NumberFault::kNotANumber:
        fault(FaultCode::kNotANumber, f, offset,
              json ? "expected a number" : "expected a number or a text holding one");
        return;
      case NumberFault::kTooManyDigits:
        fault(FaultCode::kTooManyDigits, f, offset, "PICTURE " + f.picture + " holds " + range_text(f));
        return;
      case NumberFault::kTooManyDecimals:
        fault(FaultCode::kTooManyDecimals, f, offset,
              "PICTURE " + f.picture + " holds " + std::to_string(std::max<int>(f.scale, 0)) +
                  " decimals");
        return;
      case NumberFault::kNegativeUnsigned:
        fault(FaultCode::kNegativeUnsigned, f, offset,
              "PICTURE " + f.picture + " has no sign: the value must not be negative");
        return;
    }
    store_number(f, negative, digits, out);
    // The field's index is found from its address in fields_, which the const reference points
    // into.
    const auto fi = static_cast<std::int32_t>(&f - fields_.data());
    if (f.counts != kNoField) counted(f, fi, offset, negative, digits);
    if (f.closed) check_closed(f, offset);
  }

  static std::string range_text(const Field& f) {
    // Every digit a nine: for 5 digits the maximum is "99999". The range is "-<max> to <max>" for
    // a signed field and "0 to <max>" otherwise.
    std::string max(static_cast<std::size_t>(f.digits), '9');
    std::string text;
    append_decimal(text, false, max, f.scale);
    return (f.is_signed ? "-" + text + " to " : "0 to ") + text;
  }

  void check_closed(const Field& f, std::uint64_t offset) {
    // The value passes when any one of the field's level-88 conditions holds for the stored bytes.
    for (const FieldCondition& c : f.conditions)
      if (condition_holds(f, c, rec_ + offset)) return;
    std::string names;
    for (const FieldCondition& c : f.conditions) names += (names.empty() ? "" : ", ") + c.name;
    fault(FaultCode::kNotAllowedValue, f, offset, "the value is none of the values of " + names);
  }

  // The DEPENDING ON count was given: check it against its table.
  void counted(const Field& f, std::int32_t, std::uint64_t offset, bool negative, const char* digits) {
    const Field& table = fields_[f.counts];
    std::uint64_t v = 0;
    bool big = false;
    // Rebuilds the count from its digit characters. Once the value passes 10^11 it is marked too
    // big, which keeps the loop from overflowing and is far above any table's maximum.
    for (int k = 0; k < f.digits; ++k) {
      if (v > 100000000000ull) big = true;
      v = v * 10 + static_cast<std::uint64_t>(digits[k] - '0');
    }
    if (negative || big || v < table.occurs_min || v > table.occurs_max) {
      fault(FaultCode::kCountOutOfRange, f, offset,
            "the count of " + table.name + " must be from " + std::to_string(table.occurs_min) +
                " to " + std::to_string(table.occurs_max));
      return;
    }
    // When the array came first, the count must cover all the elements it already stored.
    if (array_given_ && v < array_length_) {
      fault(FaultCode::kCountOutOfRange, f, offset,
            "the count is " + std::to_string(v) + " but the array " + table.json_name + " has " +
                std::to_string(array_length_) + " elements");
      return;
    }
    // A count that was refused is not recorded, so a later array keeps the table's own maximum as
    // its limit.
    count_given_ = true;
    count_value_ = v;
  }

  // Without a count member, the array's length becomes the count.
  void finish_counts() {
    const std::int32_t ti = layout_.odo_table();
    // This applies only when the body gave the table's array without its count member. The array's
    // length is then written into the count field.
    if (ti == kNoField || count_given_ || !array_given_) return;
    const Field& table = fields_[ti];
    const Field& count = fields_[table.depending];
    if (array_length_ < table.occurs_min) {
      RecordFault r;
      r.code = FaultCode::kCountOutOfRange;
      r.pointer = array_pointer_;
      r.field = table.qualified;
      r.offset = array_offset_;
      r.message = "the table needs at least " + std::to_string(table.occurs_min) + " elements";
      // Like fault(), adds this only below the fault limit, but without throwing, since the
      // reading is over.
      if (faults_.size() - first_fault_ < kMaxFaults) faults_.push_back(std::move(r));
      return;
    }
    char digits[kMaxDigits];
    std::string text = std::to_string(array_length_);
    bool negative = false;
    // Converts the length through the count field's own PICTURE: a length of 120 into PIC 99 does
    // not fit and is reported.
    if (scale_decimal(text, true, count.digits, 0, count.is_signed, negative, digits) !=
        NumberFault::kNone) {
      RecordFault r;
      r.code = FaultCode::kCountOutOfRange;
      r.field = count.qualified;
      r.offset = count.offset;
      r.message = "the count " + text + " does not fit PICTURE " + count.picture;
      faults_.push_back(std::move(r));
      return;
    }
    store_number(count, false, digits, rec_ + count.offset);
  }

  // ------------------------------------------------------------ queries
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // '+' becomes a space, and %XX with two hex digits becomes that byte. A '%' not followed by two
  // hex digits stays as it is.
  static void percent_decode(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
      char c = in[i];
      if (c == '+') {
        out.push_back(' ');
      } else if (c == '%' && i + 2 < in.size() + 0 && hex_value(in[i + 1]) >= 0 &&
                 hex_value(in[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
        i += 2;
      } else {
        out.push_back(c);
      }
    }
  }

  void query_parameter(const Field& root, std::string_view pair, std::string& name,
                       std::string& value) {
    const std::size_t eq = pair.find('=');
    percent_decode(pair.substr(0, eq), name);
    // A parameter with no '=' gets an empty value.
    percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), value);
    // The step points into `name`, which read_query keeps alive and reuses only after the pop()
    // below.
    push_key(name);
    // Each parameter is searched from the first member, since query parameters have no expected
    // order.
    std::size_t hint = 0;
    std::int32_t fi = find_member(root, name, hint);
    // Decoding can yield any bytes, so both name and value are checked as UTF-8 before use.
    if (find_invalid_utf8(name) != std::string::npos || find_invalid_utf8(value) != std::string::npos) {
      fault(FaultCode::kNotEncodable, fi == kNoField ? root : fields_[fi],
            fi == kNoField ? 0 : fields_[fi].offset, "the parameter is not UTF-8 text once decoded");
    } else if (fi == kNoField) {
      if (!layout_.lenient())
        fault(FaultCode::kUnknownMember, root, 0, "the record has no member of this name here");
    } else {
      const Field& f = fields_[fi];
      // A parameter's value is always text, so groups and tables cannot take one.
      if (f.category == Category::kGroup || f.occurs_max > 0)
        fault(FaultCode::kWrongType, f, f.offset,
              "a query parameter gives text, and this member takes " + expected_word(f, false));
      else if (f.category == Category::kNumeric)
        store_numeric(f, 0, value, false);
      else
        store_text(f, 0, value);
    }
    pop();
  }

  const RecordLayout& layout_;
  const std::vector<Field>& fields_;
  std::string& record_;
  char* rec_ = nullptr;
  std::vector<RecordFault>& faults_;
  const std::size_t first_fault_;
  std::string_view text_;
  std::size_t pos_ = 0;
  // 256 steps at most. push_key and push_index fault before going past the end.
  std::array<Step, 256> path_;  // [0, depth_) set; left unset beyond, as it is never read there
  std::size_t depth_ = 0;
  // Text with escapes, and text in a single-byte encoding: one buffer each
  // per thread, so that calls after the first allocate nothing.
  static thread_local std::string scratch_;
  static thread_local std::string encoded_;
  // The table with DEPENDING ON: what the body said of it.
  bool count_given_ = false;
  // The count value, recorded only after counted() accepted it.
  std::uint64_t count_value_ = 0;
  bool array_given_ = false;
  std::uint32_t array_length_ = 0;
  // Set only when the array was shorter than the table's minimum and no count had yet been given.
  std::string array_pointer_;
  std::uint32_t array_offset_ = 0;
};

thread_local std::string RequestReader::scratch_;
thread_local std::string RequestReader::encoded_;

}  // namespace

bool json_to_record(const RecordLayout& layout, std::string_view json, std::string& record,
                    std::vector<RecordFault>& faults) {
  // Each call uses a fresh reader, so no parse state carries over between requests. Only the
  // thread-local buffers persist.
  RequestReader reader(layout, record, faults);
  return reader.read_json(json);
}

bool query_to_record(const RecordLayout& layout, std::string_view query, std::string& record,
                     std::vector<RecordFault>& faults) {
  // The query reader uses the same fault rules as the JSON reader, and also the same count logic
  // through finish_counts.
  RequestReader reader(layout, record, faults);
  return reader.read_query(query);
}

}  // namespace vnl::record
