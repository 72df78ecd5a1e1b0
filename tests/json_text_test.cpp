/*
 * Checks the JSON text layer in both directions. Documents are built with json_parse and written
 * back with json_compact or json_indented, and each result must equal a fixed expected string or
 * read back to the same value. Parse failures are checked by the Error kind they carry and by what
 * their message contains. A second group compares json_parse with the library's own Json::parse
 * over generated inputs, and checks the nesting limit and the wording of a message.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <random>

#include "common/error.h"

namespace vnl {
namespace {

// Expected texts are what Python's json.dumps(value) and
// json.dumps(value, indent=4) write for the same document.
struct FormCase {
  const char* input;  // JSON text parsed to build the document
  const char* compact;
  // A null pointer skips the indented check for that row; only the float row uses it.
  const char* indented;
};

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
    {R"({"z": 1, "a": 2, "m": {"y": [1, {"x": null}]}})",
     R"({"z": 1, "a": 2, "m": {"y": [1, {"x": null}]}})",
     "{\n    \"z\": 1,\n    \"a\": 2,\n    \"m\": {\n        \"y\": [\n            1,\n            "
     "{\n                \"x\": null\n            }\n        ]\n    }\n}"},
};

TEST(JsonText, CompactAndIndentedFormsMatchTheReference) {
  for (const FormCase& c : kForms) {
    SCOPED_TRACE(c.input);
    const Json doc = json_parse(c.input);
    EXPECT_EQ(json_compact(doc), c.compact);
    if (c.indented != nullptr) {
      EXPECT_EQ(json_indented(doc), c.indented);
    }
  }
}

TEST(JsonText, FloatsUseTheShortestRoundTripForm) {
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
    // The pattern is reinterpreted, not converted, so doubles at the edges of the range can be
    // named exactly; the text must both be written from d and parse back to exactly d.
    const double d = std::bit_cast<double>(bits);
    EXPECT_EQ(json_compact(Json(d)), text);
    EXPECT_EQ(json_parse(text).get<double>(), d) << text;
  }
}

TEST(JsonText, MembersKeepInsertionOrderAndTheLaterDuplicateAtTheFirstPlace) {
  Json doc = Json::object();
  doc["b"] = 1;
  doc["a"] = 2;
  EXPECT_EQ(json_compact(doc), R"({"b": 1, "a": 2})");
  // In the parsed object, x keeps the first place with the later value 3, and y stays second.
  EXPECT_EQ(json_compact(json_parse(R"({"x": 1, "y": 2, "x": 3})")), R"({"x": 3, "y": 2})");
}

TEST(JsonText, BytesThatAreNotUtf8AreWrittenAsLoneSurrogates) {
  EXPECT_EQ(json_compact(Json(std::string("a\xff"
                                          "b\xc3"))),
            R"("a\udcffb\udcc3")");
}

TEST(JsonText, ParseRejectsWhatIsNotOneUtf8JsonValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xef\xbb\xbf{}", "JSONDecodeError"},  {"{\"a\": \"\xff\"}", "UnicodeDecodeError"},
      {"\xed\xa0\x80", "UnicodeDecodeError"},  // an encoded surrogate
      {"\xc0\xaf", "UnicodeDecodeError"},      // an overlong form
      {"{\"a\": 1", "JSONDecodeError"},       {"", "JSONDecodeError"},
      {"{} {}", "JSONDecodeError"},           {"[1e400]", "JSONDecodeError"},
  };
  // UTF-8 faults must raise UnicodeDecodeError; a byte-order mark, empty or trailing text, an
  // unclosed object and an out-of-range number must raise JSONDecodeError.
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    try {
      json_parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), kind);
      if (text != "[1e400]") {
        EXPECT_NE(std::string(e.what()).find("at"), std::string::npos) << e.what();
      }
      EXPECT_EQ(std::string(e.what()).find("json.exception"), std::string::npos) << e.what();
    }
  }
}

TEST(JsonText, FindInvalidUtf8GivesTheOffsetOfTheFirstBadByte) {
  EXPECT_EQ(find_invalid_utf8("plain"), std::string_view::npos);
  EXPECT_EQ(find_invalid_utf8("\xf0\x9f\x98\x80 ok"), std::string_view::npos);
  EXPECT_EQ(find_invalid_utf8("ab\xe2\x82"), 2u);        // truncated sequence
  EXPECT_EQ(find_invalid_utf8("\xf4\x90\x80\x80"), 0u);  // beyond U+10FFFF
  // Past, across and at the end of the eight-byte ASCII runs.
  EXPECT_EQ(find_invalid_utf8("0123456789\xff"), 10u);
  // Worked: abcdefg fills offsets 0 to 6, the two-byte sequence 7 and 8, and hijklmnop 9 to 17, so
  // the stray continuation byte is at 18, inside the third eight-byte run.
  EXPECT_EQ(find_invalid_utf8("abcdefg\xc3\xa9hijklmnop\x80"), 18u);
  EXPECT_EQ(find_invalid_utf8("abcdefg\xc3\xa9hijklmnop\xc3\xa9"), std::string_view::npos);
  // abcdefgh is exactly one eight-byte run, so the cut-short sequence right after it is reported
  // at 8.
  EXPECT_EQ(find_invalid_utf8("abcdefgh\xe2\x82"), 8u);
}

}  // namespace
}  // namespace vnl

namespace vnl {
namespace {

// Our reader against the JSON library's own over a corpus of documents and
// of mutations of them (bytes changed, dropped, doubled, cut short): both
// accept or both reject, and accepted documents are equal, member order
// included. The library skips a byte-order mark and has no nesting limit;
// the corpus has neither.
TEST(JsonReader, AgreesWithTheLibraryReaderOnACorpusAndItsMutations) {
  const std::vector<std::string> corpus = {
      R"({"SVC": {"program": "HELLO", "response-size": 65536, "worker-timeout": 0.5, "wait": true,
          "audience": ["urn:x"], "x": null}, "SES": {"ses": {"environ": {"A": "1"}}}, "RES": {}})",
      R"([1, -1, 0, -0, 0.0, -0.0, 1e5, 1E-5, 2.5e+3, 18446744073709551615, 18446744073709551616,
          -9223372036854775808, -9223372036854775809, 1.7976931348623157e308, 5e-324, 1e-400])",
      R"({"s": "a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00", "e": "", "u": "é€😀"})",
      R"({"dup": 1, "other": [true, false, null], "dup": {"nested": [[], {}, [{}]]}})",
      "  \n\t{ \"spaced\" :\r [ 1 , 2 ] }  ",
      R"("just a string")",
      "12345",
      R"({"a": [1, 2, {"b": {"c": [null, "d"]}}]})",
  };
  // A fixed seed makes the 3,200 mutations, 400 for each of the eight documents, the same on every
  // run, so a failing input reproduces.
  std::mt19937 random(20261217);
  const std::string alphabet = "{}[]\":,\\ \n-+.eE0123456789tfnulrsa\x01\x7f\xc3\xa9";
  std::vector<std::string> inputs = corpus;
  for (const std::string& doc : corpus) {
    for (int i = 0; i < 400; ++i) {
      std::string m = doc;
      // at is always inside the string; the resize case with at 0 leaves empty text, which both
      // readers must reject.
      const std::size_t at = random() % m.size();
      switch (random() % 4) {
        case 0:
          m[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          m.erase(at, 1 + random() % 3);
          break;
        case 2:
          m.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        default:
          m.resize(at);
          break;
      }
      inputs.push_back(std::move(m));
    }
  }
  int accepted = 0;
  for (const std::string& input : inputs) {
    std::optional<Json> theirs;
    try {
      theirs = Json::parse(input);
    } catch (const Json::exception&) {
    }
    std::optional<Json> ours;
    try {
      ours = json_parse(input);
    } catch (const Error&) {
    }
    // A library exception or a vnl::Error counts as rejection; if the readers disagree, the test
    // stops and prints the input.
    ASSERT_EQ(theirs.has_value(), ours.has_value()) << input;
    if (ours) {
      ++accepted;
      EXPECT_EQ(*theirs, *ours) << input;
      EXPECT_EQ(json_compact(*theirs), json_compact(*ours)) << input;
    }
  }
  // More than 100 acceptances keep the test from passing merely because both readers reject most
  // mutations.
  EXPECT_GT(accepted, 100);
}

TEST(JsonReader, RefusesNestingBeyondItsLimitWithoutExhaustingTheStack) {
  // 512 levels must parse; 100000 unclosed brackets must fail with a JSONDecodeError about the
  // nesting rather than by overflowing the stack.
  EXPECT_NO_THROW(json_parse(std::string(512, '[') + std::string(512, ']')));
  try {
    json_parse(std::string(100000, '['));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "JSONDecodeError");
    EXPECT_NE(std::string(e.what()).find("nesting too deep"), std::string::npos);
  }
}

TEST(JsonReader, MessagesGivePositionAndReasonButNeverTheText) {
  try {
    json_parse("{\n  \"secret\": \"abc\x01\"}");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "syntax error at line 2, column 17 (offset 18): control character in a string; it "
                 "must be escaped");
  }
}

}  // namespace
}  // namespace vnl
