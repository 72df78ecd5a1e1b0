/*
 * Checks how integers of any size are held in a Json value and which helpers treat a value as a
 * number. json_integer picks an unsigned, a signed or a binary-held form from the size of the
 * decimal text, and each form must write, parse and classify alike. The second test maps each kind
 * of value to its double and its integer text, or to none.
 */
#include "common/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace vnl {
namespace {

TEST(JsonValue, IntegersTakeTheirOneFormBySize) {
  struct Case {
    const char* decimal;
    Json::value_t type;
    const char* written;
  };
  // Non-negative values up to the 64-bit unsigned maximum, 0 included, take number_unsigned.
  // Negatives down to -9223372036854775808 take number_integer, and -0 writes as 0. Values beyond
  // either end are held as binary, which json_is_big_integer reports.
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"-0", Json::value_t::number_integer, "0"},
      {"-1", Json::value_t::number_integer, "-1"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Json::value_t::binary, "-9223372036854775809"},
      {"9223372036854775808", Json::value_t::number_unsigned, "9223372036854775808"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Json::value_t::binary, "18446744073709551616"},
      {"123456789012345678901234567890", Json::value_t::binary, "123456789012345678901234567890"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decimal);
    const Json value = json_integer(c.decimal);
    EXPECT_EQ(value.type(), c.type);
    EXPECT_EQ(json_compact(value), c.written);
    EXPECT_EQ(json_integer_text(value), c.written);
    EXPECT_EQ(value, json_parse(c.decimal));
    EXPECT_TRUE(json_is_integer(value));
    EXPECT_TRUE(json_is_number(value));
    EXPECT_EQ(json_kind_name(value), "integer");
    EXPECT_EQ(json_is_big_integer(value), c.type == Json::value_t::binary);
  }
  // Only digits with an optional leading minus and no leading zero are accepted; each other form,
  // spaces included, must throw ValueError.
  for (const char* bad : {"", "-", "01", "-01", "+1", "1.0", "1e3", " 1", "1 ", "--1", "0x10"}) {
    SCOPED_TRACE(bad);
    try {
      json_integer(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError");
    }
  }
}

TEST(JsonValue, OnlyNumbersHaveANumericValue) {
  const std::string beyond_double = "1" + std::string(400, '0');
  struct Case {
    Json value;
    std::optional<double> as_double;
    std::optional<std::string> integer_text;
  };
  // Big integers convert to the nearest double, and to plus or minus HUGE_VAL beyond the double
  // range, while their integer text stays exact.
  const Case cases[] = {
      {json_integer("123456789012345678901234567890"), 1.2345678901234568e+29,
       "123456789012345678901234567890"},
      {json_integer("-18446744073709551616"), -18446744073709551616.0, "-18446744073709551616"},
      {json_integer(beyond_double), HUGE_VAL, beyond_double},
      {json_integer("-" + beyond_double), -HUGE_VAL, "-" + beyond_double},
      {Json(-3), -3.0, "-3"},
      {Json(std::uint64_t{18446744073709551615u}), 18446744073709551615.0, "18446744073709551615"},
      {Json(0.5), 0.5, std::nullopt},
      {Json(true), std::nullopt, std::nullopt},
      {Json("1"), std::nullopt, std::nullopt},
      {Json(nullptr), std::nullopt, std::nullopt},
      {Json::binary({'1', '2'}), std::nullopt, std::nullopt},  // not our subtype
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json_kind_name(c.value));
    EXPECT_EQ(json_number_as_double(c.value), c.as_double);
    EXPECT_EQ(json_integer_text(c.value), c.integer_text);
    EXPECT_EQ(json_is_number(c.value), c.as_double.has_value());
  }
  // A plain binary value is named binary and is not a big integer, so json_is_number also rejects
  // it.
  EXPECT_EQ(json_kind_name(Json::binary({'1', '2'})), "binary");
  EXPECT_FALSE(json_is_big_integer(Json::binary({'1', '2'})));
}

}  // namespace
}  // namespace vnl
