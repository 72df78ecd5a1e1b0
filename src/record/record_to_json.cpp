/*
 * Writes a response record as JSON text by walking the layout's member tree from the root,
 * carrying a byte shift for each table occurrence. record_to_json first checks that the record is
 * at least the layout's size. A ResponseWriter then writes objects, arrays and values straight
 * into the caller's string, reading each DEPENDING ON count when it reaches that table and reading
 * the status field last. A field that does not hold what its PICTURE says stops the walk: bad
 * records a RecordFault with its JSON pointer, COBOL name and raw bytes, then throws Bad, and run
 * returns that fault.
 */
#include "record/record_to_json.h"

#include <array>
#include <cstring>

#include "common/utf8.h"
#include "record/record_values.h"

namespace vnl::record {
namespace {

struct Bad {};  // a field that does not hold what it says; the fault is set

constexpr char kHex[] = "0123456789abcdef";

void append_json_text(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The length of `bytes` without its trailing spaces.
std::uint32_t trimmed_size(const char* bytes, std::uint32_t size) {
  constexpr std::uint64_t kSpaces = kOnes * ' ';
  // Whole eight-byte words of spaces are dropped from the end first, then the byte loop finishes
  // the rest; an all-space field trims to 0 and is written as "".
  while (size >= 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes + size - 8, 8);
    if (w != kSpaces) break;
    size -= 8;
  }
  while (size > 0 && bytes[size - 1] == ' ') --size;
  return size;
}

// Whether `text` is printable ASCII without a quote or a backslash: text
// that is the same in every encoding here and goes into JSON as it is.
// Eight bytes at a time: a byte is flagged by a borrow or its high bit, and
// a borrow only comes from a byte that is flagged itself.
bool plain_text(std::string_view text) {
  std::size_t at = 0;
  std::uint64_t flags = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + at, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // Subtracting 0x01 borrows into a byte's high bit when that byte is zero, so the two XOR terms
    // flag a quote or a backslash. Subtracting 0x20 flags bytes below 0x20, and OR-ing in w flags
    // bytes from 0x80.
    flags |= (quote - kOnes) | (backslash - kOnes) | (w - kOnes * 0x20) | w;
  }
  if ((flags & kHigh) != 0) return false;
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return false;
  }
  return true;
}

class ResponseWriter {
 public:
  ResponseWriter(const RecordLayout& layout, std::string_view record, std::string& out)
      : layout_(layout), fields_(layout.fields()), rec_(record.data()), out_(out) {}

  // On a fault, out_ keeps the JSON written so far and status may be unset; the caller should use
  // only the fault.
  std::optional<RecordFault> run(int& status) {
    try {
      out_.clear();
      write_object(0, 0);
      status = 200;
      if (layout_.status_field() != kNoField) status = read_status();
    } catch (const Bad&) {
      return std::move(fault_);
    }
    return std::nullopt;
  }

 private:
  [[noreturn]] void bad(FaultCode code, const Field& f, std::uint64_t offset, std::uint32_t size,
                        const std::string& message) {
    RecordFault r;
    r.code = code;
    std::string subs;
    // The pointer uses zero-based indexes as JSON does, while the field name uses one-based
    // subscripts as COBOL does: a fault in the third element of `items` gives pointer /items/2/...
    // and a name ending in " (3)".
    for (std::size_t k = 0; k < depth_; ++k) {
      r.pointer.push_back('/');
      if (path_[k].index >= 0) {
        r.pointer += std::to_string(path_[k].index);
        subs += (subs.empty() ? "" : ", ") + std::to_string(path_[k].index + 1);
      } else {
        r.pointer += path_[k].name;
      }
    }
    r.field = f.qualified + (subs.empty() ? "" : " (" + subs + ")");
    r.offset = static_cast<std::uint32_t>(offset);
    r.message = message;
    for (std::uint32_t k = 0; k < size; ++k) {
      const auto b = static_cast<unsigned char>(rec_[offset + k]);
      r.bytes_hex.push_back(kHex[b >> 4]);
      r.bytes_hex.push_back(kHex[b & 15]);
    }
    fault_ = std::move(r);
    throw Bad{};
  }

  struct Step {
    std::string_view name;
    std::int64_t index;  // -1 for a member
  };

  // `delta` is how far the enclosing table occurrences shift every offset; the layout's offsets
  // are those of the first occurrences.
  void write_object(std::int32_t gi, std::uint64_t delta) {
    const Field& g = fields_[gi];
    out_.push_back('{');
    bool first = true;
    for (std::int32_t mi : g.members) {
      const Field& m = fields_[mi];
      if (!first) out_ += ", ";
      first = false;
      out_ += m.json_key;
      path_[depth_++] = Step{m.json_name, -1};
      write_member(mi, delta);
      --depth_;
      // A field's conditions follow it as sibling booleans tested on the same bytes; table members
      // get none here.
      if (m.conditions_in_json && m.occurs_max == 0) {
        for (const FieldCondition& c : m.conditions) {
          out_ += ", \"";
          out_ += c.json_name;
          out_ += condition_holds(m, c, rec_ + m.offset + delta) ? "\": true" : "\": false";
        }
      }
    }
    out_.push_back('}');
  }

  std::uint32_t table_count(const Field& table) {
    const Field& count = fields_[table.depending];
    bool negative = false;
    char digits[24];
    if (!load_number(count, rec_ + count.offset, negative, digits))
      bad(FaultCode::kBadNumber, count, count.offset, count.size,
          "not a number of PICTURE " + count.picture);
    std::uint64_t v = 0;
    const int width = number_width(count);
    for (int k = 0; k < width; ++k) {
      // Saturating at 10^10 stops the sum from overflowing on long counts and keeps it above any
      // uint32_t occurs_max, so such a count is still refused.
      if (v > 10000000000ull) v = 10000000000ull;
      v = v * 10 + static_cast<std::uint64_t>(digits[k] - '0');
    }
    if (negative || v < table.occurs_min || v > table.occurs_max)
      bad(FaultCode::kBadCount, count, count.offset, count.size,
          "the count of " + table.name + " must be from " + std::to_string(table.occurs_min) +
              " to " + std::to_string(table.occurs_max));
    return static_cast<std::uint32_t>(v);
  }

  void write_member(std::int32_t fi, std::uint64_t delta) {
    const Field& f = fields_[fi];
    if (f.occurs_max == 0) {
      write_element(fi, delta);
      return;
    }
    // A DEPENDING ON table writes only as many elements as its current count; the bytes of the
    // rest are never read.
    const std::uint32_t n = f.depending != kNoField ? table_count(f) : f.occurs_max;
    out_.push_back('[');
    for (std::uint32_t k = 0; k < n; ++k) {
      if (k > 0) out_ += ", ";
      path_[depth_++] = Step{{}, k};
      write_element(fi, delta + std::uint64_t{k} * f.size);
      --depth_;
    }
    out_.push_back(']');
  }

  void write_element(std::int32_t fi, std::uint64_t delta) {
    const Field& f = fields_[fi];
    const std::uint64_t offset = f.offset + delta;
    const char* bytes = rec_ + offset;
    switch (f.category) {
      case Category::kGroup: write_object(fi, delta); return;
      case Category::kNumeric: {
        if (f.usage == Usage::kFloat || f.usage == Usage::kDouble) {
          double v = 0;
          if (!load_float(f, bytes, v))
            bad(FaultCode::kBadNumber, f, offset, f.size, "not a finite floating-point number");
          append_float(out_, v, f.usage == Usage::kFloat);
          return;
        }
        bool negative = false;
        // Integer usages with a scale from 0 to kMaxIntegerDigits go through load_integer; every
        // other numeric goes through a digit string of number_width digits.
        if (integer_usage(f) && f.scale >= 0 && f.scale <= kMaxIntegerDigits) {
          std::uint64_t magnitude = 0;
          if (!load_integer(f, bytes, negative, magnitude))
            bad(FaultCode::kBadNumber, f, offset, f.size,
                "not a number of PICTURE " + f.picture + usage_text(f));
          append_scaled(out_, negative, magnitude, f.scale);
          return;
        }
        char digits[24 + kMaxDigits];
        if (!load_number(f, bytes, negative, digits))
          bad(FaultCode::kBadNumber, f, offset, f.size,
              "not a number of PICTURE " + f.picture + usage_text(f));
        append_decimal(out_, negative, std::string_view(digits, number_width(f)), f.scale);
        return;
      }
      default: {
        // Trailing spaces are dropped before any check, so padding never reaches the JSON and
        // never causes a text fault.
        const std::string_view raw(bytes, trimmed_size(bytes, f.size));
        std::size_t bad_at = std::string_view::npos;
        // Printable ASCII is the same in every allowed encoding and needs no escaping, so it is
        // copied as it is.
        if (plain_text(raw)) {
          out_.push_back('"');
          out_.append(raw);
          out_.push_back('"');
          return;
        }
        // A well-formed UTF-8 field only needs escaping. An ill-formed one keeps bad_at set and
        // goes straight to the fault below without decode.
        if (layout_.codec().is_utf8()) {
          bad_at = find_invalid_utf8(raw);  // npos when all is well formed
          if (bad_at == std::string_view::npos) {
            append_json_text(out_, raw);
            return;
          }
        }
        // Other encodings are decoded into the thread's buffer; the reported offset counts from
        // the field's start.
        text_.clear();
        if (bad_at != std::string_view::npos || !layout_.codec().decode(raw, text_, bad_at))
          bad(FaultCode::kBadText, f, offset, f.size,
              "byte " + std::to_string(bad_at) + " of the field is no text of " +
                  layout_.codec().name());
        append_json_text(out_, text_);
        return;
      }
    }
  }

  static std::string usage_text(const Field& f) {
    switch (f.usage) {
      case Usage::kBinary: return " BINARY";
      case Usage::kComp5: return " COMP-5";
      case Usage::kPacked: return " COMP-3";
      case Usage::kComp6: return " COMP-6";
      default: return "";
    }
  }

  int read_status() {
    const Field& f = fields_[layout_.status_field()];
    bool negative = false;
    char digits[24 + kMaxDigits];
    if (!load_number(f, rec_ + f.offset, negative, digits))
      bad(FaultCode::kBadNumber, f, f.offset, f.size, "the status field holds no number");
    std::uint64_t v = 0;
    const int width = number_width(f);
    for (int k = 0; k < width; ++k) {
      // Saturating at 100000 keeps large values outside every accepted range without overflow.
      if (v > 100000) v = 100000;
      v = v * 10 + static_cast<std::uint64_t>(digits[k] - '0');
    }
    // Zero gives 200. Otherwise only 2xx, 4xx and 5xx pass, so 404 gives 404, while 301 or any
    // negative value is a fault.
    if (v == 0) return 200;
    if (negative || !((v >= 200 && v <= 299) || (v >= 400 && v <= 599)))
      bad(FaultCode::kBadStatus, f, f.offset, f.size,
          "the status must be 0, 2xx, 4xx or 5xx; it is " + std::string(negative ? "-" : "") +
              std::to_string(v));
    return static_cast<int>(v);
  }

  const RecordLayout& layout_;
  const std::vector<Field>& fields_;
  const char* rec_;
  std::string& out_;
  // Decoded text of single-byte encodings; one buffer per thread, so that
  // calls after the first allocate nothing.
  static thread_local std::string text_;
  std::array<Step, 256> path_;  // [0, depth_) set; left unset beyond, as it is never read there
  std::size_t depth_ = 0;
  RecordFault fault_;
};

thread_local std::string ResponseWriter::text_;

}  // namespace

std::optional<RecordFault> record_to_json(const RecordLayout& layout, std::string_view record,
                                          std::string& json, int& status) {
  // This check keeps every field read inside the record. A short record is reported at its own
  // length: a 90-byte response for a 100-byte layout gives offset 90.
  if (record.size() < layout.size()) {
    RecordFault r;
    r.code = FaultCode::kRecordTooShort;
    r.field = layout.root().qualified;
    r.offset = static_cast<std::uint32_t>(record.size());
    r.message = "the response has " + std::to_string(record.size()) + " bytes; the record " +
                std::to_string(layout.size());
    return r;
  }
  ResponseWriter writer(layout, record, json);
  return writer.run(status);
}

}  // namespace vnl::record
