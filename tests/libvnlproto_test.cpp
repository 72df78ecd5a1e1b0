#include "libvnlproto.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace vnl::proto {
namespace {

using namespace std::string_literals;

TEST(Protocol, FixedMessagesAreTheMagicAndTheirWords) {
  const std::pair<std::string_view, std::string> cases[] = {
      {ONLINE, "|online"},
      {SUBMIT, "|submit"},
      {PING, "|ping"},
      {PONG, "|pong"},
      {SHUTDOWN, "|shutdown"},
      {SHUTDOWN_ACK, "|ack|shutdown"},
      {CANCEL, "|cancel"},
      {CANCEL_ACK, "|ack|cancel"},
      {TIMEDOUT, "|timedout"},
      {TIMEDOUT_ACK, "|ack|timedout"},
      {REGISTER_ACK, "|ack|register"},
      {PROGRESS_ACK, "|ack|progress"},
      {CANCELLED, "|cancelled"},
      {RETCODE_TEMPLATE, "|retcode|"},
      {REGISTER_TEMPLATE, "|register|"},
      {PROGRESS_TEMPLATE, "|progress|"},
      {TRACEBACK_TEMPLATE, "|traceback|"},
  };
  EXPECT_EQ(MAGIC, "VNL\x13\x07"s);
  for (const auto& [message, words] : cases) EXPECT_EQ(message, "VNL\x13\x07"s + words);
  EXPECT_EQ(ONLINE.size(), 12u);
  EXPECT_EQ(SHUTDOWN_ACK.size(), 18u);
  EXPECT_EQ(CANCELLED.size(), 15u);
  EXPECT_EQ(TRACEBACK_TEMPLATE.size(), 16u);
}

TEST(Protocol, BuildersAppendTheirFieldToTheTemplate) {
  EXPECT_EQ(create_retcode(200), "VNL\x13\x07|retcode|200"s);
  EXPECT_EQ(create_retcode(200).size(), 17u);
  EXPECT_EQ(create_retcode(-5), "VNL\x13\x07|retcode|-5"s);
  EXPECT_EQ(create_progress(0), "VNL\x13\x07|progress|0"s);
  EXPECT_EQ(create_progress(65535), "VNL\x13\x07|progress|65535"s);
  EXPECT_EQ(create_register("deltree", "/tmp/a|b"), "VNL\x13\x07|register|deltree|/tmp/a|b"s);
  EXPECT_EQ(create_traceback("AssertionError", {"line 1\n", "line|2"}),
            "VNL\x13\x07|traceback|AssertionError|line 1\nline|2"s);
  EXPECT_EQ(create_traceback("Exception", {"only"}), "VNL\x13\x07|traceback|Exception|only"s);
}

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
  EXPECT_FALSE(read_retcode("VNL\x13\x07|retcode"s));  // no closing separator
}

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
  EXPECT_EQ(read_traceback(create_traceback("KeyError", {"a|b"})), (Pieces{"KeyError|a|b"}));
}

TEST(Protocol, ExactPredicatesMatchOnlyTheirMessage) {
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
  EXPECT_FALSE(is_cancel(CANCELLED));
  EXPECT_FALSE(is_cancel(CANCEL_ACK));
}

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
