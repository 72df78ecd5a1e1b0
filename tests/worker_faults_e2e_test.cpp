// Real worker processes meeting what a real installation meets: a standard
// output nobody reads, signals, a log that cannot be written, its work
// directory removed from outside, huge frames, wrong credentials. Each case
// asserts the outcome the server sees (reply, exit code) and what is left in
// the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libvnlproto.h"
#include "server/unique_fd.h"
#include "text_count.h"
#include "worker_test.h"

namespace vnl {
namespace {

namespace fs = std::filesystem;
using server::OutputTarget;
using server::UniqueFd;
using test::count;
using test::eventually;
using test::kLimit;
using test::recv_until;
using test::service_descriptor;
using test::WorkerSession;
using namespace std::string_literals;

// A worker whose standard output is a FIFO that the test holds open for
// reading, so that the worker can write until the pipe is full, and reads
// only when it chooses to.
class StdoutFifo : public WorkerSession {
 public:
  StdoutFifo()
      : fifo_(config.directory() + "/stdout.fifo"),
        server_(context, options(fifo_, reader_, prober_)) {}

  void start_online() {
    server_.start({VNL_POOLED_EXE}, config.write());
    std::vector<std::string> skipped;
    ASSERT_TRUE(recv_until(server_, proto::is_online, kLimit, &skipped));
  }

  // Bytes waiting in the pipe.
  int pending() const {
    int n = 0;
    return ::ioctl(reader_.get(), FIONREAD, &n) == 0 ? n : -1;
  }
  // Whether the pipe has no room left: a writer would wait.
  bool full() const {
    pollfd item{prober_.get(), POLLOUT, 0};
    return ::poll(&item, 1, 0) == 0;
  }

  // What the pipe holds now, without waiting.
  std::string drain() const {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(reader_.get(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  int exit_code() { return test::exit_code_of(server_); }

  server::WorkerProcess& server() { return server_; }

 private:
  static server::WorkerOptions options(const std::string& fifo, UniqueFd& reader,
                                       UniqueFd& prober) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw os_error("mkfifo", errno);
    reader = UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!reader) throw os_error("open fifo", errno);
    prober = UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!prober) throw os_error("open fifo", errno);
    server::WorkerOptions o;
    o.standard_output = OutputTarget::file(fifo);
    return o;
  }

  std::string fifo_;
  UniqueFd reader_;
  UniqueFd prober_;  // a write end of our own, never written: tells when the pipe is full
  server::WorkerProcess server_;
};

TEST(WorkerFaults, AProgramBlockedOnAnUnreadOutputDoesNotHoldTheWorkersEnd) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own end of the process waits for the thread blocked in
  // its write, which the worker's end does not; the Release and
  // AddressSanitizer builds judge this.
  GTEST_SKIP() << "the process end of ThreadSanitizer waits for the blocked writer";
#endif
  enum class End { cancel, shutdown, time_limit };
  struct Case {
    End end;
    bool debug;
  };
  const Case cases[] = {{End::cancel, false},
                        {End::shutdown, false},
                        {End::time_limit, false},
                        {End::cancel, true},
                        {End::time_limit, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.end)) + (c.debug ? " debug" : ""));
    StdoutFifo w;
    w.config.config["vnl_debug"] = c.debug;
    w.start_online();
    Json service = service_descriptor("DISPLAY");
    if (c.end == End::time_limit) service["worker-timeout"] = 0.5;
    ASSERT_TRUE(w.server().submit(
        server::submit_arguments(service, WorkerSession::session(), Json::object()),
        "DISPLAY output line\n", kLimit));
    // The program fills the pipe and blocks in its write, holding the stream.
    ASSERT_TRUE(eventually([&] { return w.full(); })) << w.pending() << " bytes in the pipe";
    std::optional<std::string> answer;
    switch (c.end) {
      case End::cancel:
        w.server().send(std::string(proto::CANCEL));
        answer = recv_until(w.server(), proto::is_cancel_ack);
        break;
      case End::shutdown:
        w.server().send(std::string(proto::SHUTDOWN));
        answer = recv_until(w.server(), proto::is_shutdown_ack);
        break;
      case End::time_limit:
        answer = recv_until(w.server(), proto::is_timedout);
        break;
    }
    EXPECT_TRUE(answer);
    EXPECT_EQ(w.exit_code(), 84);
  }
}

TEST(WorkerFaults, EachLogEntryReachesStandardOutputAtOnce) {
  StdoutFifo w;
  w.config.config["vnl_debug"] = true;
  w.start_online();
  // Far below any buffer's size, yet every entry so far is in the pipe.
  EXPECT_NE(w.drain().find(" - Registered cleanup action: deltree '"), std::string::npos);
  w.server().send(std::string(proto::PING));
  ASSERT_EQ(w.server().recv(kLimit), std::string(proto::PONG));
  EXPECT_TRUE(eventually([&] { return w.pending() > 0; }));
  EXPECT_NE(w.drain().find(" - Received incoming message:\n"), std::string::npos);
  w.server().send(std::string(proto::SHUTDOWN));
  EXPECT_TRUE(recv_until(w.server(), proto::is_shutdown_ack));
  EXPECT_EQ(w.exit_code(), 0);
}

// Sends `signo` to every thread of process `pid`, so that whichever thread
// is blocked in a system call sees it.
void signal_every_thread(pid_t pid, int signo) {
  std::error_code ec;  // none when the process has gone
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = std::stoi(task.path().filename().string());
    ::syscall(SYS_tgkill, pid, tid, signo);
  }
}

TEST(WorkerFaults, ACaughtSignalInterruptsNothingIdleOrBusy) {
  WorkerSession w;
  w.config.cobol()["variables"]["FAKE_CATCH_SIGNAL"] = std::to_string(SIGUSR1);
  w.start_online();
  // Idle: the loop waits in its receive (spread out, so most signals find
  // it there).
  for (int i = 0; i < 20; ++i) {
    signal_every_thread(w.server.pid(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(w.server.send(std::string(proto::PING), kLimit));
  ASSERT_EQ(w.server.recv(kLimit), std::string(proto::PONG));
  // Busy: the monitor polls, receives and sends while the program sleeps.
  w.submit(service_descriptor("SLEEP"), WorkerSession::session(), "400"s);
  for (int i = 0; i < 20; ++i) {
    signal_every_thread(w.server.pid(), SIGUSR1);
    ASSERT_TRUE(w.server.send(std::string(proto::PING), kLimit));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto frames = w.server.recv_multipart(kLimit);
  while (frames && frames->size() == 1 && (*frames)[0] == proto::PONG) {
    frames = w.server.recv_multipart(kLimit);
  }
  ASSERT_TRUE(frames && frames->size() == 2) << "no job reply";
  EXPECT_EQ(proto::read_retcode((*frames)[0]), 200);
  w.shutdown();
  EXPECT_EQ(w.log_text().find("Error"), std::string::npos) << w.log_text();
}

// The worker log's path, made a directory: every later write of it fails,
// as on a full disk.
void break_log(const WorkerSession& w) {
  const std::vector<fs::path> logs = w.log_files();
  if (logs.empty()) {
    FAIL() << "no worker log in " << w.config.path_temp();
  }
  fs::remove(logs.front());
  fs::create_directory(logs.front());
}

TEST(WorkerFaults, AnIdleWorkerServesOnWhenItsLogCannotBeWritten) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "no debug");
    WorkerSession w;
    w.config.config["vnl_debug"] = debug;
    w.start_online();
    break_log(w);
    // Each of these writes an entry (the acknowledgement as an unknown message).
    w.server.send(std::string(proto::REGISTER_ACK));
    w.server.send("garbage"s);
    w.server.send(std::string(proto::PING));
    EXPECT_EQ(w.server.recv(kLimit), std::string(proto::PONG));
    w.submit(service_descriptor("ECHO"), WorkerSession::session(), "still serving"s);
    EXPECT_EQ(w.reply(), std::make_pair(std::int64_t{200}, "still serving"s));
    w.shutdown();
    // Told once on standard output, which still works.
    EXPECT_EQ(count(w.stdout_text(), " - Cannot write the worker log:\nOSError: cannot open '"), 1u)
        << w.stdout_text();
  }
}

TEST(WorkerFaults, TheWorkDirectoryRemovedWhileIdleIsMadeAgain) {
  WorkerSession w;
  w.start_online();
  std::string wrkpath;
  for (const auto& entry : fs::directory_iterator(w.config.path_temp())) {
    if (entry.path().filename().string().starts_with("tmp_")) wrkpath = entry.path().string();
  }
  ASSERT_FALSE(wrkpath.empty());
  fs::remove_all(wrkpath);
  for (int i = 0; i < 2; ++i) {
    w.submit(service_descriptor("WRITEFILE"), WorkerSession::session(), "left_behind\n"s);
    EXPECT_EQ(w.reply().first, 200);
  }
  // The cleanup follows the reply: once PONG comes, it is done.
  ASSERT_TRUE(w.server.ping(kLimit));
  EXPECT_TRUE(fs::is_directory(wrkpath));
  EXPECT_FALSE(fs::exists(wrkpath + "/left_behind"));
  w.shutdown();
  EXPECT_EQ(count(w.log_text(), " - Work directory '" + wrkpath + "' is gone; creating it again\n"),
            1u);
  // Nothing left behind but what the server was told to remove.
  std::set<std::string> registered, left;
  for (const std::string& message : w.registrations) {
    if (auto fields = proto::read_register(message)) registered.insert(fields->back());
  }
  for (const auto& entry : fs::directory_iterator(w.config.path_temp())) {
    left.insert(entry.path().string());
  }
  EXPECT_EQ(left, registered);
}

// The resident memory of process `pid`, in KiB.
long resident_kib(pid_t pid) {
  const std::string status = test::file_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

TEST(WorkerFaults, AnOversizedCallIsRefusedBeforeAnythingElseAndKeepsNoMemory) {
#if defined(__SANITIZE_THREAD__)
  // The refusal runs on the main thread alone; copying 230 MB through
  // ThreadSanitizer's instrumented memory takes minutes.
  GTEST_SKIP() << "a single-threaded path whose sizes take minutes under ThreadSanitizer";
#endif
  // 100 MB in one session variable, 30 MB in 60,000 variables, a request of
  // 100 MB.
  Json many = Json::object();
  for (int i = 0; i < 60000; ++i) many["VAR" + std::to_string(i)] = std::string(500, 'v');
  struct Case {
    const char* what;
    Json session;
    std::size_t request_size;
    int status;
  };
  const Case cases[] = {
      {"one big variable", WorkerSession::session({{"BIG", std::string(100 << 20, 's')}}), 0, 401},
      {"many variables", WorkerSession::session(many), 0, 401},
      {"big request", WorkerSession::session(), 100 << 20, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerSession w;
    w.start_online();
    const long before = resident_kib(w.server.pid());
    w.submit(service_descriptor("ECHO"), c.session, std::string(c.request_size, 'r'));
    EXPECT_EQ(w.reply().first, c.status);
    ASSERT_TRUE(w.server.ping(kLimit));  // the cleanup is done
    for (const auto& entry : w.record()) EXPECT_NE(entry.verb, "put") << "a variable was put";
    // What the call needed for a moment is given back (a generous margin
    // for the allocator's own keeping). A sanitizer's allocator keeps freed
    // memory (quarantine, its own arenas), so its resident size says nothing.
    if (!kSanitizedAllocator) {
      EXPECT_LT(resident_kib(w.server.pid()) - before, 16 * 1024);
    }
    w.shutdown();
  }
}

TEST(WorkerFaults, AHugeMessageIsLoggedAsAPrefixWithItsLength) {
  const std::string huge(16 * 1024 * 1024, 'x');
  const std::string shown = "b'" + std::string(256, 'x') + "' ... (16777216 bytes)";
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "no debug");
    WorkerSession w;
    w.config.config["vnl_debug"] = debug;
    w.start_online();
    w.server.send(std::string(huge));
    w.server.send(std::string(proto::PING));
    EXPECT_EQ(w.server.recv(kLimit), std::string(proto::PONG));
    // Also while busy: the monitor's entry, or the idle loop's once the call is over.
    w.submit(service_descriptor("SLEEP"), WorkerSession::session(), "300"s);
    w.server.send(std::string(huge));
    EXPECT_EQ(w.reply().first, 200);
    w.server.send(std::string(proto::PING));
    EXPECT_EQ(w.server.recv(kLimit), std::string(proto::PONG));
    w.shutdown();
    const std::string log = w.log_text();
    EXPECT_GE(count(log, shown), debug ? 3u : 1u) << log.substr(0, 4096);
    EXPECT_LT(log.size(), 64u * 1024);
    EXPECT_LT(w.stdout_text().size(), 64u * 1024);
  }
}

}  // namespace
}  // namespace vnl
