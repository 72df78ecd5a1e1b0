// A server end for tests and tools: binds a PAIR socket on an ipc endpoint
// in a fresh private directory, authenticates the worker with PLAIN through a
// ZAP handler that accepts only "roraza" with the expected UUID, starts a
// worker program with its three variables, and exchanges frames with it.
// One thread uses a TestServer; the ZAP handler runs on a thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "libproc0common.h"

namespace vnl::test {

// One PLAIN handshake the ZAP handler saw.
struct ZapAttempt {
  std::string user;
  std::string password;
  bool accepted = false;
};

// How a worker process ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // exit code when exited
  int signal = 0;  // signal number when killed
  bool exited() const noexcept { return signal == 0; }
};

class TestServer {
 public:
  // `uuid` is what the ZAP handler expects as password; a fresh one when empty.
  explicit TestServer(std::string uuid = "");
  // Kills a worker that still runs and removes the private directory unless
  // keep_directory() was called.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& endpoint() const noexcept { return endpoint_; }
  const std::string& uuid() const noexcept { return uuid_; }
  // The private directory: holds the socket and the worker's standard output.
  const std::string& directory() const noexcept { return directory_; }
  void keep_directory() noexcept { keep_directory_ = true; }

  // Starts `program` with VNL_0MQ_SOCKET, VNL_0MQ_UUID and VNL_CONFIG_FILE
  // taken from `env` (an entry with no value unsets the variable; the first
  // two default to this server's endpoint and UUID, VNL_CONFIG_FILE to
  // unset) and every other entry of `env` set on top of the inherited
  // environment. Standard output goes to stdout_path().
  void start(const std::string& program,
             const std::map<std::string, std::optional<std::string>>& env = {});
  pid_t pid() const noexcept { return pid_; }
  std::string stdout_path() const { return directory_ + "/worker.stdout"; }
  std::string stdout_text() const;

  // Receives one frame or one whole message within `timeout` seconds.
  std::optional<std::string> recv(double timeout = 10.0);
  std::optional<Frames> recv_multipart(double timeout = 10.0);
  void send(std::string frame);
  void send_multipart(Frames frames);
  // The same within `timeout` seconds (more than 0): false when the socket
  // could not take the frames in time, as when no worker is connected.
  bool send(std::string frame, double timeout);
  bool send_multipart(Frames frames, double timeout);
  // Receives frames until one satisfies `accept` (skipping others) or the
  // time runs out; skipped frames are appended to `skipped` when given.
  std::optional<std::string> recv_until(bool (*accept)(std::string_view), double timeout = 10.0,
                                        std::vector<std::string>* skipped = nullptr);

  // Waits up to `timeout` seconds for the worker to end.
  std::optional<ExitStatus> wait_exit(double timeout = 10.0);

  std::vector<ZapAttempt> zap_attempts() const;

 private:
  void zap_loop();

  std::string uuid_;
  std::string directory_;
  std::string endpoint_;
  bool keep_directory_ = false;
  zmq::context_t context_;
  zmq::socket_t zap_socket_;
  zmq::socket_t socket_;
  LockedSocket io_;
  std::atomic<bool> zap_run_{true};
  std::thread zap_thread_;
  mutable std::mutex zap_mutex_;
  std::vector<ZapAttempt> zap_attempts_;  // written by the ZAP thread under zap_mutex_
  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_status_;
};

// A fresh random UUID in canonical form.
std::string random_uuid();

}  // namespace vnl::test
