// vnl_dispatch as a developer runs it: the real tool against real worker
// programs, judged by its output, its exit status and what it leaves in
// the configuration's path_temp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "text_count.h"

namespace {

namespace fs = std::filesystem;
using vnl::test::count;

// The time after which run kills the tool and fails the test.
constexpr double kRunLimit = 120;  // seconds; generous for sanitizer builds on a shared machine

// status stays -1 unless the tool ended by exit, e.g. when it was killed at kRunLimit.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own directory from mkdtemp holding the configuration, the tool's output files
// and scripts; the destructor removes it all, including anything left in temp.
class VnlDispatch : public ::testing::Test {
 protected:
  VnlDispatch() {
    // mkdtemp replaces the XXXXXX in place and creates the directory, so tests running at once
    // never share a path_temp.
    std::string pattern = (fs::temp_directory_path() / "vnl_dispatch_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    temp = dir + "/temp";
    config = dir + "/config.json";
    std::string text = read_file(VNL_CONFIG_TEMPLATE);
    for (const auto& [placeholder, value] :
         {std::pair<std::string, std::string>{"@PATH_TEMP@", temp},
          {"@PATH_VCBL@", VNL_VCBL_DIR},
          {"@PATH_BIN@", VNL_BIN_DIR}}) {
      // Every occurrence is replaced; the search starts over from the beginning after each
      // replacement.
      for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
        text.replace(at, placeholder.size(), value);
      }
    }
    std::ofstream(config) << text;
  }
  ~VnlDispatch() override { fs::remove_all(dir); }

  // Runs vnl_dispatch with `args` and waits for its end.
  Outcome run(std::vector<std::string> args) const {
    args.insert(args.begin(), VNL_DISPATCH_EXE);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string out = dir + "/tool.stdout";
    const std::string err = dir + "/tool.stderr";
    const pid_t pid = ::fork();
    // The child keeps the test's environment and working directory; 126 marks a failed
    // redirection, 127 a failed exec.
    if (pid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    Outcome outcome;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kRunLimit);
    int status = 0;
    // Polls every 10 ms instead of blocking, so a tool that hangs fails the test after kRunLimit
    // rather than stalling the suite.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      // After SIGKILL the blocking waitpid reaps the child; its status then reports a signal, so
      // outcome.status becomes -1.
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "vnl_dispatch did not end within " << kRunLimit << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = read_file(out);
    outcome.err = read_file(err);
    return outcome;
  }

  // A worker program that is a shell script.
  std::string script(const std::string& name, const std::string& body) const {
    // owner_all gives the owner read, write and execute, which execv needs to run the script
    // through its /bin/sh line.
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The fixed arguments for the demo hello service; `more` is appended after them.
  std::vector<std::string> with_hello(std::vector<std::string> more) const {
    std::vector<std::string> args = {"--config",       config,      "--root",
                                     VNL_SERVICES_DIR, "--service", "hello/hello.json"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::string dir, temp, config;
};

TEST_F(VnlDispatch, RunsTheDemoHelloJobsOnEitherWorkerAndRemovesWhatTheWorkerRegistered) {
  // Both worker kinds run the same jobs; the pid line names which program was started.
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "pooled");
    std::vector<std::string> args =
        with_hello({"--session", R"({"ses": {"environ": {"DEMO_USER": "ada"}}})", "--request",
                    R"({"name": "Ada"})", "--count", "2"});
    if (batch) args.push_back("--batch");
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(count(o.out, batch ? "/varnelCBL_batch, pid " : "/varnelCBL_pooled, pid "), 1u)
        << o.out;
    // Each line appears exactly once per run: the worker registered a file and a directory under
    // temp, came online, ran both jobs and acknowledged the shutdown.
    for (const std::string& line :
         {"registered: delete " + temp + "/vnl_", "registered: deltree " + temp + "/tmp_",
          std::string("online: "), std::string("job 1 of 2: program HELLO\n"),
          std::string("job 2 of 2: program HELLO\n"),
          std::string("shutdown: acknowledged, worker exit code 0\n")}) {
      EXPECT_EQ(count(o.out, line), 1u) << line << " in\n" << o.out;
    }
    EXPECT_EQ(count(o.out, "\nreply: status 200, 97 bytes, "), 2u) << o.out;
    EXPECT_EQ(count(o.out,
                    "\n{\"greeting\": \"Hello, Ada!\", \"user\": \"ada\", \"session\": "
                    "{\"ses\": {\"environ\": {\"DEMO_USER\": \"ada\"}}}}\n"),
              2u)
        << o.out;
    // One removal per registered entry, and temp ends empty.
    EXPECT_EQ(count(o.out, "\nremoved: " + temp + "/"), 2u) << o.out;
    EXPECT_TRUE(fs::is_empty(temp));
  }
}

TEST_F(VnlDispatch, ShowsBatchProgressAgainstBatchMaxvalue) {
  // The resource environment's variable overrides the configuration's.
  const Outcome o = run({"--batch", "--config", config, "--root", VNL_SERVICES_DIR, "--service",
                         "primes/primes.json", "--resenv", R"({"DEMO_PRIME_LIMIT": "5000"})"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  // The worker's last progress message, the final counter, comes right
  // before the reply.
  EXPECT_NE(o.out.find("progress: 1000/1000 (100 %)\nreply: status 200"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\n{\"limit\": 5000, \"primes\": 669, \"largest\": 4999}\n"),
            std::string::npos)
      << o.out;
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(VnlDispatch, AFailedProgramGetsStatus500AndEndsTheWorkerWithCode99) {
  const Outcome o = run({"--config", config, "--root", VNL_SERVICES_DIR, "--service",
                         "failing/failing.json", "--request", "stop", "--count", "3"});
  // Exit 3 follows a job that failed; the jobs after it are never submitted and the worker ends
  // with 99.
  EXPECT_EQ(o.status, 3) << o.out << o.err;
  EXPECT_NE(o.out.find("reply: status 500, "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(R"("ExitCodeName": "COBOL_STOP_RUN")"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("job 1 failed with status 500; no further jobs are submitted"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.out.find("job 2 of 3"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("worker: ended with exit code 99 after the failed job\n"), std::string::npos)
      << o.out;
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(VnlDispatch, AJobWithoutAReplyInTimeIsCancelled) {
  // A limit this high keeps the job busy past the one-second reply timeout, so it is cancelled:
  // exit 2, and the worker ends with 84.
  const Outcome o = run({"--batch", "--config", config, "--root", VNL_SERVICES_DIR, "--service",
                         "primes/primes.json", "--resenv", R"({"DEMO_PRIME_LIMIT": "99999999"})",
                         "--reply-timeout", "1"});
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  EXPECT_NE(o.err.find("no reply to job 1 within 1 s; the job was cancelled"), std::string::npos)
      << o.err;
  EXPECT_NE(o.out.find("worker: ended with exit code 84\n"), std::string::npos) << o.out;
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(VnlDispatch, PrintsTheTracebackOfAWorkerThatCannotStart) {
  // With no arguments the worker still starts, fails for lack of VNL_CONFIG_FILE, and its
  // traceback is relayed on standard error, while the worker itself exits with 0.
  const Outcome o = run({});  // no configuration for the worker
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  EXPECT_NE(o.err.find("the worker reported a failure:\n"
                       "AssertionError: Missing config file name (VNL_CONFIG_FILE)\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.out.find("worker: ended with exit code 0\n"), std::string::npos) << o.out;
}

TEST_F(VnlDispatch, WithoutAServiceItOnlyStartsAndStopsTheWorker) {
  // Only --config: the worker comes online and is shut down with no job sent.
  const Outcome o = run({"--config", config});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(count(o.out, "online: "), 1u);
  EXPECT_EQ(count(o.out, "job "), 0u);
  EXPECT_EQ(count(o.out, "shutdown: acknowledged, worker exit code 0\n"), 1u);
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(VnlDispatch, NamesWhatKeepsItFromStartingAWorker) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--worker", dir + "/no-such-worker"}, "worker program not found: "},
      {{"--worker", config}, "worker program is not an executable file: "},
      {{"--config", dir + "/missing.json"}, "cannot load the configuration '"},
      {{"--config", config, "--root", dir, "--service", "none.json"},
       "no service descriptor file at '"},
      {with_hello({"--session", R"({"environ": {}})"}), "session document must look like"},
      {with_hello({"--session", "{"}), "the session document is not valid JSON"},
      {with_hello({"--resenv", "[]"}), "the resource environment must be a JSON object"},
      {with_hello({"--request-file", dir + "/missing"}), "cannot read the request file '"},
      {{"--service", "hello/hello.json"}, "--service requires --config"},
      {{"--request", "a", "--request-file", "b"}, "excludes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome o = run(c.args);
    // Each of these problems is found before any worker starts: exit 1 and no "worker: " line.
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("worker: "), std::string::npos) << o.out;
  }
}

TEST_F(VnlDispatch, NamesHowAWorkerFailedToComeOnline) {
  struct Case {
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {"exec sleep 60", "no ONLINE from the worker within 1 s (it never connected)"},
      {"exit 3", "the worker ended with exit code 3 before ONLINE"},
      {"kill -SEGV $$", "the worker ended with signal 11 (Segmentation fault) before ONLINE"},
  };
  // The counter gives each script its own file name.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string worker = script("worker" + std::to_string(++n), c.body);
    const Outcome o = run({"--worker", worker, "--timeout", "1"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
}

}  // namespace
