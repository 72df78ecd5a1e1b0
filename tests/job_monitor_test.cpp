// The job monitor in process, against a real channel: arming and disarming
// from this thread while the monitor cycles on its own (run it under
// ThreadSanitizer too). Every wait is for an event, with a generous limit.
#include "modcobol/job_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "file_text.h"
#include "libconfig.h"
#include "libproc0child.h"
#include "libvnlproto.h"
#include "modcobol/linkage_area.h"
#include "modcobol/worker_log.h"
#include "server/server_context.h"
#include "server/worker_process.h"
#include "worker_config.h"

namespace vnl {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr auto kLimit = 30s;  // generous: sanitizer builds on a shared machine are slow
constexpr double kLimitSeconds = 30;

void* plain_alloc(std::size_t size) { return std::calloc(1, size); }
void plain_free(void* p) { std::free(p); }

// Set once by the monitor's end action; waited for by the test.
class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      set_ = true;
    }
    done_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    return done_.wait_for(guard, kLimit, [this] { return set_; });
  }
  bool is_set() {
    std::lock_guard<std::mutex> guard(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool set_ = false;
};

class JobMonitorTest : public ::testing::Test {
 protected:
  JobMonitorTest() : files("/nonexistent") {
    files.config["vnl_debug"] = true;
    config = std::make_unique<VarnelConfig>(files.write());
    log = std::make_unique<WorkerLog>(files.directory() + "/worker.log", *config);
    ::setenv("VNL_0MQ_SOCKET", server.endpoint().c_str(), 1);
    ::setenv("VNL_0MQ_UUID", server.uuid().c_str(), 1);
    channel = std::make_unique<WorkerContext>();
    linkage.init_linkage(plain_alloc, plain_free);
    monitor = std::make_unique<JobMonitor>(channel.get(), *log, /*debug=*/true, linkage,
                                           [this] { ended.set(); });
    monitor->start();
  }
  ~JobMonitorTest() override {
    monitor.reset();
    linkage.release();
    ::unsetenv("VNL_0MQ_SOCKET");
    ::unsetenv("VNL_0MQ_UUID");
  }
  void write_progress(std::uint16_t value) {
    std::atomic_ref<std::uint16_t>(
        *reinterpret_cast<std::uint16_t*>(linkage.slot(LinkageArea::kBatchProgress).a_address))
        .store(value);
  }
  // Armed and past the grace: a ping is answered by the monitor.
  void ping_pong() {
    server.send(std::string(proto::PING));
    EXPECT_EQ(server.recv(kLimitSeconds), std::string(proto::PONG));
  }

  ::vnl::server::ServerContext context;
  ::vnl::server::WorkerProcess server{context};
  test::WorkerConfig files;
  std::unique_ptr<VarnelConfig> config;
  std::unique_ptr<WorkerLog> log;
  std::unique_ptr<WorkerContext> channel;
  LinkageArea linkage{20211000, 8, 8, 8};
  Event ended;
  std::unique_ptr<JobMonitor> monitor;
};

TEST_F(JobMonitorTest, ArmedItAnswersPingAndReportsEveryProgressChange) {
  monitor->arm(0);
  ping_pong();
  write_progress(3);
  EXPECT_EQ(server.recv(kLimitSeconds), proto::create_progress(3));
  write_progress(0);
  EXPECT_EQ(server.recv(kLimitSeconds), proto::create_progress(0));
  monitor->disarm();
  EXPECT_FALSE(ended.is_set());
}

TEST_F(JobMonitorTest, DisarmedItLeavesTheChannelToTheMainThread) {
  monitor->arm(0);
  monitor->disarm();
  server.send(std::string(proto::PING));
  EXPECT_EQ(channel->recv(kLimitSeconds), std::string(proto::PING));
  EXPECT_FALSE(server.recv(0.3));
}

// The monitor receives with a readiness wait of 0.1 s under the channel
// lock; the disarming ends that wait, so a message the server sends right
// after it is the main thread's, not the monitor's.
TEST_F(JobMonitorTest, DisarmingInterruptsTheMonitorsReceive) {
  for (int call = 0; call < 3; ++call) {
    monitor->arm(0);
    ping_pong();  // past the grace: the monitor listens
    ASSERT_TRUE(eventually([&] { return monitor->receiving(); }));
    monitor->disarm();
    server.send(std::string(proto::PING));
    EXPECT_EQ(channel->recv(kLimitSeconds), std::string(proto::PING)) << "call " << call;
  }
  EXPECT_FALSE(server.recv(0.3));  // no PONG from the monitor
}

// Between calls the monitor stays warm for a while, noticing an arming by
// itself, then sleeps until an arming wakes it.
TEST_F(JobMonitorTest, AnArmingWakesASleepingMonitorAndAWarmOneNoticesItByItself) {
  ASSERT_TRUE(eventually([&] { return monitor->asleep(); }));
  monitor->arm(0);
  ping_pong();
  monitor->disarm();
  monitor->arm(0);  // at once: warm, not asleep
  ping_pong();
  monitor->disarm();
}

TEST_F(JobMonitorTest, ATimeOutSendsTimedoutAndEndsTheProcess) {
  monitor->arm(0.2);
  EXPECT_EQ(server.recv(kLimitSeconds), std::string(proto::TIMEDOUT));
  EXPECT_TRUE(ended.wait());
  EXPECT_TRUE(monitor->shutdown);
}

// A request to end, and its acknowledgement.
class JobMonitorEnd
    : public JobMonitorTest,
      public ::testing::WithParamInterface<std::pair<std::string_view, std::string_view>> {};

TEST_P(JobMonitorEnd, ShutdownAndCancelAreAcknowledgedBeforeTheEnd) {
  const auto& [request, answer] = GetParam();
  monitor->arm(0);
  ping_pong();
  server.send(std::string(request));
  EXPECT_EQ(server.recv(kLimitSeconds), std::string(answer));
  EXPECT_TRUE(ended.wait());
  EXPECT_TRUE(monitor->shutdown);
}

INSTANTIATE_TEST_SUITE_P(Requests, JobMonitorEnd,
                         ::testing::Values(std::pair{proto::SHUTDOWN, proto::SHUTDOWN_ACK},
                                           std::pair{proto::CANCEL, proto::CANCEL_ACK}));

TEST_F(JobMonitorTest, ALimitThatIsNotANumberLogsOneErrorPerCall) {
  monitor->arm(std::nan(""));
  write_progress(5);
  EXPECT_FALSE(server.recv(0.5));  // neither limit nor progress take effect
  monitor->disarm();
  monitor->arm(std::nan(""));
  EXPECT_FALSE(server.recv(0.3));
  monitor->disarm();
  monitor.reset();
  const std::string text = test::file_text(log->log_file());
  std::size_t count = 0;
  for (std::size_t at = text.find("Error in monitor_function() thread:"); at != std::string::npos;
       at = text.find("Error in monitor_function() thread:", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  EXPECT_NE(text.find("TypeError: the time limit of the call is not a number"), std::string::npos);
  EXPECT_FALSE(ended.is_set());
}

}  // namespace
}  // namespace vnl
