// The in-process test runner with our GnuCOBOL runtime: the example hello
// service runs inside this process and answers its parsed JSON.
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

}  // namespace
}  // namespace vnl
