/*
 * Exercises WorkerLog on its own, writing into a temporary configuration's directory, and checks
 * the file and the standard-output echo line by line. Each stamped line has the shape "<stamp> -
 * <text>", and the helpers split that shape and check the stamp against the "%c" pattern. The
 * cases cover one stamp per entry, a trace and its data after the messages, and debug-only entries
 * with and without vnl_debug. They also cover a deleted log file, a log in a missing directory,
 * echo failures on a readerless pipe, and two threads writing at once.
 */
#include "modcobol/worker_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "common/platform.h"
#include "file_text.h"
#include "libconfig.h"
#include "worker_config.h"

namespace vnl {
namespace {

namespace fs = std::filesystem;
using test::file_text;

class WorkerLogTest : public ::testing::Test {
 protected:
  // vnl_debug must be set before write(), because the log consults the configuration read back
  // from the written file. That is why config and log are built in the body rather than in the
  // initializer list.
  explicit WorkerLogTest(bool debug = false) : files("/nonexistent") {
    files.config["vnl_debug"] = debug;
    config = std::make_unique<VarnelConfig>(files.write());
    log = std::make_unique<WorkerLog>(files.directory() + "/worker.log", *config);
  }
  std::string text() const { return file_text(log->log_file()); }

  test::WorkerConfig files;
  std::unique_ptr<VarnelConfig> config;
  std::unique_ptr<WorkerLog> log;
};

// Whether `s` is "%c" in the C locale, such as "Thu Dec 17 02:58:24 2026"
// ("A" an upper-case letter, "a" a lower-case one, "9" a digit, "_" a digit
// or a space).
bool is_stamp(std::string_view s) {
  // With the date "Thu Dec 7 02:58:24 2026", the "_" place takes the space that pads a one-digit
  // day.
  constexpr std::string_view kShape = "Aaa Aaa _9 99:99:99 9999";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Any character of the shape other than A, a, 9 and _ must appear literally, such as the
    // spaces and colons.
    const bool ok = kShape[i] == 'A'   ? (c >= 'A' && c <= 'Z')
                    : kShape[i] == 'a' ? (c >= 'a' && c <= 'z')
                    : kShape[i] == '9' ? (c >= '0' && c <= '9')
                    : kShape[i] == '_' ? (c == ' ' || (c >= '0' && c <= '9'))
                                       : c == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// Splits an entry line "<stamp> - <text>" and checks the stamp.
std::pair<std::string, std::string> stamped(const std::string& line) {
  // Only the first " - " splits the line, so any later " - " stays in the text part.
  const std::size_t dash = line.find(" - ");
  EXPECT_NE(dash, std::string::npos) << line;
  EXPECT_TRUE(is_stamp(line.substr(0, dash))) << line;
  return {line.substr(0, dash), line.substr(dash + 3)};
}

// getline drops each '\n', and a final line end adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(WorkerLogTest, MessagesOfOneEntryShareOneTimestampAndFollowTheirOrder) {
  testing::internal::CaptureStdout();
  log->log({"first", Bytes{"b\x01'"}, "multi\nline"});
  const std::string echoed = testing::internal::GetCapturedStdout();
  const std::string written = text();
  // The echo on standard output is byte for byte what the file holds.
  EXPECT_EQ(echoed, written);
  const auto lines = lines_of(written);
  ASSERT_EQ(lines.size(), 4u) << written;
  const auto [stamp1, text1] = stamped(lines[0]);
  const auto [stamp2, text2] = stamped(lines[1]);
  const auto [stamp3, text3] = stamped(lines[2]);
  EXPECT_EQ(text1, "first");
  EXPECT_EQ(text2, R"(b"b\x01'")");
  EXPECT_EQ(text3, "multi");
  EXPECT_EQ(lines[3], "line");  // a line end inside a message: no stamp
  EXPECT_EQ(stamp1, stamp2);
  EXPECT_EQ(stamp2, stamp3);
  // An entry always ends with a line end, even when its last message does not.
  EXPECT_EQ(written.back(), '\n');
}

TEST_F(WorkerLogTest, TraceAndTraceDataFollowTheMessages) {
  testing::internal::CaptureStdout();
  try {
    throw coded_error("JSON_NOT_FOUND");
  } catch (...) {
    LogOptions options = LogOptions::with_trace();
    options.tracedata = {"{", "    \"a\": 1", "}"};
    log->log({"Program: X:"}, options);
  }
  testing::internal::GetCapturedStdout();
  const auto lines = lines_of(text());
  ASSERT_EQ(lines.size(), 5u) << text();
  EXPECT_EQ(stamped(lines[0]).second, "Program: X:");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"Exception: JSON_NOT_FOUND", "{", "    \"a\": 1", "}"}));
}

TEST_F(WorkerLogTest, DebugOnlyEntriesAreDroppedWithoutDebugAndNotEchoed) {
  testing::internal::CaptureStdout();
  log->log({"hidden"}, LogOptions::debug_only());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // An entry that is dropped does not even create the log file.
  EXPECT_FALSE(fs::exists(log->log_file()));
}

class DebugWorkerLogTest : public WorkerLogTest {
 protected:
  // Passes debug, so vnl_debug is true in the configuration this fixture writes.
  DebugWorkerLogTest() : WorkerLogTest(true) {}
};

TEST_F(DebugWorkerLogTest, DebugOnlyEntriesAreWrittenWithDebug) {
  testing::internal::CaptureStdout();
  log->log({"shown"}, LogOptions::debug_only());
  testing::internal::GetCapturedStdout();
  EXPECT_NE(text().find(" - shown\n"), std::string::npos);
}

TEST_F(WorkerLogTest, ADeletedFileIsCreatedAgainAndAMissingDirectoryFails) {
  testing::internal::CaptureStdout();
  log->log({"one"});
  fs::remove(log->log_file());
  // Logging after the file is removed makes it again, holding only "two".
  log->log({"two"});
  WorkerLog nowhere(files.directory() + "/missing/worker.log", *config);
  // A log whose directory is missing throws Error instead of making the directory.
  EXPECT_THROW(nowhere.log({"three"}), Error);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(text().find("one"), std::string::npos);
  EXPECT_NE(text().find(" - two\n"), std::string::npos);
}

// Standard output replaced by a pipe whose reader is gone, for the scope.
class BrokenStdout {
 public:
  // The saved duplicate lets the destructor put the real standard output back. Ignoring broken
  // pipes turns the echo's write into an EPIPE failure rather than a SIGPIPE ending the test.
  BrokenStdout() : saved_(::dup(STDOUT_FILENO)) {
    platform::ignore_broken_pipes();
    int fds[2];
    if (::pipe(fds) != 0) throw os_error("pipe", errno);
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~BrokenStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// "one" fails to echo and the notice follows it in the file. "two", in the same outage, is not
// told again. "three" echoes and ends the outage, so "four" is told once more.
TEST_F(WorkerLogTest, AFailingEchoLosesNoEntryAndIsToldOncePerOutage) {
  {
    BrokenStdout broken;
    log->log({"one"});
    log->log({"two"});
  }
  testing::internal::CaptureStdout();
  log->log({"three"});
  EXPECT_EQ(stamped(testing::internal::GetCapturedStdout()).second, "three\n");
  {
    BrokenStdout broken;
    log->log({"four"});
  }
  const auto lines = lines_of(text());
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    // The notice's OSError line has no " - " and no stamp, so it is kept as it stands.
    texts.push_back(line.find(" - ") != std::string::npos ? stamped(line).second : line);
  }
  const std::string told = "Cannot echo the worker log to standard output:";
  const std::string why = "OSError: cannot write to standard output: Broken pipe";
  EXPECT_EQ(texts, (std::vector<std::string>{"one", told, why, "two", "three", "four", told, why}));
}

// Each thread writes 200 entries of two 3000-byte lines, which makes 400 entries. The check below
// reads the file two lines at a time, so any interleaving would pair an "a" line with a "b" line
// or cut a body short.
TEST_F(WorkerLogTest, EntriesOfTwoThreadsNeverInterleaveInTheFile) {
  testing::internal::CaptureStdout();
  const std::string a(3000, 'a');
  const std::string b(3000, 'b');
  auto writer = [&](const std::string& body) {
    for (int i = 0; i < 200; ++i) log->log({body, body});
  };
  std::thread t1(writer, a);
  std::thread t2(writer, b);
  t1.join();
  t2.join();
  testing::internal::GetCapturedStdout();
  std::istringstream lines(text());
  std::string first;
  std::string second;
  int entries = 0;
  while (std::getline(lines, first) && std::getline(lines, second)) {
    // Both lines of an entry carry the same body, whole.
    const std::string body_first = first.substr(first.find(" - ") + 3);
    const std::string body_second = second.substr(second.find(" - ") + 3);
    ASSERT_TRUE(body_first == a || body_first == b);
    ASSERT_EQ(body_first, body_second);
    ++entries;
  }
  EXPECT_EQ(entries, 400);
}

}  // namespace
}  // namespace vnl
