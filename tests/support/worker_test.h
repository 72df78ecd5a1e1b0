// A fixture for end-to-end tests that run real worker processes against the
// scripted runtime: a test configuration, a server context with the server
// end of one worker, and helpers to start a worker, pass its registrations
// and submit jobs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "eventually.h"
#include "fake_record.h"
#include "file_text.h"
#include "libvnlproto.h"
#include "server/server_context.h"
#include "server/worker_process.h"
#include "worker_config.h"

namespace vnl::test {

// Receives frames until one satisfies `accept` (skipping others) or the time
// runs out; skipped frames are appended to `skipped` when given.
inline std::optional<std::string> recv_until(::vnl::server::WorkerProcess& server,
                                             bool (*accept)(std::string_view) noexcept,
                                             double timeout = kLimit,
                                             std::vector<std::string>* skipped = nullptr) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - clock::now()).count();
    if (left <= 0) return std::nullopt;
    auto frame = server.recv(left);
    if (!frame) return std::nullopt;
    if (accept(*frame)) return frame;
    if (skipped != nullptr) skipped->push_back(std::move(*frame));
  }
}

// The exit code of the worker behind `server`, which must end within kLimit
// by an exit, not a signal; -1 (a failure) when it does not.
inline int exit_code_of(::vnl::server::WorkerProcess& server) {
  auto status = server.wait_exit(kLimit);
  if (!status) {
    ADD_FAILURE() << "the worker did not end";
    return -1;
  }
  EXPECT_TRUE(status->exited()) << "killed by signal " << status->signal;
  return status->code;
}

// One worker with its configuration and its server end.
class WorkerSession {
 public:
  explicit WorkerSession(const std::string& path_vcbl = VNL_FAKE_VCBL_DIR) : config(path_vcbl) {}

  void start(const char* program = VNL_POOLED_EXE,
             const std::map<std::string, std::optional<std::string>>& env = {}) {
    server.start({program}, config.write(), env);
  }

  // Starts a worker and receives everything up to ONLINE; the register
  // messages on the way are kept in `registrations`.
  void start_online(const char* program = VNL_POOLED_EXE,
                    const std::map<std::string, std::optional<std::string>>& env = {}) {
    start(program, env);
    registrations.clear();
    auto online = recv_until(server, proto::is_online, kLimit, &registrations);
    ASSERT_TRUE(online) << "no ONLINE; got " << registrations.size() << " other frames";
  }

  void submit(const Json& service, const Json& session, std::string request,
              const Json& resenv = Json::object()) {
    ASSERT_TRUE(server.submit(::vnl::server::submit_arguments(service, session, resenv),
                              std::move(request), kLimit));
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

  int exit_code() { return exit_code_of(server); }

  void shutdown() {
    server.send(std::string(proto::SHUTDOWN));
    EXPECT_EQ(recv_until(server, proto::is_shutdown_ack), std::string(proto::SHUTDOWN_ACK));
    EXPECT_EQ(exit_code(), 0);
  }

  // What the worker wrote to its standard output.
  std::string stdout_text() const {
    return file_text(server.output_path(::vnl::server::OutputStream::out));
  }

  // The worker logs: the files "vnl_*.log" in path_temp (one worker per
  // session makes one).
  std::vector<std::filesystem::path> log_files() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(config.path_temp(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("vnl_") && name.ends_with(".log")) files.push_back(entry.path());
    }
    return files;
  }

  // The worker logs' text, one after the other.
  std::string log_text() const {
    std::string text;
    for (const auto& file : log_files()) text += file_text(file);
    return text;
  }

  std::vector<fake::RecordEntry> record() const { return fake::read_record(config.record_file()); }

  static Json session(Json environ = Json::object()) {
    return Json{{"ses", Json{{"environ", std::move(environ)}}}};
  }

  WorkerConfig config;
  ::vnl::server::ServerContext context;
  ::vnl::server::WorkerProcess server{context};
  std::vector<std::string> registrations;
};

class WorkerTest : public ::testing::Test, public WorkerSession {};

}  // namespace vnl::test
