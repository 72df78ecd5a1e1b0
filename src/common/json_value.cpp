/*
 * Builds and inspects the values of the JSON model. Integers too large for either 64-bit type are
 * carried as their decimal digits in a binary value marked with kBigIntegerSubtype. json_integer
 * is the one place that chooses between int64, uint64 and that binary form. The other functions
 * let readers treat all three forms alike as integers and numbers.
 */
#include "common/json_value.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "common/error.h"

namespace vnl {

namespace {

// Accepts an optional "-" followed by digits with no leading zero. "0", "42", "-7" and "-0" pass;
// "", "-", "007" and "+1" fail.
bool is_canonical_integer(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty() || (text.front() == '0' && text.size() > 1)) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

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
      return json_is_big_integer(value) ? "integer" : "binary";
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
  }
  // Reached only if type() yields a value the switch does not list.
  return "null";
}

Json json_integer(std::string_view decimal) {
  if (!is_canonical_integer(decimal)) {
    throw value_error("not the decimal text of an integer: '" + std::string(decimal) + "'");
  }
  const char* first = decimal.data();
  const char* last = first + decimal.size();
  // from_chars reports an error when the digits do not fit the chosen type, and control then falls
  // through to the big-integer form. For example, "18446744073709551616" (2^64) overflows uint64
  // and is kept as its digits.
  if (decimal.front() == '-') {
    std::int64_t v = 0;
    if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
  } else {
    std::uint64_t v = 0;
    if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
  }
  return Json::binary(Json::binary_t::container_type(decimal.begin(), decimal.end()),
                      kBigIntegerSubtype);
}

bool json_is_big_integer(const Json& value) noexcept {
  if (!value.is_binary()) return false;
  const auto& binary = value.get_binary();
  return binary.has_subtype() && binary.subtype() == kBigIntegerSubtype;
}

std::string_view json_big_integer_text(const Json& value) noexcept {
  if (!json_is_big_integer(value)) return {};
  const auto& digits = value.get_binary();
  // The view points into the value's own storage, so it is valid only while that value lives
  // unchanged.
  return {reinterpret_cast<const char*>(digits.data()), digits.size()};
}

bool json_is_integer(const Json& value) noexcept {
  return value.is_number_integer() || json_is_big_integer(value);
}

bool json_is_number(const Json& value) noexcept {
  return value.is_number() || json_is_big_integer(value);
}

std::optional<std::string> json_integer_text(const Json& value) {
  // Unsigned is tested first because is_number_integer is also true for uint64 values, and an
  // int64 cannot hold one above the int64 range.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (json_is_big_integer(value)) return std::string(json_big_integer_text(value));
  return std::nullopt;
}

std::optional<double> json_number_as_double(const Json& value) noexcept {
  // is_number is false for a big integer, so only the library's own number types reach
  // get<double>.
  if (value.is_number()) return value.get<double>();
  if (!json_is_big_integer(value)) return std::nullopt;
  const std::string_view digits = json_big_integer_text(value);
  double d = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), d).ec != std::errc()) {
    // Beyond the range of double: an integer never underflows.
    d = digits.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  return d;
}

}  // namespace vnl
