// The message loop of real worker processes, driven through the server end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/platform.h"
#include "libvnlproto.h"
#include "worker_test.h"

namespace vnl {
namespace {

using test::eventually;
using test::kLimit;
using test::recv_until;
using test::service_descriptor;
using test::WorkerSession;
using namespace std::string_literals;

// Adds nothing of its own; every helper the tests use comes from test::WorkerTest.
class WorkerLoop : public test::WorkerTest {};

TEST_F(WorkerLoop, AuthenticatesWithItsUuidAndAnnouncesItself) {
  start_online();
  // The ZAP handler accepts "roraza" with this worker's UUID and nothing else.
  EXPECT_EQ(server.accepted_handshakes(), 1u);
  EXPECT_TRUE(server.refused_handshakes().empty());
  shutdown();
}

TEST_F(WorkerLoop, AWrongUuidNeverGetsThrough) {
  // A wrong VNL_0MQ_UUID in the worker's environment means the handshake fails, so no message
  // reaches the server within 1.5 s.
  start(VNL_POOLED_EXE, {{"VNL_0MQ_UUID", "not-the-uuid"}});
  EXPECT_FALSE(server.recv(1.5));
  EXPECT_EQ(server.accepted_handshakes(), 0u);
  const auto refused = server.refused_handshakes();
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].user, "roraza");
  EXPECT_EQ(refused[0].reason, "the password is not the worker's UUID");
  // The worker logs the first refusal, once.
  const std::string told =
      " - The server refused the worker's credentials (handshake status 400, user 'roraza', "
      "password from VNL_0MQ_UUID)\n";
  eventually([&] { return stdout_text().find(told) != std::string::npos; });
  const std::string out = stdout_text();
  const std::size_t first = out.find(told);
  EXPECT_NE(first, std::string::npos) << out;
  // Searching again from just past the first match proves the refusal was logged only once.
  EXPECT_EQ(out.find(told, first + 1), std::string::npos) << "told more than once";
}

TEST_F(WorkerLoop, PingGetsPongAndUnknownMessagesGetNothing) {
  config.config["vnl_debug"] = true;
  start_online();
  server.send(std::string(proto::PING));
  EXPECT_EQ(server.recv(kLimit), std::string(proto::PONG));
  // Unknown messages and acknowledgements are dropped; the loop goes on.
  for (std::string_view other : {proto::REGISTER_ACK, proto::PROGRESS_ACK, proto::CANCELLED}) {
    server.send(std::string(other));
  }
  server.send("garbage'\xff"s);
  server.send(std::string(proto::PING));
  EXPECT_EQ(server.recv(kLimit), std::string(proto::PONG));
  // Nothing answers the dropped messages: no reply arrives within 0.3 s.
  EXPECT_FALSE(server.recv(0.3));
  shutdown();
  const std::string out = stdout_text();
  EXPECT_NE(out.find(" - Invalid incoming message:\n"), std::string::npos);
  EXPECT_NE(out.find(R"( - b'VNL\x13\x07|ack|register')"), std::string::npos);
  EXPECT_NE(out.find(R"( - b"garbage'\xff")"), std::string::npos);
  EXPECT_NE(out.find(" - Shutdown received, call cobol_ctx_shutdown()\n"), std::string::npos);
  // The idle monitor never reads the channel: the loop got every ping.
  EXPECT_EQ(out.find("Received ping from server"), std::string::npos);
}

TEST(WorkerLoopEnd, ShutdownAndCancelWhileIdleAreAcknowledgedAndEndWithCodeZero) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {proto::SHUTDOWN, proto::SHUTDOWN_ACK}, {proto::CANCEL, proto::CANCEL_ACK}};
  for (const char* program : {VNL_POOLED_EXE, VNL_BATCH_EXE}) {
    for (const auto& [request, ack] : cases) {
      // The trace is labelled with the executable and the request past its first five bytes.
      SCOPED_TRACE(std::string(program) + " " + std::string(request.substr(5)));
      WorkerSession w;
      w.start_online(program);
      w.server.send(std::string(request));
      EXPECT_EQ(w.server.recv(kLimit), std::string(ack));
      EXPECT_EQ(w.exit_code(), 0);
    }
  }
}

TEST_F(WorkerLoop, AJobIsAnsweredWithARetcodeAndTheBody) {
  start_online();
  submit(service_descriptor("ECHO"), session(), "request bytes"s);
  EXPECT_EQ(reply(), std::make_pair(std::int64_t{200}, "request bytes"s));
  submit(service_descriptor("ECHO"), session(), ""s);
  EXPECT_EQ(reply(), std::make_pair(std::int64_t{200}, ""s));
  shutdown();
}

TEST(WorkerLoopEnd, ABadSubmissionIsReportedAsATracebackAndEndsWithCodeZero) {
  // One malformed JSON, one array instead of an object, and three objects that each lack one of
  // SVC, SES and RES. Each traceback's first field starts with the exception name and "|".
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "JSONDecodeError|"},          {"[1, 2]", "TypeError|"},
      {R"({"SES": {}, "RES": {}})", "KeyError|"}, {R"({"SVC": {}, "RES": {}})", "KeyError|"},
      {R"({"SVC": {}, "SES": {}})", "KeyError|"},
  };
  for (const auto& [args, field_start] : cases) {
    SCOPED_TRACE(args);
    WorkerSession w;
    w.start_online();
    w.server.send(std::string(proto::SUBMIT));
    w.server.send(args);
    w.server.send("body"s);
    auto message = w.server.recv(kLimit);
    ASSERT_TRUE(message);
    auto field = proto::read_traceback(*message);
    ASSERT_TRUE(field);
    EXPECT_TRUE((*field)[0].starts_with(field_start)) << (*field)[0];
    EXPECT_EQ(w.exit_code(), 0);
    // The same exception name, without the "|" and followed by ": ", appears in the worker's
    // standard output.
    EXPECT_NE(w.stdout_text().find(" - Error in varnelCBL_batch process:\n" +
                                   field_start.substr(0, field_start.size() - 1) + ": "),
              std::string::npos);
  }
}

TEST(WorkerLoopEnd, WithoutAChannelTheWorkerEndsQuietlyWithCodeZero) {
  // Each case unsets one of the channel variables or leaves VNL_0MQ_SOCKET empty, while the other
  // server variables stay set.
  const std::map<std::string, std::optional<std::string>> cases[] = {
      {{"VNL_0MQ_SOCKET", std::nullopt}},
      {{"VNL_0MQ_UUID", std::nullopt}},
      {{"VNL_0MQ_SOCKET", ""}},
  };
  for (const auto& env : cases) {
    WorkerSession w;
    const auto start = std::chrono::steady_clock::now();
    w.start(VNL_POOLED_EXE, env);
    EXPECT_EQ(w.exit_code(), 0);
    // The worker is expected to exit no sooner than 0.09 s after it starts.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              0.09);
    EXPECT_FALSE(w.server.recv(0.2));
    EXPECT_EQ(w.stdout_text(), "");
    // Nothing written: not even the configuration's path_temp was made.
    EXPECT_FALSE(std::filesystem::exists(w.config.path_temp()));
  }
}

// Only a start with none of the server's variables is a start by hand.
TEST(WorkerLoopEnd, StartedByHandWithoutAnyServerVariableTheWorkerSaysWhatItIs) {
  // One configuration file is written and shared by every start below.
  test::WorkerConfig config(VNL_FAKE_VCBL_DIR);
  const std::string config_file = config.write();
  for (const char* program : {VNL_POOLED_EXE, VNL_BATCH_EXE}) {
    for (const bool with_config : {false, true}) {
      SCOPED_TRACE(std::string(program) + (with_config ? " with" : " without") +
                   " VNL_CONFIG_FILE");
      server::ServerContext context;
      server::WorkerOptions options;
      // Standard error goes to a file so that output_path can read it back after the exit.
      options.standard_error = server::OutputTarget::file();
      server::WorkerProcess worker(context, options);
      worker.start({program}, with_config ? std::optional(config_file) : std::nullopt,
                   {{"VNL_0MQ_SOCKET", std::nullopt}, {"VNL_0MQ_UUID", std::nullopt}});
      const auto status = worker.wait_exit(kLimit);
      ASSERT_TRUE(status && status->exited());
      EXPECT_EQ(status->code, 0);
      EXPECT_EQ(test::file_text(worker.output_path(server::OutputStream::out)), "");
      const std::string name = std::filesystem::path(program).filename().string();
      // With VNL_CONFIG_FILE set, a server variable is present, so the worker prints nothing.
      // Without it, the worker prints a single line naming the executable.
      EXPECT_EQ(test::file_text(worker.output_path(server::OutputStream::err)),
                with_config ? ""
                            : name +
                                  ": a varnelCBL worker that runs COBOL programs for a server; "
                                  "vnl_gateway or vnl_dispatch starts it with VNL_0MQ_SOCKET, "
                                  "VNL_0MQ_UUID and VNL_CONFIG_FILE, and none of them is set\n");
    }
  }
}

TEST_F(WorkerLoop, AStandardOutputNobodyReadsDoesNotKillTheWorker) {
  // The worker's standard output is a pipe whose reader has gone; bash hands
  // on the worker's own exit status (128 + the signal when one ended it).
  const std::string script = config.directory() + "/closed_stdout.sh";
  // The script stands in for the executable. true exits without reading, and PIPESTATUS[0] is the
  // worker's status, not that of true.
  platform::replace_file(script,
                         "#!/bin/bash\n\"" VNL_POOLED_EXE "\" | true\nexit ${PIPESTATUS[0]}\n");
  // Sets the owner's read, write and execute bits, so the script can be run.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  config.config["vnl_debug"] = true;  // an echoed entry for every message
  start(script.c_str());
  ASSERT_TRUE(recv_until(server, proto::is_online, kLimit));
  // Every echo fails; the worker serves on and its log keeps every entry.
  for (int i = 0; i < 3; ++i) {
    server.send(std::string(proto::PING));
    ASSERT_EQ(server.recv(kLimit), std::string(proto::PONG));
  }
  shutdown();
  const std::string log = log_text();
  const std::string told =
      " - Cannot echo the worker log to standard output:\n"
      "OSError: cannot write to standard output: Broken pipe\n";
  const std::size_t first = log.find(told);
  EXPECT_NE(first, std::string::npos) << log;
  // Every echo in the outage fails, yet the notice is written once, and the shutdown entry still
  // reaches the log.
  EXPECT_EQ(log.find(told, first + 1), std::string::npos) << "told more than once";
  EXPECT_NE(log.find(" - Shutdown received, call cobol_ctx_shutdown()\n"), std::string::npos);
}

TEST_F(WorkerLoop, WithoutAConfigurationOnlyATracebackArrives) {
  // Only the executable is given, with no configuration file argument.
  server.start({VNL_POOLED_EXE});  // VNL_CONFIG_FILE unset
  auto message = server.recv(kLimit);
  ASSERT_TRUE(message);
  // The whole reply is one AssertionError traceback, and the worker still exits with code 0.
  EXPECT_EQ(*message,
            proto::create_traceback(
                "AssertionError", {"AssertionError: Missing config file name (VNL_CONFIG_FILE)"}));
  EXPECT_EQ(exit_code(), 0);
}

}  // namespace
}  // namespace vnl
