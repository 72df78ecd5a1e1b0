// The record library's rules as tables of cases: the copybook reader's
// faults, the names and choices of a layout, and the faults of both
// conversions. Byte values and offsets are checked against cobc itself by
// layout_diff.py and values_roundtrip.py; the cases here that look at bytes
// take them from one conversion and read them back with the other.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
#include "record/copybook_reader.h"
#include "record/json_to_record.h"
#include "record/record_layout.h"
#include "record/record_options.h"
#include "record/record_schema.h"
#include "record/record_to_json.h"
#include "record/record_values.h"

namespace vnl::record {
namespace {

// Reads the text as free-format source under the file name "test.cpy" and compiles it. That name
// is why expected messages below contain "test.cpy:3:4" or "test.cpy has no item ZZ". The
// direction defaults to a request; the options default to none.
RecordLayout layout_of(const std::string& text, Direction direction = Direction::kRequest,
                       LayoutOptions options = {}) {
  return compile_layout(read_copybook(text, "test.cpy", SourceFormat::kFree), direction, options);
}

// Shared by many tests: display, packed, binary and separate-sign numbers, level-88 values, VALUE
// clauses, and an OCCURS DEPENDING ON table that ends the record and takes 1 to 3 occurrences
// counted by CR-COUNT. One occurrence is 5 bytes of CR-ORDER-NO plus 8 of CR-AMOUNT (7 digits and
// the separate sign).
constexpr const char* kCustomer = R"(
01 CUSTREQ.
   05 CR-ID PIC 9(6).
   05 CR-NAME PIC X(10).
   05 CR-BALANCE PIC S9(7)V99 COMP-3.
   05 CR-KIND PIC X VALUE "P".
      88 CR-PERSON VALUE "P".
      88 CR-COMPANY VALUE "C".
   05 CR-RATE PIC V999 VALUE .125.
   05 CR-TOTAL PIC S9(4) COMP.
   05 CR-COUNT PIC 99.
   05 CR-ORDERS OCCURS 1 TO 3 DEPENDING ON CR-COUNT.
      10 CR-ORDER-NO PIC 9(5).
      10 CR-AMOUNT PIC S9(5)V99 SIGN LEADING SEPARATE.
)";

// One prefix stripped from JSON member names, so CR-ID becomes "id".
LayoutOptions with_prefix(const char* prefix) {
  LayoutOptions o;
  o.prefixes = {prefix};
  return o;
}

// Closing CR-KIND limits it to its 88 values "P" and "C", so "kind": "X" or kind=Q is a
// not_allowed_value fault; closing an item with no 88 values is a configuration error instead.
LayoutOptions customer_options() {
  LayoutOptions o;
  o.prefixes = {"CR-"};
  o.closed = {"CR-KIND"};
  return o;
}

// ------------------------------------------------------------- the reader

TEST(CopybookReader, FaultsNameLineColumnAndWhatWasExpected) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"01 A.\n   05 B PIC X(3)\n   05 C PIC X.\n", "test.cpy:3:4: expected a clause"},
      {"01 A.\n   05 B PIC X(3) VALUE.\n", "test.cpy:2:23: expected a literal, found '.'"},
      {"01 A.\n   66 B RENAMES C.\n", "test.cpy:2:4: level 66 (RENAMES) is not supported"},
      {"01 A.\n   05 B OCCURS 3 TO 2 DEPENDING ON C.\n", "the largest must be above the smallest"},
      {"01 A.\n   05 B PIC X VALUE 'abc.\n", "literal not closed"},
      {"01 A.\n   05 B USAGE FOO.\n", "unsupported or unknown usage 'FOO'"},
      {"01 A.\n   05 B PIC X.\n      10 C PIC X.\n", "'B' has a PICTURE"},
      {"01 A.\n   05 B OCCURS 2 TO 4.\n", "OCCURS ... TO needs DEPENDING ON"},
      {"", "no data description entries"},
      {"01 A.\n   05 B PIC X.\n   88 C.\n", "expected VALUE after the condition name C"},
  };
  // Only CopybookError is caught, so any other exception escapes and fails the test; a text that
  // reads without error is reported with ADD_FAILURE.
  for (const Case& c : cases) {
    try {
      read_copybook(c.text, "test.cpy", SourceFormat::kFree);
      ADD_FAILURE() << "read: " << c.text;
    } catch (const CopybookError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what() << "\nexpected: " << c.message;
    }
  }
}

// The read passes no SourceFormat, and the test expects fixed-column reading: the sequence area, a
// '*' comment line, a '-' continuation line, and the text from column 73 on dropped.
TEST(CopybookReader, ReadsFixedFormatWithSequenceNumbersCommentsAndContinuations) {
  // Columns 1-6 sequence numbers, 7 the indicator, 73 on ignored.
  auto line = [](std::string text) {
    // Padding to 72 columns puts "IGNORED" exactly at column 73, where the reader must stop.
    text.resize(72, ' ');
    return text + "IGNORED\n";
  };
  const std::string text = line("000100 01  REC.") + line("000200* a comment line") +
                           line("000300     05  NAME     PIC X(20) VALUE 'ABCDEFGHIJ") +
                           line("000400-    'KLM'.") +
                           line("000500     05  AMOUNT   PIC S9(5)V99 COMP-3.");
  Copybook book = read_copybook(text, "fixed.cpy");
  // The comment line adds no item, so REC is the only top-level item and has just NAME and AMOUNT.
  ASSERT_EQ(book.items.size(), 1u);
  const CopybookItem& rec = book.items[0];
  ASSERT_EQ(rec.children.size(), 2u);
  EXPECT_EQ(rec.children[0].name, "NAME");
  ASSERT_TRUE(rec.children[0].value);
  // The literal runs to column 72 before it continues.
  const std::size_t first_line = std::string("000300     05  NAME     PIC X(20) VALUE 'ABCDEFGHIJ").size();
  EXPECT_EQ(rec.children[0].value->text, "ABCDEFGHIJ" + std::string(72 - first_line, ' ') + "KLM");
  EXPECT_EQ(rec.children[1].usage, Usage::kPacked);
  EXPECT_EQ(rec.children[1].line, 5);
}

TEST(CopybookReader, ItemsWithoutA01BecomeARecordNamedAfterTheFile) {
  // The record name comes from the file's base name, without directory or extension and in upper
  // case: "dir/cust-req.cpy" gives CUST-REQ.
  Copybook book = read_copybook("05 A PIC X.\n05 B PIC 9.\n", "dir/cust-req.cpy", SourceFormat::kFree);
  ASSERT_EQ(book.items.size(), 1u);
  EXPECT_EQ(book.items[0].name, "CUST-REQ");
  EXPECT_EQ(book.items[0].children.size(), 2u);
}

// ------------------------------------------------------------- the layout

TEST(RecordLayout, NamesFollowTheRulesAndOptions) {
  // Any listed prefix that matches is stripped, in any order. Hyphens become underscores in lower
  // case unless cobol_names keeps the COBOL spelling, which still loses the prefix. A prefix that
  // would leave nothing is kept, so "CR-" gives "cr_".
  struct Case {
    const char* cobol;
    std::vector<std::string> prefixes;
    bool cobol_names;
    const char* json;
  } cases[] = {
      {"CR-CUST-ID", {"CR-"}, false, "cust_id"},
      {"CR-CUST-ID", {}, false, "cr_cust_id"},
      {"CR-CUST-ID", {"XX-", "CR-"}, false, "cust_id"},
      {"CR-CUST-ID", {"CR-"}, true, "CUST-ID"},
      {"CR-", {"CR-"}, false, "cr_"},  // nothing would be left
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_member_name(c.cobol, c.prefixes, c.cobol_names), c.json) << c.cobol;
}

TEST(RecordLayout, RefusesWhatCannotBeConverted) {
  // Copybooks that read cleanly but that compile_layout refuses. Edited pictures are refused only
  // for requests. An ODO count must come before its table and be an integer item, and the table
  // must end the record. A REDEFINES may not be larger than its item and must follow it directly.
  // COMP takes at most 18 digits, and no number takes more than 38. B-C and B_C both give the
  // member name b_c, so they clash.
  struct Case {
    const char* text;
    Direction direction;
    const char* message;
  } cases[] = {
      {"01 A.\n 05 P USAGE POINTER.\n", Direction::kRequest, "hold addresses"},
      {"01 A.\n 05 P USAGE INDEX.\n", Direction::kRequest, "hold addresses"},
      {"01 A.\n 05 E PIC ZZ9.99.\n", Direction::kRequest, "edited items are for responses"},
      {"01 A.\n 05 T PIC X OCCURS 1 TO 3 DEPENDING ON N.\n", Direction::kRequest,
       "no such item before the table"},
      {"01 A.\n 05 N PIC 9.\n 05 T PIC X OCCURS 1 TO 3 DEPENDING ON N.\n 05 Z PIC X.\n",
       Direction::kRequest, "must end the record, but Z follows it"},
      {"01 A.\n 05 N PIC X.\n 05 T PIC X OCCURS 1 TO 3 DEPENDING ON N.\n", Direction::kRequest,
       "the count must be an integer item"},
      {"01 A.\n 05 B PIC X(2).\n 05 C REDEFINES B PIC X(3).\n", Direction::kRequest,
       "larger than B"},
      {"01 A.\n 05 B PIC X(2).\n 05 X PIC X.\n 05 C REDEFINES B PIC X.\n", Direction::kRequest,
       "the item right before it"},
      {"01 A.\n 05 B PIC 9(19) COMP.\n", Direction::kRequest, "at most 18 digits"},
      {"01 A.\n 05 B PIC 9(39).\n", Direction::kRequest, "more than 38 digits"},
      {"01 A.\n 05 B-C PIC X.\n 05 B_C PIC X.\n", Direction::kRequest, "also the name of B-C"},
  };
  for (const Case& c : cases) {
    try {
      layout_of(c.text, c.direction);
      ADD_FAILURE() << "compiled: " << c.text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what() << "\nexpected: " << c.message;
    }
  }
}

TEST(RecordLayout, OptionsNamingMissingItemsAreConfigurationErrors) {
  // Each case breaks one option against the one-field record A. "item" must name an 01 item, and
  // the message lists the one there. "redefines" must name an item that exists and that is
  // redefined or redefines. "closed" needs level-88 values. All four must be of kind
  // ConfigurationError.
  struct Case {
    LayoutOptions options;
    const char* message;
  };
  // The cases are filled by index because each one sets a different member of LayoutOptions.
  std::vector<Case> cases(4);
  cases[0].options.item = "NOPE";
  cases[0].message = "has no 01 item NOPE (it has A)";
  cases[1].options.redefines = {"ZZ"};
  cases[1].message = "redefines: test.cpy has no item ZZ";
  cases[2].options.redefines = {"B"};
  cases[2].message = "B is neither redefined nor redefines";
  cases[3].options.closed = {"B"};
  cases[3].message = "B has no level-88 values";
  for (const Case& c : cases) {
    try {
      layout_of("01 A.\n 05 B PIC X.\n", Direction::kRequest, c.options);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ConfigurationError");
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// ------------------------------------------------------------- JSON to record

struct Fault {
  // An expected fault: the code's name, the JSON Pointer of the member, and the COBOL name
  // qualified with OF, with a 1-based subscript in parentheses inside a table.
  const char* code;
  const char* pointer;
  const char* field;
};

// Expects the conversion to fail and returns its faults; the partial record is discarded.
std::vector<RecordFault> faults_of(const RecordLayout& layout, const std::string& json) {
  std::string record;
  std::vector<RecordFault> faults;
  EXPECT_FALSE(json_to_record(layout, json, record, faults)) << json;
  return faults;
}

TEST(JsonToRecord, ListsEveryFaultWithPointerCobolNameOffsetAndCode) {
  // Cases are in request order, and so are faults. Limits come from the pictures: CR-ID 9(6)
  // refuses 7 digits, CR-RATE V999 has no integer digit so 1 is too many, and S9(7)V99 refuses 8
  // integer digits or a third decimal. Pointers escape '~' as ~0 and '/' as ~1. Members are
  // checked in the order they arrive: a count before the array makes the array too long at index
  // count, while an array before the count puts the fault on the count. Syntax faults have an
  // empty pointer and field.
  const RecordLayout layout = layout_of(kCustomer, Direction::kRequest, customer_options());
  struct Case {
    std::string json;
    std::vector<Fault> faults;
  } cases[] = {
      {R"({"id": 1234567})", {{"too_many_digits", "/id", "CR-ID OF CUSTREQ"}}},
      {R"({"id": -1})", {{"negative_unsigned", "/id", "CR-ID OF CUSTREQ"}}},
      {R"({"id": 1.5})", {{"too_many_decimals", "/id", "CR-ID OF CUSTREQ"}}},
      {R"({"id": "12x"})", {{"not_a_number", "/id", "CR-ID OF CUSTREQ"}}},
      {R"({"id": true})", {{"wrong_type", "/id", "CR-ID OF CUSTREQ"}}},
      {R"({"name": "abcdefghijk"})", {{"text_too_long", "/name", "CR-NAME OF CUSTREQ"}}},
      {R"({"name": 5})", {{"wrong_type", "/name", "CR-NAME OF CUSTREQ"}}},
      {R"({"balance": 12345678})", {{"too_many_digits", "/balance", "CR-BALANCE OF CUSTREQ"}}},
      {R"({"balance": 0.001})", {{"too_many_decimals", "/balance", "CR-BALANCE OF CUSTREQ"}}},
      {R"({"kind": "X"})", {{"not_allowed_value", "/kind", "CR-KIND OF CUSTREQ"}}},
      {R"({"rate": 1})", {{"too_many_digits", "/rate", "CR-RATE OF CUSTREQ"}}},
      {R"({"nope": 1, "a~b/c": 2})",
       {{"unknown_member", "/nope", "CUSTREQ"}, {"unknown_member", "/a~0b~1c", "CUSTREQ"}}},
      {R"({"orders": [{}, {}, {}, {}]})", {{"array_too_long", "/orders/3", "CR-ORDERS OF CUSTREQ (4)"}}},
      {R"({"count": 4})", {{"count_out_of_range", "/count", "CR-COUNT OF CUSTREQ"}}},
      {R"({"count": 1, "orders": [{}, {}]})",
       {{"array_too_long", "/orders/1", "CR-ORDERS OF CUSTREQ (2)"}}},
      {R"({"orders": [{}, {}], "count": 1})",
       {{"count_out_of_range", "/count", "CR-COUNT OF CUSTREQ"}}},
      {R"({"orders": []})", {{"count_out_of_range", "/orders", "CR-ORDERS OF CUSTREQ"}}},
      {R"({"orders": [{"amount": 123456}, {"order_no": -1}]})",
       {{"too_many_digits", "/orders/0/amount", "CR-AMOUNT OF CR-ORDERS OF CUSTREQ (1)"},
        {"negative_unsigned", "/orders/1/order_no", "CR-ORDER-NO OF CR-ORDERS OF CUSTREQ (2)"}}},
      {R"({"orders": {}})", {{"wrong_type", "/orders", "CR-ORDERS OF CUSTREQ"}}},
      {R"({"id": 1, "name": "x" )", {{"not_json", "", ""}}},
      {R"([1])", {{"not_json", "", ""}}},
      {R"({"id": 1} x)", {{"not_json", "", ""}}},
      {"", {{"not_json", "", ""}}},
  };
  for (const Case& c : cases) {
    std::vector<RecordFault> got = faults_of(layout, c.json);
    // A mismatch in the number of faults prints the first fault's text for diagnosis.
    ASSERT_EQ(got.size(), c.faults.size()) << c.json << "\nfirst: " << (got.empty() ? "" : fault_text(got[0]));
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(fault_code_name(got[k].code), c.faults[k].code) << c.json;
      EXPECT_EQ(got[k].pointer, c.faults[k].pointer) << c.json;
      EXPECT_EQ(got[k].field, c.faults[k].field) << c.json;
    }
  }
}

TEST(JsonToRecord, FaultOffsetsAreTheOccurrencesBytes) {
  // The fault's offset is where the bad field lies in the record, not in the JSON.
  const RecordLayout layout = layout_of(kCustomer, Direction::kRequest, customer_options());
  const Field& orders = layout.fields()[layout.odo_table()];
  std::vector<RecordFault> got = faults_of(layout, R"({"orders": [{}, {"amount": 1e9}]})");
  ASSERT_EQ(got.size(), 1u);
  // CR-AMOUNT follows the 5 bytes of CR-ORDER-NO in the second occurrence.
  EXPECT_EQ(got[0].offset, orders.offset + orders.size + 5);
}

TEST(JsonToRecord, StopsListingAfterTheLimit) {
  // The JSON repeats the unknown member "x" kMaxFaults + 5 times. Every repeat is a fault, but the
  // list stops at kMaxFaults, followed by one too_many_faults entry.
  const RecordLayout layout = layout_of("01 A.\n 05 B PIC 9.\n");
  std::string json = "{";
  for (std::size_t k = 0; k < kMaxFaults + 5; ++k) json += (k ? ", " : "") + std::string("\"x\": 1");
  json += "}";
  std::vector<RecordFault> got = faults_of(layout, json);
  ASSERT_EQ(got.size(), kMaxFaults + 1);
  EXPECT_EQ(got.back().code, FaultCode::kTooManyFaults);
}

TEST(JsonToRecord, LenientIgnoresUnknownMembersButChecksTheirSyntax) {
  // Lenient skips unknown members however deep they go, yet the whole body must still be valid
  // JSON, so the second call fails.
  LayoutOptions options;
  options.lenient = true;
  const RecordLayout layout = layout_of("01 A.\n 05 B PIC 9.\n", Direction::kRequest, options);
  std::string record;
  std::vector<RecordFault> faults;
  EXPECT_TRUE(json_to_record(layout, R"({"zz": {"deep": [1, "x", null]}, "b": 7})", record, faults));
  // PIC 9 is one byte, so the record is just the digit.
  EXPECT_EQ(record, "7");
  EXPECT_FALSE(json_to_record(layout, R"({"zz": [1, }, "b": 7})", record, faults));
}

// A request made from JSON and read back as a response of the same layout
// gives the values back, exactly; missing members keep VALUE or the
// INITIALIZE default, and the array sets its count.
TEST(JsonToRecord, ValuesComeBackExactlyThroughTheRecord) {
  // Covers justified text, long display and packed decimals, binary, native and COMP-6 numbers, P
  // scaling, separate sign, BLANK WHEN ZERO, floating point, a VALUE default and a table of 0 to 3
  // occurrences.
  const char* copybook = R"(
01 R.
   05 R-TEXT PIC X(8).
   05 R-RIGHT PIC X(4) JUSTIFIED RIGHT.
   05 R-DEC PIC S9(13)V9(5).
   05 R-BIG PIC S9(31)V9(7) COMP-3.
   05 R-BIN PIC S9(18) COMP.
   05 R-NAT PIC 9(9)V99 COMP-5.
   05 R-C6 PIC 9(5)V9 COMP-6.
   05 R-P PIC 99PPP.
   05 R-Q PIC SVPP99.
   05 R-LS PIC S9(3) SIGN LEADING SEPARATE.
   05 R-BZ PIC 9(3) BLANK WHEN ZERO.
   05 R-F COMP-2.
   05 R-DEF PIC S9(3) VALUE -12.
   05 R-N PIC 9 COMP.
   05 R-T PIC X(2) OCCURS 0 TO 3 DEPENDING ON R-N.
)";
  // The output shows the response rules. Text loses trailing spaces, while JUSTIFIED RIGHT keeps
  // its leading ones ("  ab"). A decimal prints every place of its scale (12.50000, 0.00). A
  // number given as text comes back as a number. The count n follows the array's length. A member
  // that is absent or null keeps the VALUE (-12) or becomes empty text or zero. The status is 200
  // since no status field is set.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"text": "héllo", "right": "ab", "dec": -1234567890123.12345, "big": "-1234567890123456789012345678901.1234567", "bin": -999999999999999999, "nat": 123456789.01, "c6": 12345.6, "p": 12000, "q": 0.0012, "ls": -5, "bz": 0, "f": 0.1, "t": ["a", "bb"]})",
       R"({"text": "héllo", "right": "  ab", "dec": -1234567890123.12345, "big": -1234567890123456789012345678901.1234567, "bin": -999999999999999999, "nat": 123456789.01, "c6": 12345.6, "p": 12000, "q": 0.0012, "ls": -5, "bz": 0, "f": 0.1, "def": -12, "n": 2, "t": ["a", "bb"]})"},
      {R"({"dec": "  +12.5 ", "bin": 1E3, "big": 5e-7, "def": null})",
       R"({"text": "", "right": "", "dec": 12.50000, "big": 0.0000005, "bin": 1000, "nat": 0.00, "c6": 0.0, "p": 0, "q": 0.0000, "ls": 0, "bz": 0, "f": 0, "def": -12, "n": 0, "t": []})"},
  };
  LayoutOptions options;
  options.prefixes = {"R-"};
  const RecordLayout request = layout_of(copybook, Direction::kRequest, options);
  const RecordLayout response = layout_of(copybook, Direction::kResponse, options);
  for (const Case& c : cases) {
    std::string record;
    std::vector<RecordFault> faults;
    ASSERT_TRUE(json_to_record(request, c.in, record, faults))
        << c.in << "\n" << (faults.empty() ? "" : fault_text(faults[0]));
    std::string json;
    int status = 0;
    auto fault = record_to_json(response, record, json, status);
    ASSERT_FALSE(fault) << fault_text(*fault);
    EXPECT_EQ(json, c.out);
    EXPECT_EQ(status, 200);
  }
}

// ------------------------------------------------------------- field values

// Every integer usage and sign form at several sizes and scales: the
// converters' 64-bit paths (store_integer, load_integer, append_scaled)
// must give what the digit-string paths give, for values and for bytes that
// hold no value.
RecordLayout integer_fields() {
  // Each form is appended after the picture. A leading "S" is moved in front of the picture
  // instead, for example "S9(3)V9(2) COMP-3".
  const char* forms[] = {"",
                         "S",
                         "S SIGN LEADING",
                         "S SIGN TRAILING SEPARATE",
                         "S SIGN LEADING SEPARATE",
                         " BLANK WHEN ZERO",
                         " COMP",
                         "S COMP",
                         " COMP-5",
                         "S COMP-5",
                         " COMP-3",
                         "S COMP-3",
                         " COMP-6"};
  std::string text = "01 R.\n";
  int n = 0;
  for (const char* form : forms) {
    const std::string_view f(form);
    const bool sign = f.starts_with("S");
    for (int digits : {1, 2, 4, 5, 9, 10, 17, 18}) {
      for (int scale : {0, 2, digits}) {
        // For 1 and 2 digits only scale 0 survives; each larger size gets scales 0, 2 and
        // all-decimal. That is 20 fields per form, 260 in all, named F0 upward.
        if (scale > digits || (scale == digits && digits <= 2)) continue;
        std::string picture = sign ? "S" : "";
        if (digits > scale) picture.append("9(").append(std::to_string(digits - scale)).append(")");
        if (scale > 0) picture.append("V9(").append(std::to_string(scale)).append(")");
        text += "   05 F";
        text += std::to_string(n++);
        text += " PIC ";
        text += picture;
        text += f.substr(sign ? 1 : 0);
        text += ".\n";
      }
    }
  }
  return layout_of(text, Direction::kResponse);
}

// Reads the first width characters as decimal digits; for the 18 digits used here the value stays
// below 10^18, well inside 64 bits.
std::uint64_t digits_magnitude(const char* digits, int width) {
  std::uint64_t v = 0;
  for (int k = 0; k < width; ++k) v = v * 10 + static_cast<std::uint64_t>(digits[k] - '0');
  return v;
}

TEST(RecordValues, IntegerPathsAgreeWithTheDigitPaths) {
  const RecordLayout layout = integer_fields();
  // A fixed seed makes every run test the same values.
  std::mt19937_64 random(20261218);
  int fields = 0;
  for (const Field& f : layout.fields()) {
    // The group R is skipped; every numeric field must take the integer paths.
    if (f.category != Category::kNumeric) continue;
    ASSERT_TRUE(integer_usage(f)) << f.name;
    ++fields;
    std::uint64_t limit = 1;
    for (int k = 0; k < f.digits; ++k) limit *= 10;
    for (int round = 0; round < 300; ++round) {
      // A value: small, at the limits, or any.
      std::uint64_t magnitude = round < 3 ? static_cast<std::uint64_t>(round) * (limit - 1) / 2
                                          : random() % (round % 3 == 0 ? std::min<std::uint64_t>(limit, 100) : limit);
      // Zero is never made negative, so no negative-zero form is stored.
      const bool negative = f.is_signed && magnitude != 0 && random() % 2 == 0;
      char digits[kMaxDigits];
      std::uint64_t v = magnitude;
      for (int k = f.digits - 1; k >= 0; --k, v /= 10) digits[k] = static_cast<char>('0' + v % 10);
      // The buffers start with different bytes, so a byte written by only one store path shows up
      // as a mismatch.
      std::string by_digits(f.size, '\0'), by_integer(f.size, '\1');
      store_number(f, negative, digits, by_digits.data());
      store_integer(f, negative, magnitude, by_integer.data());
      ASSERT_EQ(by_integer, by_digits) << f.name << " PIC " << f.picture << " " << magnitude;

      // The bytes of that value, or of it damaged, read both ways.
      std::string bytes = by_digits;
      // Odd rounds overwrite one random byte, and rounds 1, 8, 15 and so on make the field all
      // spaces, so both readers must refuse or accept the same bytes.
      if (round % 2 == 1) bytes[random() % f.size] = static_cast<char>(random() % 256);
      if (round % 7 == 1) bytes.assign(f.size, ' ');
      bool digits_negative = false, integer_negative = false;
      char loaded[24 + kMaxDigits];
      std::uint64_t loaded_magnitude = 0;
      const bool by_digits_ok = load_number(f, bytes.data(), digits_negative, loaded);
      const bool by_integer_ok = load_integer(f, bytes.data(), integer_negative, loaded_magnitude);
      ASSERT_EQ(by_integer_ok, by_digits_ok) << f.name << " PIC " << f.picture;
      // Bytes both paths refuse hold no value, so there is nothing more to compare.
      if (!by_digits_ok) continue;
      // number_width is how many digit characters load_number wrote into loaded.
      const int width = number_width(f);
      ASSERT_EQ(integer_negative, digits_negative) << f.name;
      ASSERT_EQ(loaded_magnitude, digits_magnitude(loaded, width)) << f.name;
      std::string text_by_digits, text_by_integer;
      append_decimal(text_by_digits, digits_negative, std::string_view(loaded, width), f.scale);
      append_scaled(text_by_integer, integer_negative, loaded_magnitude, f.scale);
      ASSERT_EQ(text_by_integer, text_by_digits) << f.name;
    }
  }
  // Guards the generator: fewer fields would mean most cases were skipped.
  EXPECT_GT(fields, 200);
}

// A JSON number takes a faster path than numeric text: both must give the
// same bytes, or the same fault.
TEST(JsonToRecord, NumbersGiveWhatTheSameNumericTextGives) {
  // Every field here is numeric, each with its own usage and sign form.
  const RecordLayout layout = layout_of(R"(
01 R.
   05 R-U PIC 9(5)V99.
   05 R-S PIC S9(3)V9 COMP-3.
   05 R-B PIC S9(4) COMP.
   05 R-N PIC 9(18) COMP-5.
   05 R-C PIC 99V9 COMP-6.
   05 R-L PIC S9(9) SIGN LEADING SEPARATE.
   05 R-Z PIC 9(3) BLANK WHEN ZERO.
)", Direction::kRequest, with_prefix("R-"));
  // Values that fit, values with extra trailing zeros or decimals, values above each field's limit
  // and values past 64 bits.
  const char* numbers[] = {"0", "-0", "0.0", "-0.000", "7", "-7", "12.5", "12.50", "12.500000",
                           "12.51", "12.515", "99999.99", "100000", "-12.3", "999.9", "-999.9",
                           "1000", "9999", "-9999", "10000", "999999999999999999",
                           "1000000000000000000", "12345678901234567890123", "99.9", "99.95",
                           "0.05", "-0.05"};
  // Forms with a leading zero, a bare point or sign, or a misplaced sign or exponent. Unquoted,
  // the JSON reader may refuse them itself, so either not_a_number or not_json is accepted.
  const char* malformed[] = {"00", "01", "-01", "1.", "1.e3", "-", "1-2", "1.2.3", "1+", "1.5e",
                             "--1"};
  for (const Field& f : layout.fields()) {
    if (f.category != Category::kNumeric) continue;
    for (const char* n : malformed) {
      const std::string body = "{\"" + f.json_name + "\": " + n + "}";
      std::string record;
      std::vector<RecordFault> faults;
      ASSERT_FALSE(json_to_record(layout, body, record, faults)) << body;
      EXPECT_TRUE(faults[0].code == FaultCode::kNotANumber || faults[0].code == FaultCode::kNotJson)
          << body << ": " << fault_text(faults[0]);
    }
    for (const char* n : numbers) {
      const std::string as_number = "{\"" + f.json_name + "\": " + n + "}";
      const std::string as_text = "{\"" + f.json_name + "\": \"" + n + "\"}";
      std::string number_record, text_record;
      std::vector<RecordFault> number_faults, text_faults;
      const bool number_ok = json_to_record(layout, as_number, number_record, number_faults);
      const bool text_ok = json_to_record(layout, as_text, text_record, text_faults);
      // The same digits as a number and as text must both succeed with identical bytes, or both
      // fail with one fault of the same code.
      ASSERT_EQ(number_ok, text_ok) << as_number;
      if (number_ok) {
        EXPECT_EQ(number_record, text_record) << as_number;
      } else {
        ASSERT_EQ(number_faults.size(), 1u) << as_number;
        EXPECT_EQ(number_faults[0].code, text_faults[0].code) << as_number;
      }
    }
  }
}

TEST(QueryToRecord, FillsTopLevelFieldsWithTheSameChecks) {
  // The query fills top-level fields: '+' becomes a space and %C3%B8 decodes to a two-byte UTF-8
  // character.
  const RecordLayout layout = layout_of(kCustomer, Direction::kRequest, customer_options());
  std::string record;
  std::vector<RecordFault> faults;
  ASSERT_TRUE(query_to_record(layout, "id=42&name=Ada+L%C3%B8v&balance=-1.5&count=1", record, faults))
      << fault_text(faults[0]);
  // The response layout sets no closed item; the 49 bytes cover only id, name and balance,
  // counting the decoded character as two bytes and printing -1.5 at scale 2 as -1.50.
  const RecordLayout response = layout_of(kCustomer, Direction::kResponse, with_prefix("CR-"));
  std::string json;
  int status = 0;
  ASSERT_FALSE(record_to_json(response, record, json, status));
  EXPECT_EQ(json.substr(0, 49), R"({"id": 42, "name": "Ada Løv", "balance": -1.50, )");
  // Cleared so the four faults counted are this call's alone.
  faults.clear();
  // Faults follow the order of the pairs. A table cannot come from a query, so orders=1 is
  // wrong_type; zz is unknown; Q is not a value of the closed CR-KIND.
  EXPECT_FALSE(query_to_record(layout, "id=x&orders=1&zz=2&kind=Q", record, faults));
  ASSERT_EQ(faults.size(), 4u);
  EXPECT_EQ(faults[0].code, FaultCode::kNotANumber);
  EXPECT_EQ(faults[0].pointer, "/id");
  EXPECT_EQ(faults[1].code, FaultCode::kWrongType);
  EXPECT_EQ(faults[2].code, FaultCode::kUnknownMember);
  EXPECT_EQ(faults[3].code, FaultCode::kNotAllowedValue);
}

TEST(JsonToRecord, EncodesTextInTheServiceEncoding) {
  LayoutOptions options;
  // Text goes into the record in the named encoding, padded with spaces to the field's size.
  options.encoding = "cp1252";
  const RecordLayout layout = layout_of("01 A.\n 05 B PIC X(3).\n", Direction::kRequest, options);
  std::string record;
  std::vector<RecordFault> faults;
  ASSERT_TRUE(json_to_record(layout, R"({"b": "€é"})", record, faults));
  // In cp1252 '€' is 0x80 and 'é' is 0xe9, one byte each, so two characters and a space fill X(3).
  EXPECT_EQ(record, "\x80\xe9 ");
  EXPECT_FALSE(json_to_record(layout, R"({"b": "Ω"})", record, faults));
  // at(0) throws instead of reading past the end if no fault was listed.
  EXPECT_EQ(faults.at(0).code, FaultCode::kNotEncodable);
  faults.clear();
  // UTF-8: a PIC X(3) is three bytes, so two two-byte characters are too long.
  const RecordLayout utf8 = layout_of("01 A.\n 05 B PIC X(3).\n");
  EXPECT_FALSE(json_to_record(utf8, R"({"b": "éé"})", record, faults));
  EXPECT_EQ(faults.at(0).code, FaultCode::kTextTooLong);
}

// ------------------------------------------------------------- record to JSON

TEST(RecordToJson, FieldsThatHoldNoValueOfTheirPictureAreFaultsWithTheirBytes) {
  // With S-STATUS as the status field and ASCII text, the good record is 13 bytes: 404, 012,
  // packed 01 2c, "ab", the count 1, one occurrence "x" and an unused occurrence.
  const char* copybook = R"(
01 S.
   05 S-STATUS PIC 999.
   05 S-NUM PIC S9(3).
   05 S-PACK PIC S9(3) COMP-3.
   05 S-TEXT PIC X(2).
   05 S-N PIC 9.
   05 S-T PIC X OCCURS 0 TO 2 DEPENDING ON S-N.
)";
  LayoutOptions options;
  options.prefixes = {"S-"};
  options.status = "S-STATUS";
  options.encoding = "ascii";
  const RecordLayout layout = layout_of(copybook, Direction::kResponse, options);
  // Each case changes the good record in one place; an empty code means it must convert. The hex
  // is the failing field's bytes in lower case.
  struct Case {
    std::string record;
    const char* code;
    const char* field;
    const char* hex;
  } cases[] = {
      {std::string("404012\x01\x2c", 8) + "ab1x ", "", "", ""},
      {std::string("404 12\x01\x2c", 8) + "ab1x ", "bad_number", "S-NUM OF S", "203132"},
      {std::string("404012\x01\xc2", 8) + "ab1x ", "bad_number", "S-PACK OF S", "01c2"},
      {std::string("404012\x01\x2c", 8) + "\xe9" "b1x ", "bad_text", "S-TEXT OF S", "e962"},
      {std::string("404012\x01\x2c", 8) + "ab3x ", "bad_count", "S-N OF S", "33"},
      {std::string("302012\x01\x2c", 8) + "ab1x ", "bad_status", "S-STATUS OF S", "333032"},
      {std::string("404012\x01\x2c", 8) + "ab1x", "record_too_short", "S", ""},
  };
  for (const Case& c : cases) {
    std::string json;
    int status = 0;
    auto fault = record_to_json(layout, c.record, json, status);
    // The status field sets the HTTP status and is left out of the JSON, and only the one counted
    // occurrence is read.
    if (*c.code == 0) {
      ASSERT_FALSE(fault) << fault_text(*fault);
      EXPECT_EQ(json, R"({"num": 12, "pack": 12, "text": "ab", "n": 1, "t": ["x"]})");
      EXPECT_EQ(status, 404);
      continue;
    }
    // The faults: a space in S-NUM, a packed last nibble that is no sign, 0xe9 outside ASCII, a
    // count of 3 above the table's 2, a status of 302, and a 12-byte record one short of the 13.
    ASSERT_TRUE(fault) << c.code;
    EXPECT_EQ(fault_code_name(fault->code), c.code);
    EXPECT_EQ(fault->field, c.field);
    EXPECT_EQ(fault->bytes_hex, c.hex);
  }
}

TEST(RecordToJson, ConditionsAndRedefinesChoices) {
  // Conditions add one boolean member per 88 name: "C" is not "P", but it lies in "A" THRU "O".
  // The redefines option shows R-DATE-PARTS in place of R-DATE. A FILLER group's items appear at
  // the top level, and a FILLER field with no children adds nothing.
  const char* copybook = R"(
01 R.
   05 R-KIND PIC X.
      88 R-PERSON VALUE "P".
      88 R-OTHER VALUE "A" THRU "O", "Q".
   05 R-DATE PIC 9(8).
   05 R-DATE-PARTS REDEFINES R-DATE.
      10 R-YEAR PIC 9(4).
      10 R-MONTH PIC 99.
      10 R-DAY PIC 99.
   05 FILLER.
      10 R-INNER PIC X.
   05 FILLER PIC X(3).
)";
  LayoutOptions options;
  options.prefixes = {"R-"};
  options.conditions = true;
  options.redefines = {"R-DATE-PARTS"};
  const RecordLayout layout = layout_of(copybook, Direction::kResponse, options);
  std::string json;
  int status = 0;
  // The record is 13 bytes: R-KIND, eight date digits, R-INNER and the three FILLER bytes.
  ASSERT_FALSE(record_to_json(layout, "C20261217Z...", json, status));
  EXPECT_EQ(json,
            R"({"kind": "C", "person": false, "other": true, "date_parts": {"year": 2026, "month": 12, "day": 17}, "inner": "Z"})");
}

TEST(RecordOptions, ReadsTheDescriptorMemberAndNamesBadOptions) {
  // The second argument is the service encoding, and it reaches the response layout. "prefix",
  // "lenient" and "closed" apply to the request layout, while "status" applies to the response. A
  // single text is accepted where a list is allowed.
  RecordOptions o = record_options_from_json(
      json_parse(R"({"request": "a.cpy", "response": "b.cpy", "prefix": ["CR-", "CS-"], "lenient": true, "status": "CS-STATUS", "closed": "CR-KIND", "conditions": true})"),
      "cp1252");
  EXPECT_EQ(o.request, "a.cpy");
  EXPECT_EQ(o.request_layout.prefixes, (std::vector<std::string>{"CR-", "CS-"}));
  EXPECT_TRUE(o.request_layout.lenient);
  EXPECT_EQ(o.response_layout.status, "CS-STATUS");
  EXPECT_EQ(o.response_layout.encoding, "cp1252");
  // Each descriptor is refused with a message naming the option at fault.
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"request": "a", "response": "b", "x": 1})", "unknown option 'x'"},
      {R"({"response": "b"})", "'request' is required"},
      {R"({"request": "a", "response": "b", "lenient": 1})", "'lenient' must be true or false"},
      {R"({"request": "a", "response": "b", "prefix": [1]})", "'prefix' must be a text or an array"},
      {R"([])", "record: must be an object"},
  };
  for (const Case& c : cases) {
    try {
      record_options_from_json(json_parse(c.json), "utf-8");
      ADD_FAILURE() << c.json;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(RecordSchema, DescribesTypesLimitsAndTables) {
  // A response schema. Bounds come from the pictures: X(10) allows 10 characters, S9(7)V99 is
  // ±9999999.99, 9(6) with no decimals is an integer, and OCCURS 1 TO 3 gives the item counts.
  // Every property is required and no others are allowed.
  const RecordLayout layout = layout_of(kCustomer, Direction::kResponse, with_prefix("CR-"));
  Json schema = record_json_schema(layout);
  const Json& p = schema["properties"];
  EXPECT_EQ(p["name"]["maxLength"], 10);
  EXPECT_EQ(p["balance"]["type"], "number");
  EXPECT_EQ(p["balance"]["maximum"], 9999999.99);
  EXPECT_EQ(p["balance"]["minimum"], -9999999.99);
  EXPECT_EQ(p["id"]["type"], "integer");
  EXPECT_EQ(p["orders"]["maxItems"], 3);
  EXPECT_EQ(p["orders"]["minItems"], 1);
  EXPECT_EQ(schema["required"].size(), p.size());
  EXPECT_EQ(schema["additionalProperties"], false);
}

// A count given as numeric text is held to its table's range, as a number is.
TEST(RecordSchema, CountTextIsHeldToTheTablesRange) {
  // In a request schema, the count's first choice holds a number range and a text pattern side by
  // side.
  const RecordLayout layout = layout_of(kCustomer, Direction::kRequest, with_prefix("CR-"));
  const Json schema = record_json_schema(layout);
  const Json& count = schema["properties"]["count"]["anyOf"][0]["anyOf"];
  EXPECT_EQ(count[0]["minimum"], 1);
  EXPECT_EQ(count[0]["maximum"], 3);
  // regex_search finds matches anywhere, so the pattern must anchor itself: "10" is refused even
  // though it contains "1". Leading zeros, a plus sign, surrounding spaces and zero decimals are
  // accepted within 1 to 3.
  const std::regex pattern(count[1]["pattern"].get<std::string>());
  for (const char* text : {"1", "3", "03", "+2", " 2 ", "2.", "2.00"})
    EXPECT_TRUE(std::regex_search(text, pattern)) << text;
  for (const char* text : {"0", "-0", "4", "10", "-1", "2.5", "", "x"})
    EXPECT_FALSE(std::regex_search(text, pattern)) << text;
}

}  // namespace
}  // namespace vnl::record
