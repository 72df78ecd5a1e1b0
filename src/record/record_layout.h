// The compiled layout of one record: every item of a copybook's 01 item with
// the offset and size cobc 3.1.2 gives it (default dialect, this platform),
// the JSON member it maps to, its default bytes and its checks. Compiled once
// per service and direction, then shared read-only by the converters
// (json_to_record.h, record_to_json.h, record_schema.h); a RecordLayout is
// immutable, so any number of threads may use one at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "record/copybook_reader.h"
#include "record/record_text.h"

namespace vnl::record {

// Which way a record travels: a request is made from JSON, a response read into it.
enum class Direction : std::uint8_t { kRequest, kResponse };

enum class Category : std::uint8_t {
  kGroup,
  kAlphanumeric,        // PIC X..., and groups read as text
  kAlphabetic,          // PIC A...
  kNumeric,             // PIC 9/S/V/P, every numeric usage, COMP-1/COMP-2
  kNumericEdited,       // response only, as text
  kAlphanumericEdited,  // response only, as text
};

// How a DISPLAY numeric item keeps its sign.
enum class SignForm : std::uint8_t {
  kNone,              // unsigned
  kTrailing,          // overpunched on the last digit (the default)
  kLeading,           // overpunched on the first digit
  kTrailingSeparate,  // a "+" or "-" byte after the digits
  kLeadingSeparate,   // a "+" or "-" byte before the digits
};

inline constexpr std::int32_t kNoField = -1;

// A value or range of a level-88 condition in the field's terms: for text
// fields the bytes (padded to the field), for numeric fields the stored
// integer as number_width() digits (record_values.h) with its sign.
struct ConditionRange {
  std::string from;
  std::string thru;  // == from for a single value
  bool from_negative = false;
  bool thru_negative = false;
  Literal literal;   // the first literal, as written (schema enums)
};

struct FieldCondition {
  std::string name;       // the level-88 name
  std::string json_name;  // its member in the response JSON
  std::vector<ConditionRange> ranges;
};

// One item of the record. Fields are kept in source order (parents before
// their subordinates); indexes below refer to RecordLayout::fields().
struct Field {
  std::string name;       // the COBOL name as written (upper case); "" for FILLER
  std::string qualified;  // "NAME OF PARENT OF ... OF RECORD", or "FILLER OF ..."
  std::string json_name;  // the JSON member; "" when the item is not in the JSON
  std::string picture;    // as written, "" for none
  int level = 0;
  int line = 0;           // where the copybook declares it
  Category category = Category::kGroup;
  Usage usage = Usage::kDisplay;
  SignForm sign = SignForm::kNone;
  bool is_signed = false;
  bool justified = false;
  bool blank_when_zero = false;
  bool synchronized = false;
  // Numeric items: digits of the PICTURE (P positions excluded) and the
  // scale, the power of ten the stored integer is divided by (negative for
  // P positions on the left of the point: PIC 99PP has scale -2).
  std::uint8_t digits = 0;
  std::int16_t scale = 0;
  std::uint32_t offset = 0;  // of the first occurrence, from the record's start
  std::uint32_t size = 0;    // of one occurrence, slack bytes of SYNC included
  // Tables: occurs_max > 0; with DEPENDING ON, `depending` is the count field
  // and occurs_min its lowest allowed value.
  std::uint32_t occurs_min = 0;
  std::uint32_t occurs_max = 0;
  std::int32_t depending = kNoField;
  // The table this field is the DEPENDING ON count of, or kNoField.
  std::int32_t counts = kNoField;
  std::int32_t parent = kNoField;
  std::int32_t redefines = kNoField;  // the item it redefines
  std::vector<std::int32_t> children;
  // In the JSON: a named item outside REDEFINES alternatives that were not
  // chosen, and not the status field. Its subordinates are in the JSON only
  // when it is.
  bool in_json = false;
  // The field takes only its level-88 values (a request outside them is a
  // fault; the schema gives them as an enum).
  bool closed = false;
  // Its level-88 conditions; written into the response JSON as booleans
  // (each under its json_name) when the layout says so.
  std::vector<FieldCondition> conditions;
  bool conditions_in_json = false;
  // `"json_name": ` as the JSON writer puts it before the value.
  std::string json_key;
  // json_name holds no quote, backslash or control character, so a JSON
  // key whose raw text equals it is that name.
  bool plain_json_name = false;
  // Groups: the members of its JSON object, in order (subordinates of a
  // FILLER group without OCCURS are members of the enclosing object).
  // Their JSON names are distinct: compile_layout refuses two alike.
  std::vector<std::int32_t> members;
};

// How names, choices and checks are made; the descriptor's `record` member
// fills them (record_options.h).
struct LayoutOptions {
  std::string item;                     // the 01 item to use; "" = the first one
  std::vector<std::string> redefines;   // chosen REDEFINES alternatives by COBOL name
  std::vector<std::string> prefixes;    // stripped from the start of COBOL names
  bool cobol_names = false;             // JSON names exactly as COBOL spells them
  bool lenient = false;                 // request: unknown members are ignored
  std::string status;                   // response: the field holding the HTTP status
  std::vector<std::string> closed;      // fields limited to their level-88 values
  bool conditions = false;              // response: level-88 conditions as booleans
  std::string encoding = "utf-8";       // text fields' encoding
};

// The JSON member name of a COBOL name: the first prefix that starts it is
// removed (when something is left), then, unless `cobol_names`, letters go to
// lower case and hyphens become underscores.
std::string json_member_name(std::string_view cobol_name, const std::vector<std::string>& prefixes,
                             bool cobol_names);

class LayoutCompiler;

class RecordLayout {
 public:
  // fields()[0] is the record itself (the 01 item).
  const std::vector<Field>& fields() const noexcept { return fields_; }
  const Field& root() const noexcept { return fields_.front(); }
  Direction direction() const noexcept { return direction_; }
  // The record's length in bytes, every table at its largest.
  std::size_t size() const noexcept { return initial_.size(); }
  // The record as a request starts: every item its VALUE, or what INITIALIZE
  // gives it (spaces for text, zero for numbers); FILLER its VALUE or spaces.
  const std::string& initial() const noexcept { return initial_; }
  // The response field holding the HTTP status, or kNoField.
  std::int32_t status_field() const noexcept { return status_field_; }
  bool lenient() const noexcept { return lenient_; }
  // The table with DEPENDING ON, or kNoField. A record has at most one: it
  // ends the record and sits in no other table, as cobc requires.
  std::int32_t odo_table() const noexcept { return odo_table_; }
  const TextCodec& codec() const noexcept { return codec_; }
  const std::string& copybook_file() const noexcept { return file_; }

 private:
  friend class LayoutCompiler;
  std::vector<Field> fields_;
  std::string initial_;
  Direction direction_ = Direction::kRequest;
  std::int32_t status_field_ = kNoField;
  std::int32_t odo_table_ = kNoField;
  bool lenient_ = false;
  TextCodec codec_;
  std::string file_;
};

// Lays out the 01 item `options.item` of `copybook` as cobc does. Fails with
// CopybookError naming the file, line and item for what cannot be converted
// (INDEX and POINTER items, edited pictures in a request, a DEPENDING ON or
// REDEFINES that names no earlier item, a count that is not an integer),
// and with "ConfigurationError" for options naming items the record lacks.
RecordLayout compile_layout(const Copybook& copybook, Direction direction,
                            const LayoutOptions& options);

}  // namespace vnl::record
