#include "modcobol/worker_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "libconfig.h"
#include "worker_config.h"

namespace vnl {
namespace {

namespace fs = std::filesystem;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class WorkerLogTest : public ::testing::Test {
 protected:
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

// "%c" in the C locale: "Thu Dec 17 02:58:24 2026".
const std::string kStamp = R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4})";

TEST_F(WorkerLogTest, MessagesOfOneEntryShareOneTimestampAndFollowTheirOrder) {
  testing::internal::CaptureStdout();
  log->log({"first", Bytes{"b\x01'"}, "multi\nline"});
  const std::string echoed = testing::internal::GetCapturedStdout();
  const std::string written = text();
  EXPECT_EQ(echoed, written);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(written, m,
                               std::regex("(" + kStamp + ") - first\n(" + kStamp +
                                          R"() - b"b\\x01'"\n()" + kStamp + ") - multi\nline\n")))
      << written;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(m[2], m[3]);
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
  EXPECT_TRUE(std::regex_match(
      text(), std::regex(kStamp + " - Program: X:\nException: JSON_NOT_FOUND\n\\{\n    \"a\": 1\n\\}\n")))
      << text();
}

TEST_F(WorkerLogTest, DebugOnlyEntriesAreDroppedWithoutDebugAndNotEchoed) {
  testing::internal::CaptureStdout();
  log->log({"hidden"}, LogOptions::debug_only());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(log->log_file()));
}

class DebugWorkerLogTest : public WorkerLogTest {
 protected:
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
  log->log({"two"});
  WorkerLog nowhere(files.directory() + "/missing/worker.log", *config);
  EXPECT_THROW(nowhere.log({"three"}), Error);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(text().find("one"), std::string::npos);
  EXPECT_NE(text().find(" - two\n"), std::string::npos);
}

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
