// A fixture for end-to-end tests that run real worker processes against the
// scripted runtime: a test configuration, a test server, and helpers to
// start a worker, pass its registrations and submit jobs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "fake_record.h"
#include "libvnlproto.h"
#include "test_server.h"
#include "worker_config.h"

namespace vnl::test {

// Generous: sanitizer builds on a shared machine are slow.
inline constexpr double kLimit = 30;

// One worker with its configuration and its server end.
class WorkerSession {
 public:
  explicit WorkerSession(const std::string& path_vcbl = VNL_FAKE_VCBL_DIR) : config(path_vcbl) {}

  void start(const char* program = VNL_POOLED_EXE,
             std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("VNL_CONFIG_FILE", config.write());
    server.start(program, env);
  }

  // Starts a worker and receives everything up to ONLINE; the register
  // messages on the way are kept in `registrations`.
  void start_online(const char* program = VNL_POOLED_EXE,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    start(program, std::move(env));
    registrations.clear();
    auto online = server.recv_until(proto::is_online, kLimit, &registrations);
    ASSERT_TRUE(online) << "no ONLINE; got " << registrations.size() << " other frames";
  }

  void submit(const Json& service, const Json& session, std::string request,
              const Json& resenv = Json::object()) {
    server.send(std::string(proto::SUBMIT));
    server.send(json_compact(Json{{"SVC", service}, {"SES", session}, {"RES", resenv}}));
    server.send(std::move(request));
  }

  // The next job reply: status and body.
  std::pair<std::int64_t, std::string> reply() {
    auto frames = server.recv_multipart(kLimit);
    if (!frames || frames->size() != 2 || !proto::is_retcode((*frames)[0])) {
      ADD_FAILURE() << "no job reply";
      return {-1, ""};
    }
    return {*proto::read_retcode((*frames)[0]), (*frames)[1]};
  }

  int exit_code() {
    auto status = server.wait_exit(kLimit);
    if (!status) {
      ADD_FAILURE() << "the worker did not end";
      return -1;
    }
    EXPECT_TRUE(status->exited()) << "killed by signal " << status->signal;
    return status->code;
  }

  void shutdown() {
    server.send(std::string(proto::SHUTDOWN));
    EXPECT_EQ(server.recv_until(proto::is_shutdown_ack, kLimit), std::string(proto::SHUTDOWN_ACK));
    EXPECT_EQ(exit_code(), 0);
  }

  std::vector<fake::RecordEntry> record() const { return fake::read_record(config.record_file()); }

  static Json session(Json environ = Json::object()) {
    return Json{{"ses", Json{{"environ", std::move(environ)}}}};
  }

  WorkerConfig config;
  TestServer server;
  std::vector<std::string> registrations;
};

class WorkerTest : public ::testing::Test, public WorkerSession {};

}  // namespace vnl::test
