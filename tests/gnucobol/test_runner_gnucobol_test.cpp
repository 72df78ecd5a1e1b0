// The in-process test runner with our GnuCOBOL runtime: the example hello
// service runs inside this process and answers its parsed JSON, whatever
// the request.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/json_writer.h"
#include "modcobol/test_runner.h"
#include "worker_config.h"

namespace vnl {
namespace {

TEST(GnuCobolTestRunner, TheHelloServiceRunsInProcess) {
  test::WorkerConfig config(VNL_VCBL_DIR);
  ::setenv("VNL_CONFIG_FILE", config.write().c_str(), 1);
  const Json resenv = {{"PATH_AMBIENTE", VNL_EXAMPLE_SERVICES "/hello"}};
  const Json session = {{"ses", {{"environ", {{"DEMO_USER", "ada"}}}}}};
  for (int round = 0; round < 2; ++round) {
    const TestResult result = cobol_test("hello", session, Json{{"name", "Ada"}}, resenv);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(
        json_compact(result.response),
        R"({"greeting": "Hello, Ada!", "user": "ada", "session": {"ses": {"environ": {"DEMO_USER": "ada"}}}})");
  }
}

// hello is built with runtime checks: a request it cannot use gets the
// world's greeting, and a name longer than it keeps is cut, never read past.
TEST(GnuCobolTestRunner, TheHelloServiceGreetsWhateverTheRequest) {
  test::WorkerConfig config(VNL_VCBL_DIR);
  ::setenv("VNL_CONFIG_FILE", config.write().c_str(), 1);
  const Json resenv = {{"PATH_AMBIENTE", VNL_EXAMPLE_SERVICES "/hello"}};
  const std::string long_name(300, 'N');
  const struct {
    Json request;
    std::string greeting;
  } cases[] = {
      {"", "Hello, world!"},
      {Json{{"other", 1}}, "Hello, world!"},
      {Json{{"name", ""}}, "Hello, world!"},
      // The request is JSON text: the escaped backslash reaches hello as two.
      {Json{{"name", "a\\b"}}, "Hello, a//b!"},
      {Json{{"name", long_name}}, "Hello, " + long_name.substr(0, 200) + "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json_compact(c.request));
    const TestResult result = cobol_test("hello", Json{{"ses", Json::object()}}, c.request, resenv);
    ASSERT_EQ(result.status, 200) << json_compact(result.response);
    EXPECT_EQ(result.response.value("greeting", ""), c.greeting);
  }
}

}  // namespace
}  // namespace vnl
