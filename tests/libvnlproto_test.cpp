/*
 * Checks the worker protocol's constants, builders, readers and predicates against each other and
 * against bytes written out by hand. Each message is a five-byte magic, a '|' and a keyword, and
 * each template ends with one more '|' so that builders append a field and readers parse what
 * follows it. Readers return nothing for messages of another kind and throw Error for a malformed
 * number. Predicates compare either the whole message or only its template prefix.
 */
#include "libvnlproto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/error.h"

namespace vnl::proto {
namespace {

using namespace std::string_literals;

// The bytes of a message written as hexadecimal pairs.
std::string from_hex(std::string_view pairs) {
  // Reads two hex digits at every third character, skipping the one separator between pairs, so
  // "ab cd" gives the bytes 0xab and 0xcd. A lone trailing digit is ignored because the loop needs
  // at + 1 inside the string.
  std::string bytes;
  for (std::size_t at = 0; at + 1 < pairs.size(); at += 3) {
    bytes += static_cast<char>(std::stoi(std::string(pairs.substr(at, 2)), nullptr, 16));
  }
  return bytes;
}

// What the worker puts on the wire, byte for byte, written independently of
// how the header spells it.
TEST(Protocol, TheWorkersMessagesAreTheseBytes) {
  // Numbers travel as decimal text, so the retcode 200 becomes three digit bytes after the
  // template.
  const std::pair<std::string, std::string_view> cases[] = {
      {std::string(ONLINE), "56 4e 4c 13 07 7c 6f 6e 6c 69 6e 65"},
      {std::string(PONG), "56 4e 4c 13 07 7c 70 6f 6e 67"},
      {std::string(SHUTDOWN_ACK), "56 4e 4c 13 07 7c 61 63 6b 7c 73 68 75 74 64 6f 77 6e"},
      {std::string(CANCEL_ACK), "56 4e 4c 13 07 7c 61 63 6b 7c 63 61 6e 63 65 6c"},
      {std::string(TIMEDOUT), "56 4e 4c 13 07 7c 74 69 6d 65 64 6f 75 74"},
      {create_retcode(200), "56 4e 4c 13 07 7c 72 65 74 63 6f 64 65 7c 32 30 30"},
      {create_progress(7), "56 4e 4c 13 07 7c 70 72 6f 67 72 65 73 73 7c 37"},
      {create_register("delete", "/t"),
       "56 4e 4c 13 07 7c 72 65 67 69 73 74 65 72 7c 64 65 6c 65 74 65 7c 2f 74"},
  };
  for (const auto& [message, hex] : cases) EXPECT_EQ(message, from_hex(hex)) << hex;
}

// Every constant is the magic, a separator, and as many bytes as the wire
// has for it; no two are alike.
TEST(Protocol, ConstantsHaveTheirWireLengthsAndDiffer) {
  // Lengths include the magic: ONLINE at 12 is five magic bytes, the separator and six bytes of
  // keyword.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {ONLINE, 12},
      {SUBMIT, 12},
      {PING, 10},
      {PONG, 10},
      {SHUTDOWN, 14},
      {SHUTDOWN_ACK, 18},
      {CANCEL, 12},
      {CANCEL_ACK, 16},
      {TIMEDOUT, 14},
      {TIMEDOUT_ACK, 18},
      {REGISTER_ACK, 18},
      {PROGRESS_ACK, 18},
      {CANCELLED, 15},
      {RETCODE_TEMPLATE, 14},
      {REGISTER_TEMPLATE, 15},
      {PROGRESS_TEMPLATE, 15},
      {TRACEBACK_TEMPLATE, 16},
  };
  EXPECT_EQ(std::string(MAGIC), from_hex("56 4e 4c 13 07"));
  std::set<std::string_view> seen;
  for (const auto& [message, length] : cases) {
    EXPECT_TRUE(message.starts_with(MAGIC)) << message;
    EXPECT_EQ(message.substr(5, 1), "|") << message;
    EXPECT_EQ(message.size(), length) << message;
    // insert reports false for a value already in the set, so any two constants with equal bytes
    // fail here.
    EXPECT_TRUE(seen.insert(message).second) << message;
  }
}

// A register value keeps any '|' it holds, and traceback lines are joined with nothing between
// them, each keeping its own newline.
TEST(Protocol, BuildersAppendTheirFieldToTheTemplate) {
  EXPECT_EQ(create_retcode(-5), "VNL\x13\x07|retcode|-5"s);
  EXPECT_EQ(create_progress(0), "VNL\x13\x07|progress|0"s);
  EXPECT_EQ(create_progress(65535), "VNL\x13\x07|progress|65535"s);
  EXPECT_EQ(create_register("deltree", "/tmp/a|b"), "VNL\x13\x07|register|deltree|/tmp/a|b"s);
  EXPECT_EQ(create_traceback("AssertionError", {"line 1\n", "line|2"}),
            "VNL\x13\x07|traceback|AssertionError|line 1\nline|2"s);
  EXPECT_EQ(create_traceback("Exception", {"only"}), "VNL\x13\x07|traceback|Exception|only"s);
}

// Both readers parse a signed 64-bit decimal that accepts surrounding whitespace, one sign and
// leading zeros, and both ends of the range come back exactly.
TEST(Protocol, NumberReadersAcceptDecimalIntegersWithSignAndSpace) {
  const std::pair<std::string, std::int64_t> good[] = {
      {"200", 200},
      {"-1", -1},
      {"+7", 7},
      {" 42\n", 42},
      {"007", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& [field, value] : good) {
    EXPECT_EQ(read_retcode(std::string(RETCODE_TEMPLATE) + field), value) << field;
    EXPECT_EQ(read_progress(std::string(PROGRESS_TEMPLATE) + field), value) << field;
  }
  // Each of these throws Error: empty or blank fields, fractions, hex, doubled or bare signs,
  // inner spaces, trailing letters, and values past INT64_MAX.
  const std::string bad[] = {"",
                             " ",
                             "1.5",
                             "0x10",
                             "+-1",
                             "--1",
                             "1 2",
                             "12a",
                             "+",
                             "9223372036854775808",
                             "99999999999999999999999"};
  for (const std::string& field : bad) {
    EXPECT_THROW(read_retcode(std::string(RETCODE_TEMPLATE) + field), Error) << field;
    EXPECT_THROW(read_progress(std::string(PROGRESS_TEMPLATE) + field), Error) << field;
  }
}

TEST(Protocol, ReadersReturnNothingForOtherMessages) {
  EXPECT_FALSE(read_retcode(create_progress(1)));
  EXPECT_FALSE(read_progress(create_retcode(1)));
  EXPECT_FALSE(read_register(std::string(ONLINE)));
  EXPECT_FALSE(read_traceback(create_register("a", "b")));
  // The template ends with its separator, so a message stopping at the keyword is of no kind and
  // yields nothing rather than an error.
  EXPECT_FALSE(read_retcode("VNL\x13\x07|retcode"s));  // no closing separator
}

// Only the first '|' after the template splits, giving at most two pieces. With no separator the
// field is one piece, an empty field is one empty string, and bytes above 0x7f pass through.
TEST(Protocol, ReadRegisterSplitsKindFromValueOnly) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(read_register(create_register("delete", "/a|b|c")), (Pieces{"delete", "/a|b|c"}));
  EXPECT_EQ(read_register(std::string(REGISTER_TEMPLATE) + "deltree"), (Pieces{"deltree"}));
  EXPECT_EQ(read_register(std::string(REGISTER_TEMPLATE)), (Pieces{""}));
  EXPECT_EQ(read_register(create_register("delete", "/t\xc3\xa9st")),
            (Pieces{"delete", "/t\xc3\xa9st"}));
}

TEST(Protocol, ReadTracebackKeepsTheFieldWhole) {
  using Pieces = std::vector<std::string>;
  // Unlike register, the traceback field stays one piece even when it contains separators.
  EXPECT_EQ(read_traceback(create_traceback("KeyError", {"a|b"})), (Pieces{"KeyError|a|b"}));
}

TEST(Protocol, ExactPredicatesMatchOnlyTheirMessage) {
  // Each predicate must accept its constant and reject it with one byte more, one byte less, or a
  // byte of the magic changed at index 3.
  const std::pair<bool (*)(std::string_view) noexcept, std::string_view> exact[] = {
      {is_ping, PING},
      {is_submit, SUBMIT},
      {is_cancel, CANCEL},
      {is_online, ONLINE},
      {is_shutdown, SHUTDOWN},
      {is_timedout, TIMEDOUT},
      {is_cancel_ack, CANCEL_ACK},
      {is_shutdown_ack, SHUTDOWN_ACK},
      {is_timedout_ack, TIMEDOUT_ACK},
      {is_register_ack, REGISTER_ACK},
      {is_progress_ack, PROGRESS_ACK},
  };
  for (const auto& [is, message] : exact) {
    EXPECT_TRUE(is(message)) << message;
    EXPECT_FALSE(is(std::string(message) + "x")) << message;
    EXPECT_FALSE(is(message.substr(0, message.size() - 1))) << message;
    std::string other_magic(message);
    other_magic[3] = 0x14;
    EXPECT_FALSE(is(other_magic)) << message;
  }
  // CANCELLED and CANCEL_ACK begin with CANCEL's bytes but are longer, so only an exact comparison
  // rejects them.
  EXPECT_FALSE(is_cancel(CANCELLED));
  EXPECT_FALSE(is_cancel(CANCEL_ACK));
}

// These match on the template prefix, so the bare template counts, while acknowledgements of the
// same kind do not.
TEST(Protocol, PrefixPredicatesMatchWhateverFollows) {
  EXPECT_TRUE(is_retcode(RETCODE_TEMPLATE));
  EXPECT_TRUE(is_retcode(create_retcode(500)));
  EXPECT_TRUE(is_register(create_register("x", "y")));
  EXPECT_TRUE(is_progress(create_progress(3)));
  EXPECT_TRUE(is_traceback(create_traceback("E", {"t"})));
  EXPECT_FALSE(is_progress(PROGRESS_ACK));
  EXPECT_FALSE(is_register(REGISTER_ACK));
}

}  // namespace
}  // namespace vnl::proto
