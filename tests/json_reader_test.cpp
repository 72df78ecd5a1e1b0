#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"

namespace vnl {
namespace {

// `doc` with every big integer replaced by the nearest double.
Json big_integers_as_floats(Json doc) {
  if (json_is_big_integer(doc)) return Json(*json_number_as_double(doc));
  if (doc.is_structured()) {
    for (Json& element : doc) element = big_integers_as_floats(std::move(element));
  }
  return doc;
}

TEST(JsonReader, ParseRejectsWhatIsNotOneUtf8JsonValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xef\xbb\xbf{}", "JSONDecodeError"},  {"{\"a\": \"\xff\"}", "UnicodeDecodeError"},
      {"\xed\xa0\x80", "UnicodeDecodeError"},  // an encoded surrogate
      {"\xc0\xaf", "UnicodeDecodeError"},      // an overlong form
      {"{\"a\": 1", "JSONDecodeError"},       {"", "JSONDecodeError"},
      {"{} {}", "JSONDecodeError"},           {"[1e400]", "JSONDecodeError"},
  };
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

// Our reader against the JSON library's own over a corpus of documents and
// of mutations of them (bytes changed, dropped, doubled, cut short): both
// accept or both reject, and accepted documents are equal, member order
// included, once our integers beyond 64 bits are rounded as the library
// reads them. The library skips a byte-order mark and has no nesting limit;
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
  std::mt19937 random(20261217);
  const std::string alphabet = "{}[]\":,\\ \n-+.eE0123456789tfnulrsa\x01\x7f\xc3\xa9";
  std::vector<std::string> inputs = corpus;
  for (const std::string& doc : corpus) {
    for (int i = 0; i < 400; ++i) {
      std::string m = doc;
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
    ASSERT_EQ(theirs.has_value(), ours.has_value()) << input;
    if (ours) {
      ++accepted;
      const Json rounded = big_integers_as_floats(*ours);
      EXPECT_EQ(*theirs, rounded) << input;
      EXPECT_EQ(json_compact(*theirs), json_compact(rounded)) << input;
    }
  }
  EXPECT_GT(accepted, 100);
}

TEST(JsonReader, RefusesNestingBeyondItsLimitWithoutExhaustingTheStack) {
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

TEST(JsonReader, IntegersKeepTheirExactValueAtAnySize) {
  const Json doc = json_parse(
      "[-0, 9223372036854775807, 9223372036854775808, 18446744073709551615, "
      "18446744073709551616, -9223372036854775808, -9223372036854775809, "
      "-123456789012345678901234567890, 1.5, 1e2]");
  EXPECT_TRUE(doc[0].is_number_integer() && doc[0] == 0);
  EXPECT_TRUE(doc[1].is_number_unsigned());
  EXPECT_TRUE(doc[2].is_number_unsigned());
  EXPECT_TRUE(doc[3].is_number_unsigned());
  EXPECT_EQ(json_big_integer_text(doc[4]), "18446744073709551616");
  EXPECT_TRUE(doc[5].is_number_integer() && !doc[5].is_number_unsigned());
  EXPECT_EQ(json_big_integer_text(doc[6]), "-9223372036854775809");
  EXPECT_EQ(json_big_integer_text(doc[7]), "-123456789012345678901234567890");
  EXPECT_TRUE(doc[8].is_number_float());
  EXPECT_TRUE(doc[9].is_number_float());
  // Equal values read from text compare equal, whatever their size.
  EXPECT_EQ(json_parse("[18446744073709551616]"), json_parse("[18446744073709551616]"));
  EXPECT_NE(json_parse("18446744073709551616"), json_parse("18446744073709551617"));
}

// A member given twice keeps its first place and its later value, in short
// objects (searched member by member) and long ones (hashed), across the
// point where the reader switches: checked against the plain model of a list
// of pairs searched from the start.
TEST(JsonReader, DuplicateMembersKeepTheFirstPlaceAndTheLaterValueAtAnySize) {
  std::mt19937 random(7);
  for (const int members : {1, 2, 7, 8, 9, 15, 16, 17, 33, 100, 5000}) {
    SCOPED_TRACE(members);
    const int names = std::max(1, members * 2 / 3);  // a third of the members repeat a name
    std::string text = "{";
    std::vector<std::pair<std::string, int>> model;
    for (int i = 0; i < members; ++i) {
      std::string name(1, 'm');
      name += std::to_string(random() % names);
      if (i > 0) text += ", ";
      text.append("\"").append(name).append("\": ").append(std::to_string(i));
      auto found = model.begin();
      while (found != model.end() && found->first != name) ++found;
      if (found != model.end()) {
        found->second = i;
      } else {
        model.emplace_back(name, i);
      }
    }
    text += "}";
    Json expected = Json::object();
    for (const auto& [name, value] : model) expected[name] = value;
    const Json read = json_parse(text);
    ASSERT_EQ(read.size(), model.size());
    EXPECT_EQ(json_compact(read), json_compact(expected));
  }
}

}  // namespace
}  // namespace vnl
