// The job monitor in process, against a real channel: arming and disarming
// from this thread while the monitor cycles on its own (run it under
// ThreadSanitizer too).
#include "modcobol/job_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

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

void* plain_alloc(std::size_t size) { return std::calloc(1, size); }
void plain_free(void* p) { std::free(p); }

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
    monitor = std::make_unique<JobMonitor>(channel.get(), *log, *config, linkage,
                                           [this] { ended = true; });
    monitor->start();
  }
  ~JobMonitorTest() override {
    monitor.reset();
    linkage.release(plain_free);
    ::unsetenv("VNL_0MQ_SOCKET");
    ::unsetenv("VNL_0MQ_UUID");
  }
  void write_progress(std::uint16_t value) {
    std::atomic_ref<std::uint16_t>(
        *reinterpret_cast<std::uint16_t*>(linkage.slot(LinkageArea::kBatchProgress).a_address))
        .store(value);
  }
  std::string log_text() const {
    std::ifstream in(log->log_file());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  ::vnl::server::ServerContext context;
  ::vnl::server::WorkerProcess server{context};
  test::WorkerConfig files;
  std::unique_ptr<VarnelConfig> config;
  std::unique_ptr<WorkerLog> log;
  std::unique_ptr<WorkerContext> channel;
  LinkageArea linkage{20211000, 8, 8, 8};
  std::atomic<bool> ended{false};
  std::unique_ptr<JobMonitor> monitor;
};

TEST_F(JobMonitorTest, ArmedItAnswersPingAndReportsEveryProgressChange) {
  monitor->arm(0);
  server.send(std::string(proto::PING));
  EXPECT_EQ(server.recv(30), std::string(proto::PONG));
  write_progress(3);
  EXPECT_EQ(server.recv(30), proto::create_progress(3));
  write_progress(0);
  EXPECT_EQ(server.recv(30), proto::create_progress(0));
  monitor->disarm();
  EXPECT_FALSE(ended);
}

TEST_F(JobMonitorTest, DisarmedItLeavesTheChannelToTheMainThread) {
  monitor->arm(0);
  monitor->disarm();
  server.send(std::string(proto::PING));
  EXPECT_EQ(channel->recv(30), std::string(proto::PING));
  EXPECT_FALSE(server.recv(0.3));
}

TEST_F(JobMonitorTest, ATimeOutSendsTimedoutAndEndsTheProcess) {
  monitor->arm(0.2);
  EXPECT_EQ(server.recv(30), std::string(proto::TIMEDOUT));
  for (int i = 0; i < 3000 && !ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(monitor->shutdown);
}

TEST_F(JobMonitorTest, ShutdownAndCancelAreAcknowledgedBeforeTheEnd) {
  monitor->arm(0);
  server.send(std::string(proto::CANCEL));
  EXPECT_EQ(server.recv(30), std::string(proto::CANCEL_ACK));
  for (int i = 0; i < 3000 && !ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
}

TEST_F(JobMonitorTest, ALimitThatIsNotANumberLogsOneErrorPerCall) {
  monitor->arm(std::nan(""));
  write_progress(5);
  EXPECT_FALSE(server.recv(0.5));  // neither limit nor progress take effect
  monitor->disarm();
  monitor->arm(std::nan(""));
  EXPECT_FALSE(server.recv(0.3));
  monitor->disarm();
  monitor.reset();
  const std::string text = log_text();
  std::size_t count = 0;
  for (std::size_t at = text.find("Error in monitor_function() thread:"); at != std::string::npos;
       at = text.find("Error in monitor_function() thread:", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  EXPECT_NE(text.find("TypeError: the time limit of the call is not a number"), std::string::npos);
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace vnl
