// varnelCBL_test run as a program against the scripted runtime: what it
// prints and its exit status for each kind of outcome.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/platform.h"
#include "file_text.h"
#include "worker_config.h"

extern char** environ;

namespace vnl {
namespace {

namespace fs = std::filesystem;

using test::file_text;

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the tool in `directory` with `args`; VNL_CONFIG_FILE is `config_env`
// or unset.
ToolRun run_tool(const std::string& directory, std::vector<std::string> args,
                 const std::optional<std::string>& config_env) {
  const std::string out = directory + "/tool.out";
  const std::string err = directory + "/tool.err";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("VNL_CONFIG_FILE=")) env.emplace_back(*e);
  }
  if (config_env) env.push_back("VNL_CONFIG_FILE=" + *config_env);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), VNL_TEST_TOOL_EXE);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
        ::chdir(directory.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ToolRun run;
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  run.out = file_text(out);
  run.err = file_text(err);
  return run;
}

class VarnelCblTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = config_.directory() + "/services";
    fs::create_directories(services_ + "/app");
    const std::pair<const char*, Json> services[] = {
        {"app/echo.json", {{"program", "ECHO"}, {"content-type", "text/plain"}}},
        {"app/env.json", {{"program", "ENV"}, {"content-type", "text/plain"}}},
        {"app/json_echo.json", {{"program", "ECHO"}}},
        {"app/missing.json", {{"program", "NOSUCH"}}},
    };
    for (const auto& [name, members] : services) {
      Json descriptor = members;
      descriptor["encoding"] = "utf-8";
      descriptor["lang"] = "cobol";
      descriptor["wait"] = true;
      platform::replace_file(services_ + "/" + name, json_indented(descriptor));
    }
  }

  ToolRun run(std::vector<std::string> args, bool with_config_env = true) {
    return run_tool(services_, std::move(args),
                    with_config_env ? std::optional(config_.config_file()) : std::nullopt);
  }

  test::WorkerConfig config_{VNL_FAKE_VCBL_DIR};
  std::string services_;
};

TEST_F(VarnelCblTest, PrintsTheStatusAndTheResponseAndExitsWithZeroOn200) {
  platform::replace_file(services_ + "/request.json", R"({"a": [1, 2]})");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool with_config_env;
    std::string printed;  // the output ends with it
  };
  const Case cases[] = {
      {"text", {"app/echo", "--request", "hello"}, true, "Status: 200\nhello\n"},
      {"JSON from a file, given with --config",
       {"--config", config_.config_file(), "app/json_echo.json", "--request-file", "request.json"},
       false,
       "Status: 200\n{\n    \"a\": [\n        1,\n        2\n    ]\n}\n"},
      {"session and resource environment",
       {"app/env", "--session", R"({"ses": {"environ": {"S": "from session"}}})", "--resenv",
        R"({"R": "from resource"})", "--request", "S\nR\n"},
       true,
       "Status: 200\nS=from session\nR=from resource\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun result = run(c.args, c.with_config_env);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find(c.printed), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(VarnelCblTest, RunsTheSameServiceAgainWithCount) {
  const ToolRun result = run({"app/echo", "--request", "again", "--count", "3"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::size_t runs = 0;
  for (std::size_t at = 0; (at = result.out.find("Status: 200\nagain\n", at)) != std::string::npos;
       ++at) {
    ++runs;
  }
  EXPECT_EQ(runs, 3u) << result.out;
  EXPECT_NE(result.out.find("3 runs in "), std::string::npos);
}

TEST_F(VarnelCblTest, ExitsWithOneWhenTheServiceAnswersAnotherStatus) {
  const ToolRun result = run({"app/missing"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("Status: 500\n{\n    \"Exception\": \"CobolError\",\n"),
            std::string::npos)
      << result.out;
}

TEST_F(VarnelCblTest, ExitsWithTwoAndNamesTheCauseWhenTheServiceCannotRun) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool with_config_env;
    std::string message;
  };
  const Case cases[] = {
      {"no descriptor", {"app/nope"}, true, "'app/nope'"},
      {"no configuration", {"app/echo"}, false, "VNL_CONFIG_FILE"},
      {"a configuration file that is not there",
       {"app/echo", "--config", "/nonexistent/config.json"},
       false,
       "/nonexistent/config.json"},
      {"a session that is not JSON", {"app/echo", "--session", "{ses"}, true, "--session"},
      {"a request file that is not there",
       {"app/echo", "--request-file", "gone.txt"},
       true,
       "gone.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun result = run(c.args, c.with_config_env);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.err.starts_with("varnelCBL_test: ")) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  EXPECT_NE(run({"app/nope"}).err.find("JSON_NOT_FOUND"), std::string::npos);
}

TEST_F(VarnelCblTest, HelpExplainsTheToolAndABadCommandLineFails) {
  const ToolRun help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* word : {"PATH_AMBIENTE", "VNL_CONFIG_FILE", "--session", "Exit status"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  EXPECT_NE(run({}).exit_code, 0);
  EXPECT_NE(run({"app/echo", "--request", "a", "--request-file", "b"}).exit_code, 0);
}

}  // namespace
}  // namespace vnl
