// What both ends of a worker channel share: socket operations under one
// channel lock with optional readiness waits, tracked sends and their send
// trackers. The worker's end (libproc0child) and the server ends of the
// tools and tests build on it. Every operation may be called from any
// thread; the lock serialises them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "common/error.h"
#include "common/platform.h"

namespace vnl {

using Frames = std::vector<std::string>;

// A tracked send's receipt. The sends take their frames by value and hand
// them to the transport, small ones copied and large ones moved, so the
// caller's message is no longer needed once the send has returned: a tracker
// is done from the start, and waiting on it returns at once and never fails,
// with or without a limit. Callers wait on it all the same, so that a
// transport that keeps the caller's bytes could be tracked without changing
// them.
class SendTracker {
 public:
  bool done() const noexcept { return true; }
  void wait() const noexcept {}
  void wait(double /*limit*/) const noexcept {}
};

// A socket whose operations run under one channel lock. `timeout` is in
// seconds: 0 means no readiness wait (a receive then blocks until a frame
// arrives); otherwise the operation waits up to timeout*1000 ms for the
// socket to become readable or writable and returns nothing when it does
// not. interrupt() ends an interruptible receive's wait in progress (or the
// next one) early; no other operation notices it.
// Transport failures reach the caller as zmq::error_t with the lock released;
// an operation interrupted by a signal is not one: it goes on. A
// multi-frame send, once its first frame is taken, sends every frame.
class LockedSocket {
 public:
  explicit LockedSocket(zmq::socket_t& socket) : socket_(socket) {}
  LockedSocket(const LockedSocket&) = delete;
  LockedSocket& operator=(const LockedSocket&) = delete;

  std::optional<std::string> recv(double timeout = 1.0, bool interruptible = false);
  // The same, leaving the frame's bytes in the transport's message.
  std::optional<zmq::message_t> recv_frame(double timeout = 1.0);
  std::optional<Frames> recv_multipart(double timeout = 1.0);
  // A tracked send returns its tracker, an untracked one returns nothing;
  // nothing either when the socket did not become writable in time.
  std::optional<SendTracker> send(std::string message, double timeout = 1.0, bool tracked = false);
  std::optional<SendTracker> send_multipart(Frames frames, double timeout = 1.0,
                                            bool tracked = false);

  void disconnect(const std::string& endpoint);

  // What a socket monitor reports: the event (ZMQ_EVENT_*) and its value.
  using EventHandler = std::function<void(std::uint16_t event, std::uint32_t value)>;
  // From now until a handshake succeeds, a send or receive without a
  // readiness wait (timeout 0) also reads the socket's handshake events while
  // it waits and hands each to `handler`, under the lock: a peer that refuses
  // the credentials is otherwise invisible to a worker waiting for it, be it
  // blocked in a send or idle in a receive. Once a handshake has succeeded
  // the watch ends and operations cost nothing more. Before the first send;
  // fails with zmq::error_t.
  void watch_handshakes(zmq::context_t& context, EventHandler handler);

  // Ends the current or the next interruptible receive's readiness wait at
  // once; it then returns nothing. Does not take the lock.
  void interrupt() noexcept { wakeup_.signal(); }

  // Frames of at least this many bytes are moved to the transport, which
  // frees them once sent; smaller ones are copied.
  static constexpr std::size_t kZeroCopyMin = 8 * 1024;

 private:
  // Waits for `events` (ZMQ_POLLIN or ZMQ_POLLOUT) up to `timeout` seconds;
  // false on time-out, or on interrupt when `interruptible`. Caller holds
  // the lock.
  bool wait_ready(short events, double timeout, bool interruptible = false);
  std::optional<SendTracker> send_frame(std::string&& frame, bool more, bool tracked);
  // The wait before an operation: wait_ready() with a timeout; without one,
  // while handshakes are watched, wait_watching(); else none. False when the
  // socket did not get ready. Caller holds the lock.
  bool ready_for(short events, double timeout, bool interruptible = false);
  // While handshakes are watched: waits until the socket is ready for
  // `events` or a handshake has succeeded, handing on the monitor's events.
  // Caller holds the lock.
  void wait_watching(short events);
  // One frame, blocking; false when none (EAGAIN). Caller holds the lock.
  bool receive(zmq::message_t& msg);

  zmq::socket_t& socket_;
  std::mutex lock_;  // the channel lock: held from the readiness wait to the end of the operation
  platform::Wakeup wakeup_;
  std::unique_ptr<zmq::socket_t> monitor_;  // handshake events until one succeeds; under the lock
  EventHandler on_event_;
};

}  // namespace vnl
