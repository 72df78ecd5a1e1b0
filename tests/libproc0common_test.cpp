/*
 * Exercises LockedSocket over ZeroMQ PAIR sockets and the environment-driven construction of
 * WorkerContext. Most cases build a Pair, drive one end through `ours` and the other through
 * `peer`, then check time limits, frame order, tracked sends, interrupts and lock contention
 * between threads. Timing checks keep a small tolerance for clock granularity, and the thread
 * cases use `std::async` futures with `wait_for` to show that a call is still blocked.
 * WorkerContextEnv unsets both variables after each case so settings do not carry over.
 */
#include "libproc0common.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "libproc0child.h"

namespace vnl {
namespace {

using clock_type = std::chrono::steady_clock;

// Elapsed seconds on the steady clock, so the time-limit checks are not affected by wall-clock
// changes.
double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Two connected PAIR sockets in one context.
struct Pair {
  zmq::context_t context;
  zmq::socket_t a{context, zmq::socket_type::pair};
  zmq::socket_t b{context, zmq::socket_type::pair};
  LockedSocket ours{a};
  LockedSocket peer{b};
  // A linger of 0 lets the sockets close at destruction without waiting on frames that were never
  // delivered.
  explicit Pair(const char* name) {
    a.set(zmq::sockopt::linger, 0);
    b.set(zmq::sockopt::linger, 0);
    a.bind(std::string("inproc://") + name);
    b.connect(std::string("inproc://") + name);
  }
};

TEST(LockedSocket, ReceiveWithALimitReturnsNothingAfterTheLimit) {
  Pair p("limit");
  const auto start = clock_type::now();
  EXPECT_FALSE(p.ours.recv(0.1));
  // 0.09 rather than 0.1 leaves room for timer granularity; only a lower bound is checked.
  EXPECT_GE(seconds_since(start), 0.09);
  EXPECT_FALSE(p.ours.recv_multipart(0.05));
}

TEST(LockedSocket, ReceiveWithoutALimitWaitsForTheFrame) {
  Pair p("block");
  // A limit of 0 waits without end, so after 200 ms the future must still be pending until `peer`
  // sends.
  auto received = std::async(std::launch::async, [&] { return p.ours.recv(0); });
  EXPECT_EQ(received.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  p.peer.send("late", 0);
  EXPECT_EQ(received.get(), "late");
}

TEST(LockedSocket, MultipartMessagesKeepTheirFramesAndOrder) {
  Pair p("multi");
  // The third argument asks for a tracker; `wait` blocks until the transport no longer needs the
  // frames, and the empty middle frame must survive as its own frame.
  auto tracker = p.ours.send_multipart({"one", "", "three"}, 0, true);
  ASSERT_TRUE(tracker);
  tracker->wait();
  EXPECT_EQ(p.peer.recv_multipart(5), (Frames{"one", "", "three"}));
  EXPECT_FALSE(p.ours.send_multipart({"x"}, 0, false));  // untracked: no tracker
  EXPECT_EQ(p.peer.recv(5), "x");
}

TEST(LockedSocket, SendWithALimitToASocketWithoutPeerSendsNothing) {
  zmq::context_t context;
  zmq::socket_t lonely(context, zmq::socket_type::pair);
  lonely.set(zmq::sockopt::linger, 0);
  lonely.bind("inproc://lonely");
  LockedSocket io(lonely);
  const auto start = clock_type::now();
  // A bound PAIR socket with no peer cannot take the frame, so the send with a 1 s limit gives up
  // and reports failure after about 1 s.
  EXPECT_FALSE(io.send("pong", 1, true));
  EXPECT_GE(seconds_since(start), 0.95);
}

TEST(LockedSocket, LargeFramesAreMovedToTheTransportAndArriveWhole) {
  zmq::context_t context;
  zmq::socket_t lonely(context, zmq::socket_type::pair);
  lonely.set(zmq::sockopt::linger, 0);
  lonely.connect("inproc://nobody-yet");  // queued until a peer binds
  LockedSocket io(lonely);
  // The frames are at or above kZeroCopyMin, and the NUL at index 7 checks that frames are handled
  // by length and not as C strings.
  std::string big(LockedSocket::kZeroCopyMin * 4, 'z');
  big[7] = '\0';
  auto tracker =
      io.send_multipart({"head", big, std::string(LockedSocket::kZeroCopyMin, 'y')}, 0, true);
  ASSERT_TRUE(tracker);
  EXPECT_TRUE(tracker->done());  // the caller's frames are no longer needed

  zmq::socket_t peer(context, zmq::socket_type::pair);
  peer.set(zmq::sockopt::linger, 0);
  peer.bind("inproc://nobody-yet");
  LockedSocket peer_io(peer);
  EXPECT_EQ(peer_io.recv_multipart(5),
            (Frames{"head", big, std::string(LockedSocket::kZeroCopyMin, 'y')}));
  peer_io.send(big, 0);
  // `recv_frame` returns the message itself, and its full 4 × kZeroCopyMin bytes must match,
  // including the NUL.
  auto frame = io.recv_frame(5);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->to_string(), big);
}

TEST(LockedSocket, InterruptEndsAnInterruptibleWaitAtOnceAndNoOther) {
  Pair p("interrupt");
  p.ours.interrupt();  // pending: plain waits do not see it
  // With an interrupt pending, a plain send still goes through and reports no tracker because
  // tracking was not asked for.
  EXPECT_FALSE(p.ours.send("x", 0.5, false));
  EXPECT_EQ(p.peer.recv(5), "x");
  p.peer.send("y", 0);
  EXPECT_EQ(p.ours.recv(5), "y");
  EXPECT_FALSE(p.ours.recv(60, true));  // the pending interrupt, consumed at once

  // This second interruptible receive has nothing pending, so it blocks until the `interrupt`
  // below ends it.
  auto received = std::async(std::launch::async, [&] { return p.ours.recv(60, true); });
  EXPECT_EQ(received.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  p.ours.interrupt();
  EXPECT_FALSE(received.get());
  p.peer.send("after", 0);
  // The second interrupt was consumed by the wait it ended, so the next interruptible receive gets
  // the frame.
  EXPECT_EQ(p.ours.recv(5, true), "after");
}

TEST(LockedSocket, ASecondThreadWaitsForTheLockHeldByABlockingReceive) {
  Pair p("lock");
  // The flag plus the 50 ms sleep make it likely, though not certain, that the receiving thread
  // holds the lock before the send starts.
  std::atomic<bool> receiving{false};
  auto received = std::async(std::launch::async, [&] {
    receiving = true;
    return p.ours.recv(0);
  });
  while (!receiving) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it take the lock
  auto sent = std::async(std::launch::async, [&] { return p.ours.send("second", 0, true); });
  // PAIR could queue "second" at once, so a send still pending after 300 ms is waiting for the
  // lock, not for the socket.
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  p.peer.send("first", 0);
  EXPECT_EQ(received.get(), "first");
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(p.peer.recv(5), "second");
}

// Environment of the channel's constructor; restored after each case.
class WorkerContextEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("VNL_0MQ_SOCKET");
    ::unsetenv("VNL_0MQ_UUID");
  }
};

TEST_F(WorkerContextEnv, MissingVariablesFailWithTheirKinds) {
  ::unsetenv("VNL_0MQ_SOCKET");
  ::unsetenv("VNL_0MQ_UUID");
  // With both unset, only InvalidSocket can appear, which shows the endpoint variable is checked
  // before the UUID.
  EXPECT_THROW(WorkerContext(), InvalidSocket);  // the endpoint is read first
  ::setenv("VNL_0MQ_SOCKET", "inproc://x", 1);
  EXPECT_THROW(WorkerContext(), InvalidUUID);
}

TEST_F(WorkerContextEnv, AnEmptyEndpointIsSetAndFailsAtTheConnect) {
  ::setenv("VNL_0MQ_SOCKET", "", 1);
  ::setenv("VNL_0MQ_UUID", "", 1);
  // Empty values count as set, so the constructor passes both checks and the failure comes from
  // ZeroMQ rejecting the empty endpoint.
  EXPECT_THROW(WorkerContext(), zmq::error_t);
}

TEST_F(WorkerContextEnv, ConnectsWithoutWaitingForTheServer) {
  ::setenv("VNL_0MQ_SOCKET", "ipc:///nonexistent-dir/socket", 1);
  ::setenv("VNL_0MQ_UUID", "u", 1);
  WorkerContext channel;
  auto tracker = channel.send("queued", 0, true);
  ASSERT_TRUE(tracker);
  tracker->wait();  // copied into the socket's queue
  EXPECT_EQ(channel.endpoint(), "ipc:///nonexistent-dir/socket");
  EXPECT_EQ(channel.uuid(), "u");
}

}  // namespace
}  // namespace vnl
