// The values of single fields: exact decimals from JSON numbers and numeric
// text, their bytes in every numeric usage and sign form, and back. Shared by
// the layout (VALUE clauses), both converters and the tools. Pure functions;
// any thread.
//
// A number travels as a sign and a string of exactly `field.digits` decimal
// digits, the integer the field stores (its value times ten to the scale);
// no binary floating point is involved except for COMP-1 and COMP-2 fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "record/record_layout.h"

namespace vnl::record {

// The most digits a numeric PICTURE may have.
inline constexpr int kMaxDigits = 38;

enum class NumberFault : std::uint8_t {
  kNone,
  kNotANumber,
  kTooManyDigits,
  kTooManyDecimals,
  kNegativeUnsigned,
};

// Reads the decimal `text` into the stored integer of a field of `digits`
// digits and scale `scale`: `out` gets exactly `digits` digits, `negative` the
// sign (false for zero). `json` takes the JSON number grammar; otherwise the
// lenient numeric text (blanks around, an optional "+" or "-", digits with at
// most one ".", no exponent).
NumberFault scale_decimal(std::string_view text, bool json, int digits, int scale,
                          bool is_signed, bool& negative, char* out);

// Writes the stored integer (`digits` = field.digits digits) into the
// field's bytes at `out` (field.size bytes) in its usage and sign form.
// COMP-1 and COMP-2 fields take `float_value` instead.
void store_number(const Field& field, bool negative, const char* digits, char* out);
void store_float(const Field& field, double float_value, char* out);

// Reads the field's bytes back into a stored integer: false when they are
// not a number of the field's PICTURE and usage (spaces in a DISPLAY field, a
// bad packed nibble, a binary value beyond the digits it may show).
// `digits` receives `number_width(field)` digits.
bool load_number(const Field& field, const char* bytes, bool& negative, char* digits);
// The digits load_number gives: field.digits, or 20 for COMP-5 items,
// which hold any value of their size.
int number_width(const Field& field);

// Appends the JSON number of a stored integer with the given scale, keeping
// `scale` fraction digits ("-12.50"; scale < 0 appends zeros).
void append_decimal(std::string& out, bool negative, std::string_view digits, int scale);

// COMP-1 and COMP-2: false for a NaN or an infinity.
bool load_float(const Field& field, const char* bytes, double& value);
// Appends the shortest text that reads back as `value` ("1e+20" style).
void append_float(std::string& out, double value, bool single);

// Whether the field's bytes satisfy one of the condition's values or ranges.
bool condition_holds(const Field& field, const FieldCondition& condition, const char* bytes);

// The byte a DISPLAY digit takes with an overpunched sign.
char overpunch(char digit, bool negative);

}  // namespace vnl::record
