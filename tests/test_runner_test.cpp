// The in-process test runner with the scripted runtime loaded into this
// process: how it finds a service, what it returns for each kind of body, and
// that a failed program leaves the process running.
//
// The runner builds one runtime context per process, from the configuration
// that VNL_CONFIG_FILE names when the first test runs; every test of the
// process shares it and the process's current directory.
#include "modcobol/test_runner.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/platform.h"
#include "fake_record.h"
#include "file_text.h"
#include "modcobol/cobol_context.h"
#include "worker_config.h"

namespace vnl {
namespace {

namespace fs = std::filesystem;

using test::file_text;

// The configuration of this process: cobol debugging on, which the runner
// honours.
test::WorkerConfig& process_config() {
  static test::WorkerConfig config(VNL_FAKE_VCBL_DIR);
  static const bool ready = [] {
    config.cobol()["debug"] = true;
    ::setenv("VNL_CONFIG_FILE", config.write().c_str(), 1);
    return true;
  }();
  (void)ready;
  return config;
}

const Json kSession = {{"ses", Json::object()}};

class TestRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ =
        config_.directory() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(root_);
    fs::current_path(root_);
  }

  // Writes a descriptor file for `program` with the members `more`.
  static void write_service(const std::string& path, const std::string& program,
                            const Json& more = Json::object()) {
    Json descriptor = {
        {"program", program}, {"encoding", "utf-8"}, {"lang", "cobol"}, {"wait", true}};
    for (const auto& [key, value] : more.items()) descriptor[key] = value;
    fs::create_directories(fs::path(path).parent_path());
    platform::replace_file(path, json_indented(descriptor));
  }

  // Runs `call` and checks that it fails with this kind and message.
  static void expect_failure(const std::function<void()>& call, const std::string& kind,
                             const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), kind);
      EXPECT_EQ(std::string(e.what()), message);
    }
  }

  test::WorkerConfig& config_ = process_config();
  std::string root_;  // a directory of this test's own
};

TEST_F(TestRunner, FindsAServiceBelowTheCurrentDirectoryFirstThenBelowPathAmbiente) {
  const std::string here = root_ + "/here";
  const std::string env = root_ + "/env";
  const Json text = {{"content-type", "text/plain"}};
  write_service(here + "/svc/both.json", "SESSION", text);
  write_service(env + "/svc/both.json", "ECHO", text);
  write_service(env + "/svc/env_only.json", "ECHO", text);
  const Json resenv = {{"PATH_AMBIENTE", env}};
  const Json from_here = json_compact(kSession);  // what SESSION answers
  const Json from_env = "request";                // what ECHO answers
  struct Case {
    const char* what;
    std::string svc;
    Json resenv;
    Json response;
  };
  const Case cases[] = {
      {"a name without .json", "svc/both", resenv, from_here},
      {"a name with .json and leading slashes", "//svc/both.json", resenv, from_here},
      {"only below PATH_AMBIENTE", "svc/env_only", resenv, from_env},
      {"an absolute name without PATH_AMBIENTE", env + "/svc/env_only", Json::object(), from_env},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::current_path(here);
    const TestResult result = cobol_test(c.svc, kSession, "request", c.resenv);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.response, c.response);
  }
  // A call leaves the process in its work directory, so the same relative
  // name is now found below PATH_AMBIENTE.
  EXPECT_EQ(fs::current_path(), cobol_ctx()->work_directories().wrkpath());
  EXPECT_EQ(cobol_test("svc/both", kSession, "request", resenv).response, from_env);
}

TEST_F(TestRunner, AServiceFoundNowhereIsReportedAndFailsWithJsonNotFound) {
  ::testing::internal::CaptureStdout();
  expect_failure(
      [&] {
        cobol_test("nope", kSession, "", {{"PATH_AMBIENTE", root_}});
      },
      "Exception", "JSON_NOT_FOUND");
  EXPECT_NE(
      ::testing::internal::GetCapturedStdout().find("Errore: Service 'nope.json' not found\n"),
      std::string::npos);
  expect_failure([] { cobol_test(5, kSession, "", Json::object()); }, "AssertionError",
                 "Invalid service descriptor");
}

TEST_F(TestRunner, AFailedProgramReturns500WithTheParsedReplyAndTheProcessGoesOn) {
  write_service(root_ + "/missing.json", "NOSUCH");
  write_service(root_ + "/echo.json", "ECHO");
  const std::size_t mark = fake::read_record(config_.record_file()).size();
  const TestResult failed = cobol_test("missing", kSession, "", Json::object());
  EXPECT_EQ(failed.status, 500);
  ASSERT_TRUE(failed.response.is_object());
  EXPECT_EQ(failed.response["Exception"], "CobolError");
  EXPECT_EQ(failed.response["ExitCode"], 4);
  // Debugging is allowed here, so the call error has its name.
  EXPECT_EQ(json_compact(failed.response["Info"]),
            json_compact(Json{{"ExitCodeName", "COBOL_CALL_ERROR"},
                              {"ExitCodeDescr", "The called program could not be run"},
                              {"CallError", 1},
                              {"CallErrorName", "CS_MISSING"},
                              {"CallErrorDescr", "Program file is missing or inaccessible"}}));
  EXPECT_FALSE(cobol_ctx()->do_exit());

  const TestResult next =
      cobol_test("echo", kSession, Json{{"ok", true}}, Json{{"PATH_AMBIENTE", root_}});
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.response, (Json{{"ok", true}}));

  // The cleanup after the failure ran in full: variables reset.
  const auto record = fake::read_record(config_.record_file());
  std::vector<std::string> verbs;
  for (std::size_t i = mark; i < record.size(); ++i) {
    const std::string& verb = record[i].verb;
    if (verb == "cobol" || verb == "cancel_all" || verb == "reset") verbs.push_back(verb);
  }
  EXPECT_EQ(verbs, (std::vector<std::string>{"cobol", "cancel_all", "reset", "cobol", "cancel_all",
                                             "reset"}));
  EXPECT_TRUE(fake::with_verb(record, "fault").empty());

  // The runtime runs in debug mode, with the trace variables.
  const std::string wrk = cobol_ctx()->work_directories().wrkpath();
  const auto initv = fake::with_verb(record, "initv");
  ASSERT_EQ(initv.size(), 1u);
  EXPECT_EQ(initv[0].fields,
            (std::vector<std::string>{"7", VNL_FAKE_VCBL_DIR "/runcbl", "-d", "-z", "-e",
                                      wrk + "/runcbl.log", "-c", wrk + "/runcbl.cbc"}));
  EXPECT_TRUE(file_text(wrk + "/runcbl.cbc")
                  .ends_with("VARNELWS_PATH_VCBL " VNL_FAKE_VCBL_DIR
                             "\nFILE_TRACE 31\nTRACE_STYLE 31\nFILE_TRACE_FLUSH 1\n"
                             "MAX_ERROR_LINES 0\n"));
  const std::string log = file_text(cobol_ctx()->worker_log().log_file());
  EXPECT_NE(log.find(" - Debug start:\n"), std::string::npos);
  EXPECT_NE(log.find(" - Debug end:\n"), std::string::npos);
}

TEST_F(TestRunner, BodiesOfOtherContentTypesComeBackAsDecodedText) {
  write_service(root_ + "/text.json", "ECHO",
                {{"content-type", "text/plain"}, {"encoding", "cp1252"}});
  const Json resenv = {{"PATH_AMBIENTE", root_}};
  TestResult result = cobol_test("text", kSession, "caf\xe9", resenv);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.response, "caf\u00e9");
  // A JSON body of the worker's own comes back as text as well.
  result = cobol_test("text", kSession, std::string(4097, 'r'), resenv);
  EXPECT_EQ(result.status, 400);
  EXPECT_EQ(result.response, R"({"Error": "InvalidRequest"})");
}

TEST_F(TestRunner, ABodyThatIsNotJsonComesBackAsCorruptedJsonResponse) {
  write_service(root_ + "/echo.json", "ECHO");
  Json without_encoding = test::service_descriptor("ECHO");
  without_encoding.erase("encoding");
  const std::function<TestResult()> calls[] = {
      [] { return cobol_test("echo", kSession, "not json", Json::object()); },
      [] { return cobol_test("echo", kSession, "\"\xff\"", Json::object()); },
      [&] { return cobol_test_run(without_encoding, kSession, "{}", Json::object()); },
  };
  for (const auto& call : calls) {
    fs::current_path(root_);
    const TestResult result = call();
    EXPECT_EQ(result.status, 200);
    ASSERT_TRUE(result.response.is_object() && result.response.size() == 1) << result.response;
    const Json& message = result.response["CORRUPTED_JSON_RESPONSE"];
    EXPECT_TRUE(message.is_string() && !message.get<std::string>().empty()) << result.response;
  }
}

TEST_F(TestRunner, ARequestGivenAsAJsonObjectReachesTheProgramAsCompactJson) {
  write_service(root_ + "/echo.json", "ECHO", {{"content-type", "text/plain"}});
  const TestResult result =
      cobol_test("echo", kSession, Json{{"name", "Zo\u00eb"}, {"list", {1, 2}}}, Json::object());
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.response, R"({"name": "Zo\u00eb", "list": [1, 2]})");
}

}  // namespace
}  // namespace vnl
