// The message loop of real worker processes, driven through the test server.
#include <gtest/gtest.h>

#include <chrono>

#include "libvnlproto.h"
#include "test_server.h"

namespace vnl {
namespace {

using test::TestServer;
using namespace std::string_literals;

constexpr double kLimit = 30;  // generous: sanitizer builds on a shared machine are slow

class WorkerLoop : public ::testing::Test {
 protected:
  void start_online(const char* program = VNL_POOLED_EXE) {
    server.start(program);
    ASSERT_EQ(server.recv(kLimit), std::string(proto::ONLINE));
  }
  void expect_exit(int code) {
    auto status = server.wait_exit(kLimit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited());
    EXPECT_EQ(status->code, code);
  }
  TestServer server;
};

TEST_F(WorkerLoop, AuthenticatesWithItsUuidAndAnnouncesItself) {
  start_online();
  const auto attempts = server.zap_attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].user, "roraza");
  EXPECT_EQ(attempts[0].password, server.uuid());
  EXPECT_TRUE(attempts[0].accepted);
}

TEST_F(WorkerLoop, AWrongUuidNeverGetsThrough) {
  server.start(VNL_POOLED_EXE, {{"VNL_0MQ_UUID", "not-the-uuid"}});
  EXPECT_FALSE(server.recv(1.5));
  ASSERT_FALSE(server.zap_attempts().empty());
  for (const auto& attempt : server.zap_attempts()) EXPECT_FALSE(attempt.accepted);
}

TEST_F(WorkerLoop, PingGetsPongAndUnknownMessagesGetNothing) {
  start_online();
  server.send(std::string(proto::PING));
  EXPECT_EQ(server.recv(kLimit), std::string(proto::PONG));
  // Unknown messages and acknowledgements are dropped; the loop goes on.
  for (std::string_view other : {proto::REGISTER_ACK, proto::PROGRESS_ACK, proto::CANCELLED}) {
    server.send(std::string(other));
  }
  server.send("garbage"s);
  server.send(std::string(proto::PING) + "x");
  server.send(std::string(proto::PING));
  EXPECT_EQ(server.recv(kLimit), std::string(proto::PONG));
  EXPECT_FALSE(server.recv(0.3));
}

TEST_F(WorkerLoop, ShutdownAndCancelAreAcknowledgedAndEndWithCodeZero) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {proto::SHUTDOWN, proto::SHUTDOWN_ACK}, {proto::CANCEL, proto::CANCEL_ACK}};
  for (const auto& [request, ack] : cases) {
    TestServer s;
    s.start(VNL_BATCH_EXE);
    ASSERT_EQ(s.recv(kLimit), std::string(proto::ONLINE));
    s.send(std::string(request));
    EXPECT_EQ(s.recv(kLimit), std::string(ack));
    auto status = s.wait_exit(kLimit);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
}

TEST_F(WorkerLoop, AJobIsAnsweredWithARetcodeAndTheBody) {
  start_online();
  server.send_multipart({std::string(proto::SUBMIT)});
  server.send(R"({"SVC": {}, "SES": {"ses": {}}, "RES": {}})"s);
  server.send("request\0bytes"s);
  auto reply = server.recv_multipart(kLimit);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 2u);
  EXPECT_TRUE(proto::is_retcode((*reply)[0]));
}

TEST_F(WorkerLoop, ABadSubmissionIsReportedAsATracebackAndEndsWithCodeZero) {
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "JSONDecodeError|"},
      {"[1, 2]", "TypeError|"},
      {R"({"SES": {}, "RES": {}})", "KeyError|"},
      {R"({"SVC": {}, "RES": {}})", "KeyError|"},
      {R"({"SVC": {}, "SES": {}})", "KeyError|"},
  };
  for (const auto& [args, field_start] : cases) {
    SCOPED_TRACE(args);
    TestServer s;
    s.start(VNL_POOLED_EXE);
    ASSERT_EQ(s.recv(kLimit), std::string(proto::ONLINE));
    s.send(std::string(proto::SUBMIT));
    s.send(args);
    s.send("body"s);
    auto message = s.recv(kLimit);
    ASSERT_TRUE(message);
    auto field = proto::read_traceback(*message);
    ASSERT_TRUE(field);
    EXPECT_TRUE((*field)[0].starts_with(field_start)) << (*field)[0];
    auto status = s.wait_exit(kLimit);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
}

TEST_F(WorkerLoop, WithoutAChannelTheWorkerEndsQuietlyWithCodeZero) {
  const std::map<std::string, std::optional<std::string>> cases[] = {
      {{"VNL_0MQ_SOCKET", std::nullopt}},
      {{"VNL_0MQ_UUID", std::nullopt}},
      {{"VNL_0MQ_SOCKET", ""}},
  };
  for (const auto& env : cases) {
    TestServer s;
    const auto start = std::chrono::steady_clock::now();
    s.start(VNL_POOLED_EXE, env);
    auto status = s.wait_exit(kLimit);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              0.09);
    EXPECT_FALSE(s.recv(0.2));
    EXPECT_EQ(s.stdout_text(), "");
  }
}

}  // namespace
}  // namespace vnl
