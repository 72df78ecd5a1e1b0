// The runtime host of real worker processes with the scripted runtime: the
// start-up (work directory, runtime configuration file, command line,
// registrations), start failures, and the job monitor during a job.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_text.h"
#include "libvnlproto.h"
#include "worker_test.h"

namespace vnl {
namespace {

namespace fs = std::filesystem;
using test::file_text;
using test::kLimit;
using test::recv_until;
using test::service_descriptor;
using test::WorkerSession;
using namespace std::string_literals;

// Adds to the worker fixture a filter over the registration messages the worker sent while
// starting.
class RuntimeHost : public test::WorkerTest {
 protected:
  // The registered path of kind `kind`, in registration order.
  std::vector<std::string> registered(const std::string& kind) const {
    std::vector<std::string> paths;
    for (const std::string& message : registrations) {
      auto pieces = proto::read_register(message);
      // A message that read_register cannot parse, or that does not split into exactly a kind and
      // a path, is skipped, so it shows up in no list.
      if (pieces && pieces->size() == 2 && (*pieces)[0] == kind) paths.push_back((*pieces)[1]);
    }
    return paths;
  }
};

// A_PATH uses the wrkpath field twice, BRACES holds doubled braces, and VARNELWS_PID reuses a name
// the worker sets itself. The runtime configuration file checked below therefore shows field
// rendering, brace halving and the overriding of a configured name in one place.
TEST_F(RuntimeHost, ANormalStartRegistersLogThenWorkDirectoryThenGoesOnline) {
  config.cobol()["variables"]["A_PATH"] = "{wrkpath}/x:{wrkpath}";
  config.cobol()["variables"]["BRACES"] = "{{literal}}";
  config.cobol()["variables"]["VARNELWS_PID"] = "placeholder";
  config.cobol()["debug"] = true;  // forced off in a worker
  start_online(VNL_BATCH_EXE);

  // Exactly two registrations are expected: one 'delete' for the log file and one 'deltree' for
  // the work directory. The log's registration must come first.
  ASSERT_EQ(registrations.size(), 2u);
  const auto log = registered("delete");
  const auto work = registered("deltree");
  ASSERT_EQ(log.size(), 1u);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_TRUE(proto::read_register(registrations[0]).value()[0] == "delete");
  const std::string uuid = config.config.value("node_uuid", "");
  EXPECT_EQ(fs::path(log[0]).parent_path(), config.path_temp());
  EXPECT_TRUE(fs::path(log[0]).filename().string().starts_with("vnl_"));
  // The log name ends with the same pid that VARNELWS_PID carries in the runtime configuration
  // file below.
  EXPECT_TRUE(log[0].ends_with("_cobol_batch_" + std::to_string(server.pid()) + ".log")) << log[0];
  EXPECT_EQ(fs::path(work[0]).parent_path(), config.path_temp());
  EXPECT_TRUE(fs::path(work[0]).filename().string().starts_with("tmp_"));

  // The work directory must be open to owner and group only (0770). The log and the runtime
  // configuration file must give nothing to other users. Masking with 0777 or 0007 drops the file
  // type bits before comparing.
  struct stat st {};
  ASSERT_EQ(::stat(work[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  for (const std::string& file : {log[0], work[0] + "/runcbl.cbc"}) {
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0007, 0u) << file;
  }

  const std::string pid = std::to_string(server.pid());
  // The fake runtime's record path comes first, then the configured variables in their order. In
  // them {wrkpath} is replaced by the work directory and doubled braces are halved. VARNELWS_PID
  // keeps its configured place but takes the pid as value. The two names the worker adds come
  // last, and no trace lines appear because debug is forced off.
  EXPECT_EQ(file_text(work[0] + "/runcbl.cbc"), "FAKE_RECORD " + config.record_file() + "\n" +
                                                    "A_PATH " + work[0] + "/x:" + work[0] + "\n" +
                                                    "BRACES {literal}\n"
                                                    "VARNELWS_PID " +
                                                    pid + "\n" + "VARNELWS_WRKPATH " + work[0] +
                                                    "\n" +
                                                    "VARNELWS_PATH_VCBL " VNL_FAKE_VCBL_DIR "\n");

  // The runtime was initialised once. The leading 7 counts the seven arguments that follow, and -b
  // and -f are the switches used when debug is off.
  const auto initv = fake::with_verb(record(), "initv");
  ASSERT_EQ(initv.size(), 1u);
  EXPECT_EQ(initv[0].fields,
            (std::vector<std::string>{"7", VNL_FAKE_VCBL_DIR "/runcbl", "-b", "-f", "-e",
                                      work[0] + "/runcbl.log", "-c", work[0] + "/runcbl.cbc"}));

  // The log must show the library loaded before any cleanup action was registered, and the log's
  // registration before the work directory's.
  const std::string log_text = file_text(log[0]);
  const auto load = log_text.find(" - Calling load_acu_library()\n");
  const auto first_registration =
      log_text.find(" - Registered cleanup action: delete '" + log[0] + "'\n");
  const auto second_registration =
      log_text.find(" - Registered cleanup action: deltree '" + work[0] + "'\n");
  EXPECT_LT(load, first_registration);
  EXPECT_LT(first_registration, second_registration);
  // This check is needed because npos is the largest value: a missing second entry would otherwise
  // pass both orderings above.
  EXPECT_NE(second_registration, std::string::npos);
  EXPECT_TRUE(fake::with_verb(record(), "fault").empty());
  shutdown();
}

// A nonzero FAKE_INITV_RESULT makes the fake runtime's initialisation fail. The worker must report
// this as a traceback, unload the library and still exit with code zero.
TEST_F(RuntimeHost, AFailingRuntimeInitialisationIsUnloadedAndReported) {
  config.cobol()["variables"]["FAKE_INITV_RESULT"] = "3";
  start();
  std::vector<std::string> before;
  // before collects every frame received ahead of the traceback. An empty list shows the worker
  // neither registered cleanups nor went online.
  auto message = recv_until(server, proto::is_traceback, kLimit, &before);
  ASSERT_TRUE(message);
  EXPECT_EQ(proto::read_traceback(*message).value()[0],
            "Exception|Exception: CANT_INIZIALIZE_RUNTIME");
  EXPECT_TRUE(before.empty());  // no registration, no ONLINE
  EXPECT_EQ(exit_code(), 0);
  // The runtime saw only its initialisation and then a shutdown, in that order.
  EXPECT_EQ(fake::verbs(record()), (std::vector<std::string>{"initv", "shutdown"}));

  std::string log_text;
  // No registration names the log here, so the test reads the .log file in the temp directory; if
  // there are several, the last one the iterator yields wins.
  for (const auto& entry : fs::directory_iterator(config.path_temp())) {
    if (entry.path().extension() == ".log") log_text = file_text(entry.path());
  }
  const auto load = log_text.find(" - Calling load_acu_library()\n");
  const auto unload = log_text.find(" - Calling unload_acu_library()\n");
  ASSERT_NE(load, std::string::npos);
  ASSERT_NE(unload, std::string::npos);
  EXPECT_LT(load, unload);
}

// Each case damages one part of a fresh configuration. Every start must end in a traceback whose
// first field begins with the expected text, and the process must still exit with code zero.
TEST(RuntimeHostStart, EachStartFailureIsReportedByCauseAndEndsWithCodeZero) {
  struct Case {
    const char* name;
    void (*spoil)(test::WorkerConfig&);
    const char* expected;  // part of the traceback field
  };
  // Because starts_with treats each expected text as a prefix, 'no cobol entry' also matches a
  // longer message. The runtime library case compares only the start of the message, since the
  // rest holds a path. Under '/proc/self' no directory can be created.
  const Case cases[] = {
      {"no cobol entry", [](test::WorkerConfig& c) { c.config["vnl_workers"].erase("cobol"); },
       "KeyError|KeyError: the configuration has no worker entry 'cobol'"},
      {"no path_vcbl", [](test::WorkerConfig& c) { c.cobol()["extra"] = Json::object(); },
       "KeyError|KeyError: the worker entry 'cobol' has no member 'path_vcbl' in 'extra'"},
      {"variable not text", [](test::WorkerConfig& c) { c.cobol()["variables"]["N"] = 5; },
       "TypeError|TypeError: the variable 'N' of the worker entry 'cobol' must be a text, not "
       "integer"},
      {"unknown field", [](test::WorkerConfig& c) { c.cobol()["variables"]["F"] = "{home}"; },
       "KeyError|KeyError: the value of the variable 'F' holds the field '{home}'"},
      {"lone brace", [](test::WorkerConfig& c) { c.cobol()["variables"]["F"] = "a}b"; },
       "ValueError|ValueError: the value of the variable 'F' holds a lone '}'"},
      {"no runtime library",
       [](test::WorkerConfig& c) { c.cobol()["extra"]["path_vcbl"] = c.directory(); },
       "ImportError|ImportError: cannot load the library '"},
      {"work directory not creatable",
       [](test::WorkerConfig& c) { c.config["path_temp"] = "/proc/self"; },
       "OSError|OSError: cannot create a directory in '/proc/self'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, so no damage carries over to the next one.
    WorkerSession w;
    c.spoil(w.config);
    w.start();
    auto message = recv_until(w.server, proto::is_traceback, kLimit);
    ASSERT_TRUE(message);
    const std::string field = proto::read_traceback(*message).value()[0];
    EXPECT_TRUE(field.starts_with(c.expected)) << field;
    EXPECT_EQ(w.exit_code(), 0);
  }
}

// Sets vnl_debug before the worker starts, so the entries these tests look for reach the worker's
// standard output.
class JobMonitorE2e : public test::WorkerTest {
 protected:
  void SetUp() override { config.config["vnl_debug"] = true; }
};

TEST_F(JobMonitorE2e, AnswersPingAndReportsProgressDuringAJob) {
  start_online();
  // Each value stays for 300 ms, several monitor cycles.
  submit(service_descriptor("PROGRESS"), session(), "5,5,9,0;300"s);
  server.send(std::string(proto::PING));
  std::vector<std::string> frames;
  // Collects every frame up to the job's reply, which is a return-code frame followed by a body
  // frame. It returns false if any receive times out.
  auto frames_until_reply = [&] {
    for (;;) {
      auto frame = server.recv(kLimit);
      if (!frame) return false;
      if (proto::is_retcode(*frame)) {
        auto body = server.recv(kLimit);
        return body.has_value();
      }
      frames.push_back(*frame);
    }
  };
  ASSERT_TRUE(frames_until_reply());
  // The script holds 5 twice, but only 5, 9 and 0 are expected, so a value equal to the previous
  // one is not reported again.
  const std::vector<std::string> expected_progress = {
      proto::create_progress(5), proto::create_progress(9), proto::create_progress(0)};
  std::vector<std::string> progress;
  int pongs = 0;
  for (const std::string& f : frames) {
    if (proto::is_progress(f)) progress.push_back(f);
    // The ping sent right after the submission must be answered exactly once, while the job runs.
    if (f == proto::PONG) ++pongs;
  }
  EXPECT_EQ(progress, expected_progress);
  EXPECT_EQ(pongs, 1);
  shutdown();
  EXPECT_NE(stdout_text().find(" - Received ping from server\n"), std::string::npos);
}

// For shutdown and cancel, a ping first shows the job is running. The third case sends nothing and
// relies on a 0.3 s worker-timeout on a SPIN job. Each case must get its acknowledgement, exit
// with 84, shut the runtime down and send no job reply.
TEST(JobMonitorEnd, ShutdownCancelAndTimeOutDuringAJobEndWithCode84) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {proto::SHUTDOWN, proto::SHUTDOWN_ACK},
      {proto::CANCEL, proto::CANCEL_ACK},
      {"", proto::TIMEDOUT}};
  for (const auto& [request, answer] : cases) {
    SCOPED_TRACE(std::string(answer.substr(5)));
    WorkerSession w;
    w.start_online();
    Json service = service_descriptor("SPIN");
    // An empty request marks the time-out case.
    if (request.empty()) service["worker-timeout"] = 0.3;
    w.submit(service, WorkerSession::session(), ""s);
    if (!request.empty()) {
      // The job runs: a ping is answered by the monitor.
      w.server.send(std::string(proto::PING));
      ASSERT_EQ(w.server.recv(kLimit), std::string(proto::PONG));
      w.server.send(std::string(request));
    }
    EXPECT_EQ(w.server.recv(kLimit), std::string(answer));
    EXPECT_EQ(w.exit_code(), 84);
    // The monitor may shut the runtime down before the program has started.
    const auto verbs = fake::verbs(w.record());
    EXPECT_NE(std::find(verbs.begin(), verbs.end(), "shutdown"), verbs.end());
    // Nothing arriving within 0.2 s shows that no job reply follows the acknowledgement.
    EXPECT_FALSE(w.server.recv(0.2));  // no job reply
  }
}

// While a SLEEP job runs, a submit and a progress acknowledgement are sent. Both must be dropped
// with a log entry, the job must still reply 200, and a later ping must be answered again.
TEST_F(JobMonitorE2e, OtherMessagesDuringAJobAreDroppedWithADebugEntry) {
  start_online();
  submit(service_descriptor("SLEEP"), session(), "600"s);
  server.send(std::string(proto::SUBMIT));
  server.send(std::string(proto::PROGRESS_ACK));
  EXPECT_EQ(reply().first, 200);
  server.send(std::string(proto::PING));  // the loop has the channel again
  EXPECT_EQ(server.recv(kLimit), std::string(proto::PONG));
  shutdown();
  const std::string out = stdout_text();
  // Raw strings keep the backslash escapes literal, matching the escaped form in which the worker
  // logs the dropped bytes.
  EXPECT_NE(out.find(R"( - Invalid message b'VNL\x13\x07|submit' on a busy worker)"),
            std::string::npos);
  EXPECT_NE(out.find(R"( - Invalid message b'VNL\x13\x07|ack|progress' on a busy worker)"),
            std::string::npos);
}

}  // namespace
}  // namespace vnl
