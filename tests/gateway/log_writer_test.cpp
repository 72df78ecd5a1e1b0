// The log writer against outputs that stall: pipes whose read end nobody
// reads until the test says so.
#include "log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

namespace vnl::gateway {
namespace {

using test::kLimit;

// A pipe holding `size` bytes; by default the smallest buffer the system
// gives, one page. Such a pipe stalls after one write that nobody reads: the
// kernel says a pipe takes bytes only while one of its pages is free, so the
// writer's poll waits even when the page holds a few lines only. An output
// that must keep flowing while nobody reads it gets the usual 64 KiB.
struct Pipe {
  explicit Pipe(int size = 4096) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, size);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
  // Everything in the pipe now, without waiting for more.
  std::string drain() const {
    std::string text;
    const int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::fcntl(fds[0], F_SETFL, flags);
    return text;
  }
  int fds[2] = {-1, -1};
};

std::string numbered(int n) {
  std::string line = "line " + std::to_string(n) + " ";
  line.resize(99, 'x');
  return line + "\n";
}

// The numbers of whole lines in `text`, which must hold nothing else.
std::vector<int> numbers_in(const std::string& text) {
  std::vector<int> numbers;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "a partial line at the end";
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end + 1 - at);
    const int n = std::stoi(line.substr(5));
    EXPECT_EQ(line, numbered(n));
    numbers.push_back(n);
    at = end + 1;
  }
  return numbers;
}

TEST(LogWriter, AStalledOutputDropsAndCountsLinesInsteadOfBlockingTheCaller) {
  Pipe stalled;
  Pipe flowing;
  LogWriter writer(16 * 1024);
  const std::size_t a = writer.add_output(stalled.write_end());
  const std::size_t b = writer.add_output(flowing.write_end());

  constexpr int kLines = 5000;  // 500 KB: far more than the pipe and the queue hold
  int taken = 0;
  for (int n = 0; n < kLines; ++n) taken += writer.write(a, numbered(n)) ? 1 : 0;
  EXPECT_LT(taken, kLines);
  EXPECT_EQ(writer.dropped(a), static_cast<std::uint64_t>(kLines - taken));

  // The other output goes on while the first one stalls.
  EXPECT_TRUE(writer.write(b, numbered(1)));
  std::string other;
  EXPECT_TRUE(test::eventually([&] { return (other += flowing.drain()) == numbered(1); }));
  EXPECT_EQ(writer.dropped(b), 0u);

  // Once read, every line taken arrives whole and in order; later lines
  // are taken again.
  std::string text;
  EXPECT_TRUE(test::eventually([&] {
    text += stalled.drain();
    return std::count(text.begin(), text.end(), '\n') == taken;
  }));
  const std::vector<int> numbers = numbers_in(text);
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_LT(numbers[i - 1], numbers[i]);
  EXPECT_TRUE(writer.write(a, numbered(kLines)));
  EXPECT_TRUE(test::eventually([&] {
    text += stalled.drain();
    return text.ends_with(numbered(kLines));
  }));
  EXPECT_TRUE(writer.flush(kLimit));
}

TEST(LogWriter, ItsEndWritesWhatIsQueuedAndGivesUpOnAnOutputThatStalls) {
  Pipe flowing(64 * 1024);
  {
    LogWriter writer;
    const std::size_t out = writer.add_output(flowing.write_end());
    for (int n = 0; n < 20; ++n) writer.write(out, numbered(n));
  }
  EXPECT_EQ(numbers_in(flowing.drain()).size(), 20u);

  Pipe stalled;
  const auto begun = std::chrono::steady_clock::now();
  {
    LogWriter writer;
    const std::size_t out = writer.add_output(stalled.write_end());
    for (int n = 0; n < 1000; ++n) writer.write(out, numbered(n));
    EXPECT_FALSE(writer.flush(0.1));
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_LT(took, LogWriter::kFlushLimit + kLimit / 2);
}

TEST(LogWriter, AClosedOutputDropsItsLines) {
  ::signal(SIGPIPE, SIG_IGN);  // as the gateway does
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  LogWriter writer;
  const std::size_t out = writer.add_output(fds[1]);
  writer.write(out, "first\n");
  EXPECT_TRUE(test::eventually([&] { return writer.dropped(out) == 1; }));
  EXPECT_FALSE(writer.write(out, "second\n"));
  EXPECT_EQ(writer.dropped(out), 2u);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vnl::gateway
