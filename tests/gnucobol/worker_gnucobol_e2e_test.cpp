// Real worker processes running real COBOL programs, compiled here with
// cobc, through our GnuCOBOL runtime: the bytes of every kind of ending on
// the wire, runtime variables, fresh WORKING-STORAGE, CALLs found through
// CODE_PREFIX, progress during a call and a time-out.
#include <gtest/gtest.h>

#include "libvnlproto.h"
#include "worker_test.h"

namespace vnl {
namespace {

using test::kLimit;
using test::recv_until;
using namespace std::string_literals;

const std::string kMain = VNL_COBOL_DIR "/main";
const std::string kWorker = VNL_COBOL_DIR "/worker";

class GnuCobolWorker : public ::testing::Test, public test::WorkerSession {
 protected:
  GnuCobolWorker() : WorkerSession(VNL_VCBL_DIR) {}

  // A descriptor for `program` found in `directory`, with answers in UTF-8.
  static Json service(const std::string& program, const std::string& directory = kMain) {
    return test::service_descriptor(program, directory);
  }

  // The COBOL failure reply the worker sends for `svc` (compact JSON).
  static std::string failure_reply(const Json& svc, Json info, int exit_code) {
    return json_compact(Json{{"Exception", "CobolError"},
                             {"Service", svc},
                             {"Ret", 0},
                             {"Info", std::move(info)},
                             {"ExitCode", exit_code}});
  }
};

TEST_F(GnuCobolWorker, EveryEndingOfAProgramGivesItsReplyOnTheWire) {
  start_online();
  // GOBACK: the response up to its zero byte.
  submit(service("LINKAGE8"), session(), "ping"s);
  EXPECT_EQ(
      reply(),
      std::make_pair(std::int64_t{200},
                     R"(VERSION=20211000;SES={"ses": {"environ": {}}};REQ=ping;RESCAP=00004096)"s));
  shutdown();

  struct Ending {
    const char* program;
    int exit_code;
    Json info;            // without ExitMessage
    const char* message;  // a piece of ExitMessage, or nullptr for none
  };
  const Ending endings[] = {
      {"STOPRUN", 3,
       Json{{"ExitCodeName", "COBOL_STOP_RUN"},
            {"ExitCodeDescr", "The run unit halted due to a STOP RUN statement"}},
       ""},
      {"NOSUCHPROGRAM", 4,
       Json{{"ExitCodeName", "COBOL_CALL_ERROR"},
            {"ExitCodeDescr", "The called program could not be run"}},
       "NOSUCHPROGRAM"},
      {"NOENTRY", 4,
       Json{{"ExitCodeName", "COBOL_CALL_ERROR"},
            {"ExitCodeDescr", "The called program could not be run"}},
       "NOENTRY"},
      {"SEGV", 5,
       Json{{"ExitCodeName", "COBOL_SIGNAL"},
            {"ExitCodeDescr",
             "The runtime caught a system signal that would normally shut down the runtime"}},
       nullptr},
      {"SUBSCR", 6,
       Json{{"ExitCodeName", "COBOL_FATAL_ERROR"},
            {"ExitCodeDescr",
             "A fatal error has occurred that would normally shut down the runtime"}},
       "subscript"},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.program);
    test::WorkerSession w(VNL_VCBL_DIR);
    w.start_online();
    const Json svc = service(e.program);
    w.submit(svc, session(), "x"s);
    const auto [status, body] = w.reply();
    EXPECT_EQ(status, 500);
    const Json got = json_parse(body);
    Json info = e.info;
    if (got["Info"].contains("ExitMessage")) {
      const std::string message = got["Info"]["ExitMessage"];
      if (e.message != nullptr) {
        EXPECT_NE(message.find(e.message), std::string::npos) << message;
      }
      info["ExitMessage"] = message;
    } else {
      EXPECT_EQ(e.message, nullptr) << body;
    }
    if (e.exit_code == 4) info["CallError"] = std::string(e.program) == "NOENTRY" ? 2 : 1;
    // The whole reply, byte for byte, with the runtime's own message.
    EXPECT_EQ(body, failure_reply(svc, info, e.exit_code));
    EXPECT_EQ(w.exit_code(), 99);
  }
}

TEST_F(GnuCobolWorker, ProgramsSeeTheCallsVariablesAndNoneOfTheLastCall) {
  start_online();
  submit(service("ENVREAD"), session(Json{{"SESSION_VAR", "from the session"}}), "SESSION_VAR"s);
  EXPECT_EQ(reply().second, "from the session");
  submit(service("ENVREAD"), session(), "SESSION_VAR"s);
  EXPECT_EQ(reply().second, "<unset>");
  submit(service("ENVREAD"), session(), "DEFAULT_HOST"s);
  EXPECT_EQ(reply().second, "DORAV");
  submit(service("ENVREAD"), session(), "VARNELWS_PID"s);
  EXPECT_EQ(reply().second, std::to_string(server.pid()));
  shutdown();
}

TEST_F(GnuCobolWorker, WorkingStorageStartsFreshInEveryCall) {
  start_online();
  for (int i = 0; i < 3; ++i) {
    submit(service("COUNTRESP", kWorker), session(), ""s);
    EXPECT_EQ(reply().second, "CALLS=0001");
  }
  shutdown();
}

TEST_F(GnuCobolWorker, ACallInsideAProgramFindsItsCalleeThroughCodePrefix) {
  start_online();
  for (const char* lib : {"lib2", "lib1"}) {
    submit(service("CALLER"), session(), ""s,
           Json{{"CODE_PREFIX", std::string(VNL_COBOL_DIR) + "/" + lib}});
    const std::string expected = std::string(lib) == "lib2" ? "CALLEE-2+CALLER" : "CALLEE-1+CALLER";
    EXPECT_EQ(reply().second, expected);
  }
  shutdown();
}

TEST_F(GnuCobolWorker, ABatchProgramsProgressIsReportedWhileItRuns) {
  start_online(VNL_BATCH_EXE);
  submit(service("PROGLOOP", kWorker), session(), ""s);
  std::vector<std::string> frames;
  for (;;) {
    auto frame = server.recv(kLimit);
    ASSERT_TRUE(frame);
    if (proto::is_retcode(*frame)) break;
    frames.push_back(*frame);
  }
  EXPECT_EQ(server.recv(kLimit), "DONE");
  // The monitor's reports while it runs, then the loop's final value.
  EXPECT_EQ(frames, (std::vector<std::string>{proto::create_progress(1), proto::create_progress(2),
                                              proto::create_progress(3), proto::create_progress(4),
                                              proto::create_progress(4)}));
  shutdown();
}

TEST_F(GnuCobolWorker, ACobolLoopPastItsTimeLimitEndsTheWorkerWithCode84) {
  start_online();
  Json svc = service("SPINNER");
  svc["worker-timeout"] = 0.2;
  submit(svc, session(), "loop"s);
  EXPECT_EQ(recv_until(server, proto::is_timedout, kLimit), std::string(proto::TIMEDOUT));
  EXPECT_EQ(exit_code(), 84);
}

}  // namespace
}  // namespace vnl
