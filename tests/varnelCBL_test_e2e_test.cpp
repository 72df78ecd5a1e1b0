// varnelCBL_test run as a program against the scripted runtime: what it
// prints and its exit status for each kind of outcome, its time limit, the
// files it leaves, and what --check finds.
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

// The test process's own environment; run_tool copies it into the child minus any VNL_CONFIG_FILE
// entry, so each test alone decides whether the tool sees a configuration through the environment.
extern char** environ;

namespace vnl {
namespace {

namespace fs = std::filesystem;

using test::file_text;

// The result of one run of the tool, read after the process ended. exit_code stays -1 when the
// fork or the wait failed or the process ended by a signal rather than by exit; out and err hold
// the complete text written to standard output and standard error.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the tool in `directory` with `args`; VNL_CONFIG_FILE is `config_env`
// or unset.
ToolRun run_tool(const std::string& directory, std::vector<std::string> args,
                 const std::optional<std::string>& config_env) {
  // Output goes to files in the run's directory rather than to pipes, so the parent can simply
  // wait and read afterwards; O_TRUNC in the child clears what an earlier run in the same
  // directory left there.
  const std::string out = directory + "/tool.out";
  const std::string err = directory + "/tool.err";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("VNL_CONFIG_FILE=")) env.emplace_back(*e);
  }
  if (config_env) env.push_back("VNL_CONFIG_FILE=" + *config_env);
  // execve takes null-terminated arrays of char*; these point into the strings of `env` and
  // `args`, so neither vector may change after its pointer array is built.
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The executable goes first, as argv[0], which is also the path given to execve.
  args.insert(args.begin(), VNL_TEST_TOOL_EXE);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // All strings and arrays are built before the fork, so the child only opens, duplicates, changes
  // directory and execs.
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed redirection or chdir ends the child with 126, a failed exec with 127, so a broken
    // setup shows as an exit code no test expects instead of a hang.
    if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
        ::chdir(directory.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ToolRun run;
  int status = 0;
  // With a negative pid, a failed waitpid or a signal ending the process, exit_code keeps its -1.
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  // The files are read only once the child has been reaped, so they hold everything it wrote.
  run.out = file_text(out);
  run.err = file_text(err);
  return run;
}

// Each test gets a fresh WorkerConfig on the scripted runtime's directory and a services root
// below the configuration's directory with descriptors under app/; the tool runs in that root
// unless a test calls run_tool with another directory.
class VarnelCblTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = config_.directory() + "/services";
    fs::create_directories(services_ + "/app");
    // json_echo has no content-type, and the tests read its answers as JSON; spin's worker-timeout
    // is a number (1 s), which the time-limit test needs to tell it from a quoted one.
    const std::pair<const char*, Json> services[] = {
        {"app/echo.json", {{"program", "ECHO"}, {"content-type", "text/plain"}}},
        {"app/env.json", {{"program", "ENV"}, {"content-type", "text/plain"}}},
        {"app/json_echo.json", {{"program", "ECHO"}}},
        {"app/missing.json", {{"program", "NOSUCH"}}},
        {"app/spin.json", {{"program", "SPIN"}, {"worker-timeout", 1}}},
    };
    for (const auto& [name, members] : services) add_service(name, members);
  }

  // Writes the descriptor `name` below the services' root: `members`
  // completed with what the loader requires.
  void add_service(const std::string& name, Json members) {
    // Only keys the caller left out are filled in, so a descriptor can still override them, as the
    // check test does with lang "fortran" and encoding "klingon".
    for (const auto& [key, value] :
         {std::pair<const char*, Json>{"encoding", "utf-8"}, {"lang", "cobol"}, {"wait", true}}) {
      if (!members.contains(key)) members[key] = value;
    }
    // Writing the same name again replaces the earlier descriptor, which lets the check tests
    // reuse app/checked.json for each case.
    platform::replace_file(services_ + "/" + name, json_indented(members));
  }

  // What the configuration's path_temp holds: the tool's leftovers.
  std::vector<std::string> path_temp_entries() const {
    // Directory order is unspecified, so callers compare with an empty vector or check the size
    // and look each entry up.
    std::vector<std::string> entries;
    // With the error_code overload, a path_temp that does not exist gives an empty list instead of
    // an exception, so "left nothing" also holds when the directory was never made.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(config_.path_temp(), ec)) {
      entries.push_back(entry.path().string());
    }
    return entries;
  }

  // By default VNL_CONFIG_FILE names the fixture's configuration; passing false tests --config and
  // the error for a missing configuration.
  ToolRun run(std::vector<std::string> args, bool with_config_env = true) {
    return run_tool(services_, std::move(args),
                    with_config_env ? std::optional(config_.config_file()) : std::nullopt);
  }

  // A member initializer runs before SetUp, which needs config_.directory().
  test::WorkerConfig config_{VNL_FAKE_VCBL_DIR};
  std::string services_;
};

TEST_F(VarnelCblTest, PrintsTheStatusAndTheResponseAndExitsWithZeroOn200) {
  // Printed as the program wrote it: digits and characters keep their
  // spelling, and nothing is re-indented.
  platform::replace_file(services_ + "/request.json", "{\"amount\": 1234.50, \"name\": \"Zo\xc3\xab\"}");
  // `printed` may appear anywhere in the output, so whatever the tool prints before the status
  // line is not checked.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool with_config_env;
    std::string printed;  // the output ends with it
  };
  // In the third case ENV's request lists variable names one per line, and it answers NAME=value
  // for each; S arrives through --session under ses.environ, R through --resenv.
  const Case cases[] = {
      {"text", {"app/echo", "--request", "hello"}, true, "Status: 200\nhello\n"},
      {"JSON from a file, given with --config",
       {"--config", config_.config_file(), "app/json_echo.json", "--request-file", "request.json"},
       false,
       "Status: 200\n{\"amount\": 1234.50, \"name\": \"Zo\xc3\xab\"}\n"},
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
    // A successful run writes nothing at all to standard error.
    EXPECT_EQ(result.err, "");
  }
}

// A record service takes JSON and answers JSON: ECHO returns the request
// record as the response record, whose packed field holds a zero byte.
TEST_F(VarnelCblTest, ARecordServiceTakesJsonAndAnswersItsResponseRecordAsJson) {
  // S9(3) COMP-3 stores three digits and a sign in two packed bytes; JSON members are the field
  // names in lower case (NAME as name, GREETED as greeted).
  platform::replace_file(services_ + "/app/REQ.cpy",
                         "       01 REQ.\n          05 NAME PIC X(5).\n"
                         "          05 QTY PIC S9(3) COMP-3.\n");
  platform::replace_file(services_ + "/app/RES.cpy",
                         "       01 RES.\n          05 GREETED PIC X(5).\n"
                         "          05 AMOUNT PIC S9(3) COMP-3.\n");
  add_service("app/record_echo.json",
              {{"program", "ECHO"}, {"record", {{"request", "REQ.cpy"}, {"response", "RES.cpy"}}}});
  // "Ada" is shorter than PIC X(5); the search for "Ada" followed by a closing quote shows the
  // padding is not part of the answered value.
  ToolRun result = run({"app/record_echo", "--request", R"({"name": "Ada", "qty": -7})"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("Status: 200\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(R"("greeted": "Ada")"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(R"("amount": -7)"), std::string::npos) << result.out;

  // 1000 has four digits, one more than S9(3) holds, and age is no field of REQ; both are reported
  // in one 400 answer, each under its own code, and the tool exits with 1.
  result = run({"app/record_echo", "--request", R"({"qty": 1000, "age": 1})"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("Status: 400\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(R"("code": "too_many_digits")"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(R"("code": "unknown_member")"), std::string::npos) << result.out;
}

TEST_F(VarnelCblTest, RunsTheSameServiceAgainWithCount) {
  const ToolRun result = run({"app/echo", "--request", "again", "--count", "3"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::size_t runs = 0;
  // Each search restarts one past the previous match; the pattern cannot overlap itself, so three
  // matches mean three runs.
  for (std::size_t at = 0; (at = result.out.find("Status: 200\nagain\n", at)) != std::string::npos;
       ++at) {
    ++runs;
  }
  EXPECT_EQ(runs, 3u) << result.out;
  // After the runs, a summary beginning with the count of runs follows.
  EXPECT_NE(result.out.find("3 runs in "), std::string::npos);
}

TEST_F(VarnelCblTest, ExitsWithOneWhenTheServiceAnswersAnotherStatus) {
  // No request is given; the 500 answer is an object indented by four spaces whose first member is
  // the Exception, and any status other than 200 gives exit 1.
  const ToolRun result = run({"app/missing"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("Status: 500\n{\n    \"Exception\": \"CobolError\",\n"),
            std::string::npos)
      << result.out;
}

// Exit 3 means the status was 200 but the body could not be read as the service's content type
// requires.
TEST_F(VarnelCblTest, ExitsWithThreeWhenA200CannotBeRead) {
  // Not JSON for an application/json service: the text, then why.
  ToolRun result = run({"app/json_echo", "--request", "plain words"});
  EXPECT_EQ(result.exit_code, 3) << result.out << result.err;
  // json_echo declares no content-type, yet its answer is parsed as JSON: the raw text is printed,
  // then the parse error.
  EXPECT_NE(result.out.find("Status: 200\nplain words\nNot JSON: "), std::string::npos)
      << result.out;
  // Not UTF-8 for a text one: nothing to print but the reason.
  result = run({"app/echo", "--request", "caf\xe9"});
  EXPECT_EQ(result.exit_code, 3) << result.out << result.err;
  EXPECT_NE(result.out.find("Status: 200\n{\n    \"CORRUPTED_JSON_RESPONSE\": "),
            std::string::npos)
      << result.out;
  // A program that answers the runner's own object is read like any other.
  result = run({"app/json_echo", "--request", R"({"CORRUPTED_JSON_RESPONSE": "mine"})"});
  // The member name in the program's own answer is not taken as the runner's marker: exit 0.
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST_F(VarnelCblTest, ARunPastItsTimeLimitEndsTheToolWith124AndLeavesNothing) {
  // The limit "1" is a string, not a number, so the tool falls back to the configuration's
  // worker_timeout, set to 1 below.
  add_service("app/spin_text_limit.json", {{"program", "SPIN"}, {"worker-timeout", "1"}});
  config_.config["worker_timeout"] = 1;
  // The tool reads the configuration from its file, so the changed value must be written before
  // the first run.
  config_.write();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  };
  // Together the cases give the order of sources: --timeout (0.2) beats the descriptor's numeric
  // 1, and a numeric descriptor value beats the configuration, since both are 1 yet the descriptor
  // is named.
  const Case cases[] = {
      {"the descriptor's limit",
       {"app/spin"},
       "time limit of 1 s (the descriptor's worker-timeout)"},
      {"--timeout", {"app/spin", "--timeout", "0.2"}, "time limit of 0.2 s (--timeout)"},
      {"a limit in quotes: the configuration's instead",
       {"app/spin_text_limit"},
       "time limit of 1 s (the configuration's worker_timeout)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun result = run(c.args);
    // The tool stops the program by ending its own process with 124, and the message names the
    // limit and where it came from.
    EXPECT_EQ(result.exit_code, 124) << result.out << result.err;
    EXPECT_NE(result.err.find("varnelCBL_test: the run of '" + c.args[0] + "' passed its " +
                              c.message + "; the program was stopped by ending this process"),
              std::string::npos)
        << result.err;
    // Even a run ended by its time limit leaves no work directory or log in path_temp.
    EXPECT_EQ(path_temp_entries(), std::vector<std::string>{});
  }
  // The warning about the quoted limit is checked in a separate run, since the loop looks only at
  // the timeout message.
  const ToolRun quoted = run({"app/spin_text_limit"});
  EXPECT_NE(quoted.err.find(R"(warning: the descriptor's worker-timeout ("1") is not a number)"),
            std::string::npos)
      << quoted.err;
  // 0: no limit; the echo answers at once.
  EXPECT_EQ(run({"app/echo", "--timeout", "0", "--request", "x"}).exit_code, 0);
}

TEST_F(VarnelCblTest, RemovesItsWorkDirectoryAndLogUnlessKept) {
  // Two runs in one invocation still leave path_temp empty.
  EXPECT_EQ(run({"app/echo", "--request", "x", "--count", "2"}).exit_code, 0);
  EXPECT_EQ(path_temp_entries(), std::vector<std::string>{});
  // Also when the service cannot run after the runtime context was made.
  EXPECT_EQ(run({"app/nope"}).exit_code, 2);
  EXPECT_EQ(path_temp_entries(), std::vector<std::string>{});

  // With --keep the work directory and the worker log stay, and standard error lists each path on
  // its own line indented by two spaces.
  const ToolRun kept = run({"app/echo", "--request", "x", "--keep"});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  const std::vector<std::string> entries = path_temp_entries();
  EXPECT_EQ(entries.size(), 2u);  // the work directory and the worker log
  for (const std::string& entry : entries) {
    EXPECT_NE(kept.err.find("\n  " + entry + "\n"), std::string::npos) << kept.err;
  }
}

TEST_F(VarnelCblTest, TheEnvironmentRootFindsTheServiceAndReachesTheProgram) {
  // From another directory: the service is only below the root.
  const std::string elsewhere = config_.directory();
  // Two ways of giving the root: --env-root, or PATH_AMBIENTE in the resource environment; either
  // way ENV shows PATH_AMBIENTE set to services_.
  for (const std::vector<std::string>& root :
       {std::vector<std::string>{"--env-root", services_},
        std::vector<std::string>{"--resenv", R"({"PATH_AMBIENTE": ")" + services_ + R"("})"}}) {
    std::vector<std::string> args = {"app/env", "--request", "PATH_AMBIENTE"};
    args.insert(args.end(), root.begin(), root.end());
    const ToolRun result = run_tool(elsewhere, args, config_.config_file());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("Status: 200\nPATH_AMBIENTE=" + services_ + "\n"), std::string::npos)
        << result.out;
  }
}

TEST_F(VarnelCblTest, AnEnvironmentOfTheGatewaysResourcesFileIsTheResourceEnvironment) {
  // The gateway's resources file: every environment by name, a relative
  // PATH_AMBIENTE taken from the file's directory.
  const std::string resources = config_.directory() + "/resources.json";
  // PATH_AMBIENTE "services" is relative, so it is taken from resources.json's directory,
  // config_.directory(), which makes it services_.
  platform::replace_file(resources, R"({"other": {"PATH_AMBIENTE": "/nowhere"},
                                        "demo": {"PATH_AMBIENTE": "services", "R": "demo's"}})");
  // A working directory holding neither app/env nor services, so only the file's directory can
  // make the path come out right.
  const std::string elsewhere = config_.directory() + "/elsewhere";
  fs::create_directories(elsewhere);
  const ToolRun result = run_tool(
      elsewhere, {"app/env", "--request", "PATH_AMBIENTE\nR", "--resenv-file", resources, "--env", "demo"},
      config_.config_file());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("Status: 200\nPATH_AMBIENTE=" + services_ + "\nR=demo's\n"),
            std::string::npos)
      << result.out;

  // An unknown name gives exit 2 and lists the file's environments in the file's order: other,
  // demo.
  const ToolRun unknown = run({"app/env", "--resenv-file", resources, "--env", "test"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("no environment 'test' in the resources file '" + resources +
                             "' (it has: other, demo)"),
            std::string::npos)
      << unknown.err;
}

TEST_F(VarnelCblTest, CheckWarnsAboutWhatTheLoaderLetsThroughWithoutRunningTheProgram) {
  // Modules for the scripted runtime's programs, where the runtime would
  // look for them: the descriptors' directory.
  for (const char* module : {"ECHO.so", "SPIN.so", "Mixed.so"}) {
    // Empty files are enough, since the check looks for module files by name; Mixed.so differs
    // from the program MIXED only in case.
    platform::replace_file(services_ + "/app/" + module, "");
  }
  struct Case {
    const char* what;
    Json descriptor;
    std::vector<std::string> more;  // further arguments
    std::string finding;            // in the output; empty: none
  };
  // Each case rewrites app/checked.json, and add_service fills encoding, lang and wait again, so
  // nothing carries over from the previous case; a finding means exit 4, no finding exit 0 with
  // "Check: no findings".
  const Case cases[] = {
      {"clean", {{"program", "ECHO"}, {"worker-timeout", 0}}, {}, ""},
      {"a time limit in quotes",
       {{"program", "ECHO"}, {"worker-timeout", "10"}},
       {},
       "warning: worker-timeout \"10\" is not a number: a worker runs the call without a time "
       "limit"},
      {"a negative time limit", {{"program", "ECHO"}, {"worker-timeout", -1}}, {}, "is below 0"},
      {"a response size in quotes",
       {{"program", "ECHO"}, {"response-size", "65536"}},
       {},
       "warning: response-size \"65536\" is not a number: every call fails with status 500"},
      {"an unknown encoding",
       {{"program", "ECHO"}, {"encoding", "klingon"}},
       {},
       "warning: encoding \"klingon\" names no encoding the worker knows (unknown encoding: "
       "klingon)"},
      {"no module",
       {{"program", "NOSUCH"}},
       {},
       "warning: program 'NOSUCH' is not found as a module: no NOSUCH.so in " + services_ + "/app"},
      {"a module in another case",
       {{"program", "MIXED"}},
       {},
       services_ + "/app/Mixed.so differs from the module name MIXED.so in case only"},
      {"a relative CODE_PREFIX",
       {{"program", "ECHO"}},
       {"--resenv", R"({"CODE_PREFIX": "lib"})"},
       "CODE_PREFIX directory 'lib' is relative"},
      {"a program path that is not there",
       {{"program", "/nowhere/PROG"}},
       {},
       "program '/nowhere/PROG' is not found: no file '/nowhere/PROG' or '/nowhere/PROG.so'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    add_service("app/checked.json", c.descriptor);
    std::vector<std::string> args = {"app/checked", "--check"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const ToolRun result = run(args);
    EXPECT_TRUE(result.out.starts_with("Descriptor: " + services_ + "/app/checked.json\n"))
        << result.out;
    if (c.finding.empty()) {
      EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
      EXPECT_NE(result.out.find("Check: no findings\n"), std::string::npos) << result.out;
    } else {
      EXPECT_EQ(result.exit_code, 4) << result.out << result.err;
      EXPECT_NE(result.out.find(c.finding), std::string::npos) << result.out;
    }
    // No "Status: " line shows that --check alone never ran the program.
    EXPECT_EQ(result.out.find("Status: "), std::string::npos) << "the program ran";
  }
  // What the loader refuses is an error.
  add_service("app/checked.json", {{"program", "ECHO"}, {"lang", "fortran"}});
  const ToolRun refused = run({"app/checked", "--check"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("does not support 'fortran' services"), std::string::npos)
      << refused.err;
}

TEST_F(VarnelCblTest, CheckWithRunChecksTheResponseAgainstTheContentType) {
  // ECHO.so exists, so the module check finds nothing and only the response checks differ between
  // cases.
  platform::replace_file(services_ + "/app/ECHO.so", "");
  struct Case {
    const char* what;
    Json content_type;
    const char* request;
    int exit_code;
    const char* finding;  // nullptr: none
  };
  // A non-JSON answer gives exit 3 under plain application/json, as an unreadable 200 does in a
  // normal run, but a warning and exit 4 when the media type carries a charset parameter.
  const Case cases[] = {
      {"JSON", "application/json", R"({"a": 1})", 0, nullptr},
      {"not JSON", "application/json", "plain", 3, "warning: the response cannot be read: "},
      {"not JSON, the media type with a parameter", "application/json; charset=utf-8", "plain", 4,
       "warning: the content type is application/json; charset=utf-8 but the response is not "
       "JSON: "},
      {"text", "text/plain", "plain", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    add_service("app/checked.json", {{"program", "ECHO"}, {"content-type", c.content_type}});
    // --run makes --check also run the program, so each case must print a 200 status.
    const ToolRun result = run({"app/checked", "--check", "--run", "--request", c.request});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    EXPECT_NE(result.out.find("Status: 200\n"), std::string::npos) << result.out;
    if (c.finding != nullptr) {
      EXPECT_NE(result.out.find(c.finding), std::string::npos) << result.out;
    } else {
      EXPECT_NE(result.out.find("Check: no findings\n"), std::string::npos) << result.out;
    }
  }
}

TEST_F(VarnelCblTest, ExitsWithTwoAndNamesTheCauseWhenTheServiceCannotRun) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool with_config_env;
    std::string message;
  };
  // Every cause gives exit 2 and a message starting with the tool's name that contains what is
  // missing or wrong.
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
  // The message for a missing descriptor also carries JSON_NOT_FOUND.
  EXPECT_NE(run({"app/nope"}).err.find("JSON_NOT_FOUND"), std::string::npos);
}

TEST_F(VarnelCblTest, HelpExplainsTheToolAndABadCommandLineFails) {
  const ToolRun help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* word : {"PATH_AMBIENTE", "VNL_CONFIG_FILE", "--session", "--env-root", "--check",
                           "Exit status", "124  a run passed its time limit"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  // No arguments, both --request and --request-file, and --run without --check are all usage
  // errors with exit 2.
  EXPECT_EQ(run({}).exit_code, 2);
  EXPECT_EQ(run({"app/echo", "--request", "a", "--request-file", "b"}).exit_code, 2);
  EXPECT_EQ(run({"app/echo", "--run"}).exit_code, 2);
}

}  // namespace
}  // namespace vnl
