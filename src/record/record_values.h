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

// The same for the fields whose stored integer fits 64 bits, the common
// case, without the digits as text: DISPLAY, COMP-3, COMP-6 and BINARY
// items of at most kMaxIntegerDigits digits, and COMP-5 items
// (integer_usage). store_integer writes what store_number writes for the
// digits of `magnitude` (below ten to the field's digits); load_integer
// accepts exactly what load_number accepts and gives its value.
inline constexpr int kMaxIntegerDigits = 18;
inline constexpr std::uint64_t kPowersOfTen[] = {1ULL,
                                                 10ULL,
                                                 100ULL,
                                                 1000ULL,
                                                 10000ULL,
                                                 100000ULL,
                                                 1000000ULL,
                                                 10000000ULL,
                                                 100000000ULL,
                                                 1000000000ULL,
                                                 10000000000ULL,
                                                 100000000000ULL,
                                                 1000000000000ULL,
                                                 10000000000000ULL,
                                                 100000000000000ULL,
                                                 1000000000000000ULL,
                                                 10000000000000000ULL,
                                                 100000000000000000ULL,
                                                 1000000000000000000ULL,
                                                 10000000000000000000ULL};
bool integer_usage(const Field& field);
void store_integer(const Field& field, bool negative, std::uint64_t magnitude, char* out);
bool load_integer(const Field& field, const char* bytes, bool& negative, std::uint64_t& magnitude);

// Appends the JSON number of `magnitude` with `scale` fraction digits, as
// append_decimal does for its digits; 0 <= scale <= kMaxIntegerDigits.
void append_scaled(std::string& out, bool negative, std::uint64_t magnitude, int scale);

// COMP-1 and COMP-2: false for a NaN or an infinity.
bool load_float(const Field& field, const char* bytes, double& value);
// Appends the shortest text that reads back as `value` ("1e+20" style).
void append_float(std::string& out, double value, bool single);

// Whether the field's bytes satisfy one of the condition's values or ranges.
bool condition_holds(const Field& field, const FieldCondition& condition, const char* bytes);

// The byte a DISPLAY digit takes with an overpunched sign.
char overpunch(char digit, bool negative);

}  // namespace vnl::record
