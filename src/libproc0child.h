// The worker's end of its channel to the server: one PAIR socket that
// connects to VNL_0MQ_SOCKET with the PLAIN credentials "roraza" and
// VNL_0MQ_UUID. The message loop makes the one channel of the process; the
// runtime context and the job monitor use it too. Every operation runs under
// the channel lock, so any thread may call it.
#pragma once

#include <functional>
#include <string>

#include <zmq.hpp>

#include "libproc0common.h"

namespace vnl {

class WorkerContext {
 public:
  // PLAIN user name of every worker.
  static constexpr const char* kUserName = "roraza";

  // Reads VNL_0MQ_SOCKET (InvalidSocket when unset) and VNL_0MQ_UUID
  // (InvalidUUID when unset), sets the credentials and connects. The connect
  // does not wait for the server. Transport failures pass out unchanged.
  WorkerContext();
  ~WorkerContext();
  WorkerContext(const WorkerContext&) = delete;
  WorkerContext& operator=(const WorkerContext&) = delete;

  std::optional<std::string> recv(double timeout = 1.0, bool interruptible = false) {
    return io_.recv(timeout, interruptible);
  }
  std::optional<zmq::message_t> recv_frame(double timeout = 1.0) { return io_.recv_frame(timeout); }
  std::optional<Frames> recv_multipart(double timeout = 1.0) { return io_.recv_multipart(timeout); }
  std::optional<SendTracker> send(std::string message, double timeout = 1.0, bool tracked = false) {
    return io_.send(std::move(message), timeout, tracked);
  }
  std::optional<SendTracker> send_multipart(Frames frames, double timeout = 1.0,
                                            bool tracked = false) {
    return io_.send_multipart(std::move(frames), timeout, tracked);
  }
  void disconnect();

  // `report` gets one text, once: the first handshake the server refuses
  // (wrong credentials), seen while a send or a receive without a time limit
  // waits on the channel. A worker that never comes online can then tell
  // why. Called under the channel lock on the waiting thread; what it throws
  // is dropped.
  void on_refused_handshake(std::function<void(const std::string&)> report);
  // Ends an interruptible receive's wait at once (see LockedSocket::interrupt).
  void interrupt() noexcept { io_.interrupt(); }

  const std::string& endpoint() const noexcept { return endpoint_; }
  const std::string& uuid() const noexcept { return uuid_; }

 private:
  zmq::context_t context_;
  zmq::socket_t zsocket_;
  std::string endpoint_;
  std::string uuid_;
  LockedSocket io_;                                         // holds the channel lock
  std::function<void(const std::string&)> report_refusal_;  // under the channel lock
  bool refusal_told_ = false;                               // under the channel lock
};

}  // namespace vnl
