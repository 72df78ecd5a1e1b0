/*
 * Turns a Json value into compact or indented text by walking it recursively and appending to one
 * growing string. append_value dispatches on the type: strings go to append_string, which escapes
 * every byte outside printable ASCII, and floats to append_float, which reshapes std::to_chars
 * output. Integers go to append_integer, and big integers are copied as their stored digits. The
 * public functions only pick the form and own the result string.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/error.h"
#include "common/utf8.h"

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

// Strings are escaped as ASCII. Bytes that are not UTF-8 (possible in paths
// read from the file system) are written as the lone surrogates \udc80 to
// \udcff, so nothing is lost and the text stays valid JSON.
void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Plain bytes are copied in runs, not one by one. Each escape first flushes s[run, i), and the
  // last run is flushed after the loop.
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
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
          const std::size_t len = utf8_decode(s, i, cp);
          if (len == 0) {
            append_u_escape(out, 0xdc00 | c);
          } else if (cp >= 0x10000) {
            // Above the basic plane a surrogate pair is written. For U+1F600, v = 0xF600, which
            // gives the high unit 0xd83d and the low unit 0xde00.
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xd800 | (v >> 10));
            append_u_escape(out, 0xdc00 | (v & 0x3ff));
          } else {
            append_u_escape(out, cp);
          }
          // The non-ASCII branch advances i and run itself and skips the single-byte step below,
          // since it may have consumed several bytes.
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
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  // With no precision given, to_chars in scientific form yields the shortest digits that read back
  // as d, such as "5e-01" or "1.5e+300".
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  // A leading "+" in the exponent is skipped because from_chars for int rejects it; a "-" is
  // parsed as the sign.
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
  const int decpt = exponent + 1;  // position of the decimal point within the digits
  const int ndigits = static_cast<int>(digits.size());
  // A decpt in (-4, 16] means an exponent in [-4, 15]. 1e-05 has exponent -5 and decpt -4, so it
  // takes the scientific form.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      // 0.5 is "5e-01", so decpt is 0 and the output is "0.5". For 0.0012 ("1.2e-03"), decpt is -2
      // and the output is "0." plus "00" plus "12".
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= ndigits) {
      // 100.0 is "1e+02": digits "1" and decpt 3 give "1", then two zeros, then ".0".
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
    // %02d pads the exponent to at least two digits, giving "e-05" and "e+16" but "e+300".
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    out += exp_buf;
  }
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  // 24 bytes hold any 64-bit integer; the longest, INT64_MIN, is 20 characters including its sign.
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
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        // The compact form separates members with ", ". The indented form ends each line with ","
        // and puts the next member on a new line one level deeper.
        if (!first) out += indented ? "," : ", ";
        first = false;
        if (indented) append_newline(out, depth + 1);
        append_string(out, key);
        out += ": ";
        append_value(out, member, indented, depth + 1);
      }
      // The closing brace returns to the container's own depth. So {"a": 1} is written as "{",
      // then a line of four spaces and "a": 1, then "}".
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
      // Only a big integer has a text form among binary values. Any other binary value throws
      // after earlier parts are already appended to `out`.
      if (!json_is_big_integer(v)) throw type_error("binary values have no JSON text form");
      out += json_big_integer_text(v);
      return;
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

}  // namespace vnl
