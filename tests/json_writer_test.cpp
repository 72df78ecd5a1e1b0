/*
 * Fixes the exact text that json_compact and json_indented write. Each document is built by
 * json_parse from an input string, and its output is compared with a stored expected string.
 * Floats must use the shortest form that reads back to the same double, members keep their
 * insertion order, and integers past 64 bits stay exact. Binary values other than big integers
 * must be refused, and bytes that are not UTF-8 must be written as lone surrogates.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <random>

#include "common/error.h"
#include "common/json_reader.h"

namespace vnl {
namespace {

// Expected texts are what Python's json.dumps(value) and
// json.dumps(value, indent=4) write for the same document.
struct FormCase {
  const char* input;  // JSON text parsed to build the document
  const char* compact;
  // Null when only the compact form is checked for that row.
  const char* indented;
};

// Indented output puts each element on its own line, four spaces deeper per level, with ": " after
// a name. Empty containers stay {} and [] even when indented, as the nested row shows.
const FormCase kForms[] = {
    {"{}", "{}", "{}"},
    {"[]", "[]", "[]"},
    {R"({"a": {}, "b": [], "c": [{}, []]})", R"({"a": {}, "b": [], "c": [{}, []]})",
     "{\n    \"a\": {},\n    \"b\": [],\n    \"c\": [\n        {},\n        []\n    ]\n}"},
    {R"({"s": "quote\" back\\ slash/ \b\f\n\r\t \u0000\u0001\u001f\u007f"})",
     R"({"s": "quote\" back\\ slash/ \b\f\n\r\t \u0000\u0001\u001f\u007f"})",
     "{\n    \"s\": \"quote\\\" back\\\\ slash/ \\b\\f\\n\\r\\t \\u0000\\u0001\\u001f\\u007f\"\n}"},
    {"{\"u\": \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8\"}",
     R"({"u": "\u00e9\u20ac\ud83d\ude00\u2028"})",
     "{\n    \"u\": \"\\u00e9\\u20ac\\ud83d\\ude00\\u2028\"\n}"},
    {"[0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615]",
     "[0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615]",
     "[\n    0,\n    -1,\n    9223372036854775807,\n    -9223372036854775808,\n    "
     "18446744073709551615\n]"},
    {"[0.5, 1e-05, 1e+16, 1.0, 100.0, 0.0001, 1e15, 123456789.123, -0.0, 1.5e300, 5e-324, 0.1, "
     "2.5e-7, 1e22]",
     "[0.5, 1e-05, 1e+16, 1.0, 100.0, 0.0001, 1000000000000000.0, 123456789.123, -0.0, "
     "1.5e+300, 5e-324, 0.1, 2.5e-07, 1e+22]",
     nullptr},
    {"[true, false, null]", "[true, false, null]", "[\n    true,\n    false,\n    null\n]"},
    // Integers beyond 64 bits stay exact; -0 is the integer 0, -0.0 a float.
    {R"({"neg_zero": -0, "two63": 9223372036854775808, "two64": 18446744073709551616, )"
     R"("below_min": -9223372036854775809, "account": 123456789012345678901234567890, )"
     R"("nested": {"a": [1, 18446744073709551615, [-18446744073709551616, )"
     R"({"b": 100000000000000000000000000000000000000000}]]}, "float": 1.2345678901234568e+29, )"
     R"("neg_zero_float": -0.0})",
     R"({"neg_zero": 0, "two63": 9223372036854775808, "two64": 18446744073709551616, )"
     R"("below_min": -9223372036854775809, "account": 123456789012345678901234567890, )"
     R"("nested": {"a": [1, 18446744073709551615, [-18446744073709551616, )"
     R"({"b": 100000000000000000000000000000000000000000}]]}, "float": 1.2345678901234568e+29, )"
     R"("neg_zero_float": -0.0})",
     "{\n    \"neg_zero\": 0,\n    \"two63\": 9223372036854775808,\n    \"two64\": "
     "18446744073709551616,\n    \"below_min\": -9223372036854775809,\n    \"account\": "
     "123456789012345678901234567890,\n    \"nested\": {\n        \"a\": [\n            1,\n   "
     "         18446744073709551615,\n            [\n                -18446744073709551616,\n  "
     "              {\n                    \"b\": "
     "100000000000000000000000000000000000000000\n                }\n            ]\n        "
     "]\n    },\n    \"float\": 1.2345678901234568e+29,\n    \"neg_zero_float\": -0.0\n}"},
    {R"({"z": 1, "a": 2, "m": {"y": [1, {"x": null}]}})",
     R"({"z": 1, "a": 2, "m": {"y": [1, {"x": null}]}})",
     "{\n    \"z\": 1,\n    \"a\": 2,\n    \"m\": {\n        \"y\": [\n            1,\n            "
     "{\n                \"x\": null\n            }\n        ]\n    }\n}"},
};

TEST(JsonWriter, CompactAndIndentedFormsMatchTheReference) {
  for (const FormCase& c : kForms) {
    SCOPED_TRACE(c.input);
    // Parsing first means each row also depends on the reader; SCOPED_TRACE ties a mismatch to its
    // input text.
    const Json doc = json_parse(c.input);
    EXPECT_EQ(json_compact(doc), c.compact);
    if (c.indented != nullptr) {
      EXPECT_EQ(json_indented(doc), c.indented);
    }
  }
}

TEST(JsonWriter, FloatsUseTheShortestRoundTripForm) {
  // Bit patterns of doubles and their reference text.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {17485029721327973432u, "-1.989032661366619e+244"},
      {890727360438182992u, "3.980498358697587e-249"},
      {3960482443532127989u, "6.294675241195386e-44"},
      {4439448776366754703u, "6.387016158513563e-12"},
      {10801332806156616911u, "-3.51527970626667e-203"},
      {4078239883182463692u, "4.6678633181812096e-36"},
      {4846369599423283200u, "1e+16"},
      {4846369599423283199u, "9999999999999998.0"},
      {4547007122018943789u, "0.0001"},
      {4547006384149180840u, "9.999e-05"},
      {4338849366666414990u, "1.23e-18"},
      {4845873199050653696u, "9007199254740992.0"},
      {4599676419421066581u, "0.3333333333333333"},
      {1u, "5e-324"},
      {9218868437227405311u, "1.7976931348623157e+308"},
  };
  for (const auto& [bits, text] : cases) {
    // Reinterpreting the bits names each double exactly; the text must be what the writer
    // produces, and it must parse back to the same double.
    const double d = std::bit_cast<double>(bits);
    EXPECT_EQ(json_compact(Json(d)), text);
    EXPECT_EQ(json_parse(text).get<double>(), d) << text;
  }
}

TEST(JsonWriter, MembersKeepInsertionOrderAndTheLaterDuplicateAtTheFirstPlace) {
  Json doc = Json::object();
  doc["b"] = 1;
  doc["a"] = 2;
  EXPECT_EQ(json_compact(doc), R"({"b": 1, "a": 2})");
  // From the parsed text, x keeps its first place with the later value 3.
  EXPECT_EQ(json_compact(json_parse(R"({"x": 1, "y": 2, "x": 3})")), R"({"x": 3, "y": 2})");
}

TEST(JsonWriter, BinaryValuesOtherThanBigIntegersHaveNoTextForm) {
  // Both the default subtype and subtype 7 must make json_compact throw TypeError, and wrapping
  // each in an array checks that the refusal also reaches nested values.
  for (const Json& binary : {Json::binary({'1', '2'}), Json::binary({'1', '2'}, 7)}) {
    try {
      json_compact(Json::array({binary}));
      ADD_FAILURE() << "written";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "TypeError");
    }
  }
}

TEST(JsonWriter, BytesThatAreNotUtf8AreWrittenAsLoneSurrogates) {
  EXPECT_EQ(json_compact(Json(std::string("a\xff"
                                          "b\xc3"))),
            R"("a\udcffb\udcc3")");
}

}  // namespace
}  // namespace vnl
