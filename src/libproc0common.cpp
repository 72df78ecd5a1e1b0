#include "libproc0common.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>

namespace vnl {

// Shared between the tracker and the transport's release notice, which runs
// on a transport thread.
struct SendTracker::State {
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;  // written by the release notice under `mutex`
};

bool SendTracker::done() const noexcept {
  if (!state_) return true;
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->done;
}

void SendTracker::wait() const {
  if (!state_) return;
  std::unique_lock<std::mutex> guard(state_->mutex);
  state_->released.wait(guard, [this] { return state_->done; });
}

void SendTracker::wait(double limit) const {
  if (!state_) return;
  std::unique_lock<std::mutex> guard(state_->mutex);
  const auto span = std::chrono::duration<double>(limit);
  if (!state_->released.wait_for(guard, span, [this] { return state_->done; })) {
    throw Error("NotDone", "the transport has not released the message within the time limit");
  }
}

namespace {

// The bytes of a zero-copy frame, kept alive until the transport releases them.
struct ZeroCopyFrame {
  std::string bytes;
  std::shared_ptr<SendTracker::State> state;
};

void release_frame(void* /*data*/, void* hint) noexcept {
  auto* frame = static_cast<ZeroCopyFrame*>(hint);
  auto state = std::move(frame->state);
  delete frame;
  {
    std::lock_guard<std::mutex> guard(state->mutex);
    state->done = true;
  }
  state->released.notify_all();
}

long to_milliseconds(double timeout) { return std::lround(timeout * 1000.0); }

}  // namespace

bool LockedSocket::wait_ready(short events, double timeout, bool interruptible) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(to_milliseconds(timeout));
  for (;;) {
    zmq_pollitem_t items[2] = {{static_cast<void*>(socket_), 0, events, 0},
                               {nullptr, wakeup_.fd(), ZMQ_POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    const long wait_ms = left.count() > 0 ? static_cast<long>(left.count()) : 0;
    const int rc = zmq_poll(items, interruptible ? 2 : 1, wait_ms);
    if (rc < 0) {
      if (zmq_errno() == EINTR) continue;
      throw zmq::error_t();
    }
    if (interruptible && (items[1].revents & ZMQ_POLLIN)) {
      wakeup_.drain();
      return false;
    }
    if (items[0].revents & events) return true;
    if (clock::now() >= deadline) return false;
  }
}

std::optional<std::string> LockedSocket::recv(double timeout, bool interruptible) {
  std::lock_guard<std::mutex> guard(lock_);
  if (timeout != 0 && !wait_ready(ZMQ_POLLIN, timeout, interruptible)) return std::nullopt;
  zmq::message_t msg;
  if (!socket_.recv(msg, zmq::recv_flags::none)) return std::nullopt;
  return msg.to_string();
}

std::optional<Frames> LockedSocket::recv_multipart(double timeout) {
  std::lock_guard<std::mutex> guard(lock_);
  if (timeout != 0 && !wait_ready(ZMQ_POLLIN, timeout)) return std::nullopt;
  Frames frames;
  zmq::message_t msg;
  do {
    if (!socket_.recv(msg, zmq::recv_flags::none)) return std::nullopt;
    frames.push_back(msg.to_string());
  } while (msg.more());
  return frames;
}

std::optional<SendTracker> LockedSocket::send_frame(std::string& frame, bool more, bool tracked) {
  const auto flags = more ? zmq::send_flags::sndmore : zmq::send_flags::none;
  if (tracked && frame.size() >= kZeroCopyMin) {
    auto state = std::make_shared<SendTracker::State>();
    auto* holder = new ZeroCopyFrame{std::move(frame), state};
    zmq::message_t msg(holder->bytes.data(), holder->bytes.size(), release_frame, holder);
    socket_.send(msg, flags);  // on failure the message's destructor releases the holder
    return SendTracker(std::move(state));
  }
  socket_.send(zmq::const_buffer(frame.data(), frame.size()), flags);
  if (tracked) return SendTracker();
  return std::nullopt;
}

std::optional<SendTracker> LockedSocket::send(std::string message, double timeout, bool tracked) {
  std::lock_guard<std::mutex> guard(lock_);
  if (timeout != 0 && !wait_ready(ZMQ_POLLOUT, timeout)) return std::nullopt;
  return send_frame(message, false, tracked);
}

std::optional<SendTracker> LockedSocket::send_multipart(Frames frames, double timeout,
                                                        bool tracked) {
  std::lock_guard<std::mutex> guard(lock_);
  if (timeout != 0 && !wait_ready(ZMQ_POLLOUT, timeout)) return std::nullopt;
  std::optional<SendTracker> last;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    last = send_frame(frames[i], i + 1 < frames.size(), tracked);
  }
  return last;
}

void LockedSocket::disconnect(const std::string& endpoint) {
  std::lock_guard<std::mutex> guard(lock_);
  socket_.disconnect(endpoint);
}

}  // namespace vnl
