/*
 * Implements the locked channel operations: each public call takes the channel lock, waits through
 * ready_for (a timed poll in wait_ready, or the handshake watch in wait_watching), then receives
 * or sends frames, repeating any step a signal interrupts. The monitor set up by watch_handshakes
 * lives only until a handshake succeeds, and send_frame chooses between copying a frame and
 * handing its bytes to the transport.
 */
#include "libproc0common.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace vnl {

namespace {

// Frees a moved frame once the transport has sent it (on a transport thread).
void release_frame(void* /*data*/, void* hint) noexcept { delete static_cast<std::string*>(hint); }

// Rounds to the nearest millisecond: 1.0 gives 1000, and 0.0004 gives 0, which still takes
// wait_ready's path and polls once without waiting.
long to_milliseconds(double timeout) { return std::lround(timeout * 1000.0); }

// Runs one socket operation again while a signal caught somewhere in the
// process (a runtime's handler, a profiler, a debugger) interrupts it: the
// signal was not meant for the channel. A frame an interrupted operation
// did not take stays the caller's, so the retry sends or receives it whole.
template <typename Operation>
auto retry_interrupted(Operation operation) {
  for (;;) {
    try {
      return operation();
    } catch (const zmq::error_t& e) {
      if (e.num() != EINTR) throw;
    }
  }
}

}  // namespace

bool LockedSocket::wait_ready(short events, double timeout, bool interruptible) {
  using clock = std::chrono::steady_clock;
  // A fixed deadline, so polls repeated after a signal or an early return wait only for what is
  // left; a negative timeout gives a past deadline and one poll that does not wait.
  const auto deadline = clock::now() + std::chrono::milliseconds(to_milliseconds(timeout));
  for (;;) {
    zmq_pollitem_t items[2] = {{static_cast<void*>(socket_), 0, events, 0},
                               {nullptr, wakeup_.fd(), ZMQ_POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    const long wait_ms = left.count() > 0 ? static_cast<long>(left.count()) : 0;
    // Without interruptible only the socket is polled, so a pending wakeup stays for the next
    // interruptible receive.
    const int rc = zmq_poll(items, interruptible ? 2 : 1, wait_ms);
    if (rc < 0) {
      if (zmq_errno() == EINTR) continue;
      throw zmq::error_t();
    }
    // The interrupt is checked first: when the wakeup and the socket are both ready, the call
    // still returns false and the frame stays for the next receive.
    if (interruptible && (items[1].revents & ZMQ_POLLIN)) {
      wakeup_.drain();
      return false;
    }
    if (items[0].revents & events) return true;
    if (clock::now() >= deadline) return false;
  }
}

bool LockedSocket::ready_for(short events, double timeout, bool interruptible) {
  // Timeout 0 always reports ready; the operation itself then blocks, watching handshakes first
  // while the monitor exists.
  if (timeout != 0) return wait_ready(events, timeout, interruptible);
  if (monitor_) wait_watching(events);
  return true;
}

bool LockedSocket::receive(zmq::message_t& msg) {
  return retry_interrupted([&] { return socket_.recv(msg, zmq::recv_flags::none); }).has_value();
}

std::optional<std::string> LockedSocket::recv(double timeout, bool interruptible) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ready_for(ZMQ_POLLIN, timeout, interruptible)) return std::nullopt;
  zmq::message_t msg;
  if (!receive(msg)) return std::nullopt;
  return msg.to_string();
}

std::optional<zmq::message_t> LockedSocket::recv_frame(double timeout) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ready_for(ZMQ_POLLIN, timeout)) return std::nullopt;
  zmq::message_t msg;
  if (!receive(msg)) return std::nullopt;
  return msg;
}

std::optional<Frames> LockedSocket::recv_multipart(double timeout) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ready_for(ZMQ_POLLIN, timeout)) return std::nullopt;
  Frames frames;
  zmq::message_t msg;
  // Only the first frame waits for readiness; the remaining parts are taken blocking, and a
  // failure in any part drops the frames already read.
  do {
    if (!receive(msg)) return std::nullopt;
    frames.push_back(msg.to_string());
  } while (msg.more());
  return frames;
}

std::optional<SendTracker> LockedSocket::send_frame(std::string&& frame, bool more, bool tracked) {
  const auto flags = more ? zmq::send_flags::sndmore : zmq::send_flags::none;
  if (frame.size() >= kZeroCopyMin) {
    // The heap copy belongs to the message from here on and is freed by release_frame once the
    // transport is done with it.
    auto* owned = new std::string(std::move(frame));
    zmq::message_t msg(owned->data(), owned->size(), release_frame, owned);
    // On failure the message's destructor frees the bytes.
    retry_interrupted([&] { return socket_.send(msg, flags); });
  } else {
    retry_interrupted(
        [&] { return socket_.send(zmq::const_buffer(frame.data(), frame.size()), flags); });
  }
  if (tracked) return SendTracker();
  return std::nullopt;
}

void LockedSocket::watch_handshakes(zmq::context_t& context, EventHandler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  // The counter gives each watched socket its own inproc endpoint, and the monitor is started
  // before its PAIR socket connects to that endpoint.
  static std::atomic<unsigned> count{0};
  const std::string endpoint = "inproc://vnl-handshakes-" + std::to_string(count++);
  if (zmq_socket_monitor(static_cast<void*>(socket_), endpoint.c_str(),
                         ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                             ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                             ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) != 0) {
    throw zmq::error_t();
  }
  monitor_ = std::make_unique<zmq::socket_t>(context, zmq::socket_type::pair);
  monitor_->connect(endpoint);
  on_event_ = std::move(handler);
}

void LockedSocket::wait_watching(short events) {
  for (;;) {
    zmq_pollitem_t items[2] = {{static_cast<void*>(socket_), 0, events, 0},
                               {static_cast<void*>(*monitor_), 0, ZMQ_POLLIN, 0}};
    if (zmq_poll(items, 2, -1) < 0) {
      if (zmq_errno() == EINTR) continue;
      throw zmq::error_t();
    }
    if (items[1].revents & ZMQ_POLLIN) {
      // Two frames: the event (16 bits) and its value (32 bits), then the
      // endpoint.
      zmq::message_t event;
      zmq::message_t address;
      // Non-blocking because the poll already reported the monitor readable; an empty read just
      // polls again.
      if (!retry_interrupted([&] { return monitor_->recv(event, zmq::recv_flags::dontwait); }))
        continue;
      if (event.more()) {
        retry_interrupted([&] { return monitor_->recv(address, zmq::recv_flags::none); });
      }
      std::uint16_t id = 0;
      std::uint32_t value = 0;
      // The event number and value are copied in the host's byte order; a frame shorter than six
      // bytes is handed on as event 0 with value 0.
      if (event.size() >= 6) {
        std::memcpy(&id, event.data(), 2);
        std::memcpy(&value, static_cast<const char*>(event.data()) + 2, 4);
      }
      if (on_event_) on_event_(id, value);
      // After a success the monitor is stopped and dropped, and the return comes before the
      // socket's own readiness is checked, so the caller's operation then blocks on its own.
      if (id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
        zmq_socket_monitor(static_cast<void*>(socket_), nullptr, 0);
        monitor_.reset();
        return;
      }
    }
    if (items[0].revents & events) return;
  }
}

std::optional<SendTracker> LockedSocket::send(std::string message, double timeout, bool tracked) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ready_for(ZMQ_POLLOUT, timeout)) return std::nullopt;
  return send_frame(std::move(message), false, tracked);
}

std::optional<SendTracker> LockedSocket::send_multipart(Frames frames, double timeout,
                                                        bool tracked) {
  std::lock_guard<std::mutex> guard(lock_);
  // An empty frame list sends nothing and returns no tracker, even when tracked.
  if (!ready_for(ZMQ_POLLOUT, timeout)) return std::nullopt;
  std::optional<SendTracker> last;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    last = send_frame(std::move(frames[i]), i + 1 < frames.size(), tracked);
  }
  return last;
}

void LockedSocket::disconnect(const std::string& endpoint) {
  std::lock_guard<std::mutex> guard(lock_);
  socket_.disconnect(endpoint);
}

}  // namespace vnl
