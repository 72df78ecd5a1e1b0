// Real worker processes running real COBOL programs, compiled here with
// cobc, through our GnuCOBOL runtime: the bytes of every kind of ending on
// the wire (exit() and writes past a buffer included), runtime variables,
// descriptors that child processes inherit, fresh WORKING-STORAGE, every
// form of dynamic call found through CODE_PREFIX, progress during a call
// and a time-out.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "file_text.h"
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
      {"EXITCALL", 6,
       Json{{"ExitCodeName", "COBOL_FATAL_ERROR"},
            {"ExitCodeDescr",
             "A fatal error has occurred that would normally shut down the runtime"}},
       "the program called exit(3)"},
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

// The environment of a worker whose guard pages are under test. Under
// AddressSanitizer its memset wrapper would check a bulk write (MOVE ALL)
// first, report the guard page and abort the worker; without the check the
// write reaches the guard page, as in a build without the sanitizer.
std::map<std::string, std::optional<std::string>> guard_page_environment() {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(options != nullptr ? options : "") + ":replace_intrin=0"}};
#else
  return {};
#endif
}

// A call of a program that writes to the end of a buffer or past it.
struct BufferWrite {
  const char* request;         // what the program writes
  std::int64_t response_size;  // over 4096: an enlarged response buffer
  std::int64_t status;
  int exit_code;       // of a failure reply
  std::string answer;  // the 200 body, or a piece of ExitMessage
};

// Runs each case in a worker of its own: a failure is the COBOL failure
// reply whose ExitMessage holds the answer (the runtime's own errors with
// the source line), after which the worker ends with code 99.
void check_buffer_writes(const char* program, const std::vector<BufferWrite>& cases) {
  for (const BufferWrite& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " with a response buffer of " +
                 std::to_string(c.response_size));
    test::WorkerSession w(VNL_VCBL_DIR);
    w.start_online(VNL_POOLED_EXE, guard_page_environment());
    Json svc = test::service_descriptor(program, kMain);
    svc["response-size"] = c.response_size;
    w.submit(svc, test::WorkerSession::session(), c.request);
    const auto [status, body] = w.reply();
    ASSERT_EQ(status, c.status) << body.substr(0, 200);
    if (status == 200) {
      EXPECT_EQ(body, c.answer);
      w.shutdown();
      continue;
    }
    const Json reply = json_parse(body);
    EXPECT_EQ(reply["ExitCode"], c.exit_code) << body;
    const std::string message = reply["Info"].value("ExitMessage", "");
    EXPECT_NE(message.find(c.answer), std::string::npos) << body;
    if (c.exit_code == 6) {
      EXPECT_NE(message.find(std::string(program) + ".cob:"), std::string::npos) << body;
    }
    EXPECT_EQ(w.exit_code(), 99);
  }
}

// Each buffer ends where an inaccessible page begins: the first byte
// written past it fails the call, before the worker's own memory is hit.
TEST_F(GnuCobolWorker, AWritePastTheEndOfABufferFailsTheCall) {
  check_buffer_writes("OVERRUN", {
                                     {"LAST", 4096, 200, 0, "WRITTEN"},
                                     {"PAST", 4096, 500, 5, "SIGSEGV"},
                                     {"LAST", 100003, 200, 0, "WRITTEN"},
                                     {"PAST", 100003, 500, 5, "SIGSEGV"},
                                     {"MOVE-ALL", 4096, 500, 5, "SIGSEGV"},
                                 });
}

// With the copybook whose buffers are sized by their length items and
// cobc -debug, a whole-buffer MOVE fills exactly the real buffer, and a
// subscript past the real end is the runtime's own error with the source
// line, not a write into the next page. Reference modification of the
// whole group is checked by this GnuCOBOL only against the largest size,
// so there the guard page is what stops the write.
TEST_F(GnuCobolWorker, BuffersSizedByTheirLengthItemsAreCheckedAgainstTheirRealSize) {
  check_buffer_writes(
      "SIZEDBUF", {
                      {"FILL", 4096, 200, 0, std::string(4096, 'X')},
                      {"FILL", 100003, 200, 0, std::string(100003, 'X')},
                      {"LAST", 4096, 200, 0, "WRITTEN"},
                      {"PAST", 4096, 500, 6, "subscript of 'L-RES-BYTE' out of bounds: 4097"},
                      {"PAST", 100003, 500, 6, "subscript of 'L-RES-BYTE' out of bounds: 100004"},
                      {"READ-PAST", 4096, 500, 6, "subscript of 'L-REQ-BYTE' out of bounds: 10"},
                      {"REFMOD-PAST", 4096, 500, 5, "SIGSEGV"},
                  });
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

TEST_F(GnuCobolWorker, ProcessesThatAProgramStartsInheritNoneOfTheRuntimesFiles) {
  start_online();
  const std::string listing = config.directory() + "/fds";
  submit(service("SHELLCMD"), session(), "ls -l /proc/self/fd/ > " + listing);
  ASSERT_EQ(reply().first, 200);
  const std::string fds = test::file_text(listing);
  EXPECT_NE(fds.find(listing), std::string::npos) << fds;  // the listing itself
  EXPECT_EQ(fds.find("runcbl"), std::string::npos) << fds;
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

// Every form of dynamic call searches the call's CODE_PREFIX as CALL
// "literal" does; the callee is in no other directory that libcob searches.
TEST_F(GnuCobolWorker, EveryFormOfDynamicCallFindsItsCalleeThroughCodePrefix) {
  start_online();
  const auto code_prefix = [](const char* lib) {
    return Json{{"CODE_PREFIX", std::string(VNL_COBOL_DIR) + "/" + lib}};
  };
  for (const char* lib : {"lib1", "lib2"}) {
    const std::string callee = std::string("CALLEE-") + lib[3];
    for (const char* form :
         {"CALL-LITERAL", "CALL-IDENTIFIER", "ENTRY-LITERAL", "ENTRY-IDENTIFIER", "C-RESOLVE"}) {
      SCOPED_TRACE(std::string(form) + " in " + lib);
      submit(service("DYNCALL"), session(), form, code_prefix(lib));
      ASSERT_EQ(reply(), std::make_pair(std::int64_t{200}, callee));
    }
  }
  const std::pair<const char*, const char*> others[] = {
      {"CANCEL-IDENTIFIER", "121"},  // fresh WORKING-STORAGE after CANCEL
      {"MISSING-ON-EXCEPTION", "NOT FOUND"},
  };
  for (const auto& [form, response] : others) {
    SCOPED_TRACE(form);
    submit(service("DYNCALL"), session(), form, code_prefix("lib1"));
    ASSERT_EQ(reply(), std::make_pair(std::int64_t{200}, std::string(response)));
  }
  submit(service("USEFUNC"), session(), ""s, code_prefix("lib1"));
  ASSERT_EQ(reply(), std::make_pair(std::int64_t{200}, "0042"s));

  submit(service("DYNCALL"), session(), "MISSING-IDENTIFIER"s, code_prefix("lib1"));
  const auto [status, body] = reply();
  EXPECT_EQ(status, 500);
  const Json info = json_parse(body)["Info"];
  EXPECT_EQ(info["ExitCodeName"], "COBOL_FATAL_ERROR") << body;
  EXPECT_NE(info.value("ExitMessage", "").find("NOSUCHPGM"), std::string::npos) << body;
  EXPECT_EQ(exit_code(), 99);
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
