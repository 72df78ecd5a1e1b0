// The gateway's conversation with one worker against a scripted peer: the
// worker process is a placeholder (sleep) and a thread of the test plays
// the worker's side of the channel, so every message and every ending can
// be chosen. Judged by what the steps return, what the peer received and
// the gateway log.
#include "gateway_worker.h"

#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "libvnlproto.h"

namespace vnl::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::kLimit;
using Frames = std::vector<std::string>;

// Gathers the gateway's log lines into one text. The mutex guards text_, because the sink can be
// called while another thread reads text().
class Log {
 public:
  LogSink sink() {
    // The sink captures this, so the Log must outlive the worker that logs through it. In the
    // fixture, log_ is built before worker_ and destroyed after it.
    return [this](LogLevel, std::string_view line) {
      const std::lock_guard lock(mutex_);
      text_ += std::string(line) + "\n";
    };
  }
  std::string text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The worker's side of the channel, in this process.
class Peer {
 public:
  // A PAIR socket connects to the worker process's endpoint, using PLAIN credentials whose
  // password is the process's uuid. Linger 0 keeps the socket's close at teardown from waiting on
  // unsent messages.
  explicit Peer(const server::WorkerProcess& server) : socket_(context_, zmq::socket_type::pair) {
    socket_.set(zmq::sockopt::plain_username, "roraza");
    socket_.set(zmq::sockopt::plain_password, server.uuid());
    socket_.set(zmq::sockopt::linger, 0);
    socket_.connect(server.endpoint());
  }
  void send(const Frames& frames) {
    // Every frame except the last is sent with sndmore, so the gateway receives the frames as one
    // message.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      socket_.send(zmq::buffer(frames[i]),
                   i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
  }
  Frames recv() {
    Frames frames;
    // A receive waits at most kLimit seconds. On timeout, the frames gathered so far come back,
    // which is an empty vector when nothing arrived.
    socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(kLimit * 1000));
    do {
      zmq::message_t message;
      if (!socket_.recv(message)) return frames;
      frames.push_back(message.to_string());
    } while (socket_.get(zmq::sockopt::rcvmore));
    return frames;
  }

 private:
  zmq::context_t context_;
  zmq::socket_t socket_;
};

class GatewayWorkerTest : public ::testing::Test {
 protected:
  // Member order matters here. directory_ comes first because launch() reads it, log_ and context_
  // precede worker_, and peer_ follows worker_ because it connects to worker_.process().
  GatewayWorkerTest()
      : directory_(fs::temp_directory_path() /
                   ("gateway_worker_test." + std::to_string(::getpid()))),
        worker_(context_, launch(), log_.sink()),
        peer_(worker_.process()) {}
  ~GatewayWorkerTest() override {
    // kKill ends the process whatever state the test left it in. Errors from removing the
    // directory are ignored.
    worker_.end(EndHow::kKill, "the test ends");
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  WorkerLaunch launch() const {
    WorkerLaunch l;
    l.kind = "scripted";
    // The process only sleeps; the test thread's Peer speaks the protocol in its place.
    l.command = {"sleep", "600"};
    l.directory = directory_.string();
    return l;
  }

  // ONLINE from the peer, seen by the gateway.
  void online() {
    peer_.send({std::string(proto::ONLINE)});
    // wait_online returns kYes once the gateway has read the ONLINE message.
    ASSERT_EQ(worker_.wait_online(kLimit), GatewayWorker::Online::kYes);
  }

  static WorkerJob job(double time_limit = 0, double reply_limit = 0) {
    WorkerJob j;
    j.label = "call r1 to demo/svc";
    j.program = "SVC";
    j.args = R"({"SVC": {}, "SES": {}, "RES": {}})";
    j.request = "request body";
    j.time_limit = time_limit;
    // grace is fixed at 0.2 s. A zero time_limit or reply_limit is the default when a case does
    // not set it.
    j.grace = 0.2;
    j.reply_limit = reply_limit;
    return j;
  }

  // The peer's script on a thread of its own: it receives the submission
  // and answers with `script`, which may also end the process.
  void script(std::function<void(Peer&, const Frames& submitted)> answer) {
    // Assigning to a std::thread that is still joinable calls std::terminate, so join() must
    // follow every script before the next one starts.
    script_ = std::thread([this, answer = std::move(answer)] {
      const Frames submitted = peer_.recv();
      answer(peer_, submitted);
    });
  }
  void join() {
    if (script_.joinable()) script_.join();
  }

  // The signal reaches the placeholder process directly, so the gateway sees an exit by signal 9
  // rather than any message.
  void kill_process() { ::kill(worker_.pid(), SIGKILL); }

  fs::path directory_;
  Log log_;
  server::ServerContext context_;
  GatewayWorker worker_;
  Peer peer_;
  std::thread script_;
};

TEST_F(GatewayWorkerTest, AJobFromOnlineToItsReplyCarriesItsFramesAndProgress) {
  const fs::path registered = directory_ / "registered";
  fs::create_directories(registered);
  // The path registered before ONLINE is removed once the worker has ended, which the end of this
  // test checks.
  peer_.send({proto::create_register("deltree", registered.string())});
  online();

  Frames submitted;
  script([&](Peer& peer, const Frames& frames) {
    submitted = frames;
    peer.send({proto::create_progress(3)});
    peer.send({proto::create_progress(5)});
    peer.send({proto::create_retcode(200), "response body"});
  });
  std::vector<std::int64_t> progress;
  JobWatch watch;
  watch.on_progress = [&](std::int64_t value) { progress.push_back(value); };
  // run blocks until the job ends, and progress values reach watch.on_progress in the order sent.
  const auto end = worker_.run(job(10), watch);
  join();

  ASSERT_TRUE(end);
  EXPECT_EQ(end->result.outcome, CallOutcome::kReply);
  EXPECT_EQ(end->result.status, 200);
  EXPECT_EQ(end->result.body, "response body");
  EXPECT_EQ(end->result.worker_pid, worker_.pid());
  // An empty end means the worker is kept after a good reply; it need not be ended.
  EXPECT_FALSE(end->end);
  EXPECT_FALSE(worker_.job_running());
  // A SUBMIT message carries three frames: the command, the job's args and the request body.
  EXPECT_EQ(submitted, (Frames{std::string(proto::SUBMIT), job().args, "request body"}));
  EXPECT_EQ(progress, (std::vector<std::int64_t>{3, 5}));

  // What it registered is removed once it has ended.
  kill_process();
  // kAwait waits for the exit of the killed process, after which the registered paths are removed
  // and the removal is logged.
  worker_.end(EndHow::kAwait, "the test is done");
  EXPECT_FALSE(fs::exists(registered));
  EXPECT_NE(log_.text().find("1 registered path(s) removed"), std::string::npos) << log_.text();
}

TEST_F(GatewayWorkerTest, EveryWayAJobEndsWithoutAGoodReplyIsNamed) {
  struct Case {
    const char* name;
    double time_limit;
    double reply_limit;
    std::function<void(GatewayWorkerTest&, Peer&)> answer;
    CallOutcome outcome;
    std::optional<EndHow> end;
    const char* detail;
  };
  // A 500 reply is still kReply, yet the worker is awaited. Silence past reply_limit ends with
  // kCancel. A retcode whose number cannot be read counts as a broken channel and leads to kKill.
  const Case cases[] = {
      {"a failed program", 10, 0,
       [](GatewayWorkerTest&, Peer& p) {
         p.send({proto::create_retcode(500), "{}"});
       },
       CallOutcome::kReply, EndHow::kAwait, ""},
      {"TIMEDOUT", 1, 0,
       [](GatewayWorkerTest&, Peer& p) { p.send({std::string(proto::TIMEDOUT)}); },
       CallOutcome::kTimedOut, EndHow::kAwait,
       "the call passed its time limit of 1 s (the worker reported TIMEDOUT)"},
      {"silence", 0, 0.3, [](GatewayWorkerTest&, Peer&) {}, CallOutcome::kTimedOut, EndHow::kCancel,
       "no reply within 0.3 s; the call is cancelled"},
      {"a traceback", 10, 0,
       [](GatewayWorkerTest&, Peer& p) {
         p.send({proto::create_traceback("KeyError", {"KeyError: 'SVC'"})});
       },
       CallOutcome::kWorkerLost, EndHow::kAwait,
       "the worker failed during the call: KeyError: 'SVC'"},
      {"an unreadable reply", 10, 0,
       [](GatewayWorkerTest&, Peer& p) {
         p.send({std::string(proto::RETCODE_TEMPLATE) + "2x0", "body"});
       },
       CallOutcome::kWorkerLost, EndHow::kKill, "the worker's channel failed"},
  };
  online();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c is captured by reference, and join() right after run keeps the thread from outliving it.
    script([&](Peer& peer, const Frames&) { c.answer(*this, peer); });
    const auto end = worker_.run(job(c.time_limit, c.reply_limit));
    join();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->result.outcome, c.outcome);
    EXPECT_EQ(end->end, c.end);
    EXPECT_NE(end->result.detail.find(c.detail), std::string::npos) << end->result.detail;
    EXPECT_FALSE(worker_.job_running());
  }
  // A failed call is logged with the job's label, its program, the worker's pid and its kind.
  EXPECT_NE(log_.text().find("call r1 to demo/svc (program SVC, worker " +
                             std::to_string(worker_.pid()) + " (scripted)) ended without a reply"),
            std::string::npos)
      << log_.text();

  // The process ends during the next call.
  script([&](Peer&, const Frames&) { kill_process(); });
  // The peer kills the process after receiving SUBMIT. run then sees the exit instead of a reply
  // and reports the signal.
  const auto end = worker_.run(job(10));
  join();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->result.outcome, CallOutcome::kWorkerLost);
  EXPECT_EQ(end->end, EndHow::kAwait);
  EXPECT_EQ(end->result.detail, "the worker ended during the call with signal 9 (Killed)");
}

TEST_F(GatewayWorkerTest, AnInterruptedJobIsGivenUpWhenItsOwnerNoLongerWantsIt) {
  online();
  // Atomic because the script thread sets it while still_wanted reads it on the test thread.
  std::atomic<bool> cancelled{false};
  script([&](Peer&, const Frames&) {
    cancelled = true;
    worker_.interrupt();
  });
  int asked = 0;
  JobWatch watch;
  watch.still_wanted = [&] {
    ++asked;
    return !cancelled;
  };
  // interrupt() wakes run, which asks still_wanted. Once that returns false, run gives the job up
  // and returns nothing, leaving the worker's ending to the caller.
  const auto end = worker_.run(job(), watch);
  join();
  EXPECT_FALSE(end);
  EXPECT_GE(asked, 1);
  EXPECT_FALSE(worker_.job_running());

  // CANCEL reaches the peer, which acknowledges and ends.
  std::thread peer([&] {
    // end(kCancel) sends CANCEL. The peer acknowledges before killing the process, so the log has
    // no "went unanswered" line.
    EXPECT_EQ(peer_.recv(), Frames{std::string(proto::CANCEL)});
    peer_.send({std::string(proto::CANCEL_ACK)});
    kill_process();
  });
  const server::ExitStatus status = worker_.end(EndHow::kCancel, "cancelled by its owner");
  peer.join();
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_EQ(log_.text().find("CANCEL went unanswered"), std::string::npos) << log_.text();
}

// The steps an event loop takes: wait on the two descriptors and the next
// deadline, then advance() or expire().
TEST_F(GatewayWorkerTest, AnEventLoopDrivesAJobWithTheStepsAlone) {
  online();
  WorkerJob slow = job(10);
  // With slow_after at 0.05 s and the peer waiting 200 ms, the gateway logs "still running after"
  // before the reply arrives.
  slow.slow_after = 0.05;
  // submit returns without waiting for the job; an empty result means the job was taken.
  ASSERT_FALSE(worker_.submit(std::move(slow)));
  EXPECT_TRUE(worker_.job_running());
  script([&](Peer& peer, const Frames&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int value = 1; value <= 50; ++value) peer.send({proto::create_progress(value)});
    peer.send({proto::create_retcode(200), "late"});
  });
  std::vector<std::int64_t> progress;
  const server::ProgressHandler on_progress = [&](std::int64_t v) { progress.push_back(v); };
  std::optional<CallEnd> end;
  int wakes = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLimit);
  while (!end && std::chrono::steady_clock::now() < give_up) {
    const SteadyTime next = worker_.next_deadline();
    // SteadyTime::max() means there is no deadline, so the wait falls back to kLimit.
    const double left = next == SteadyTime::max()
                            ? kLimit
                            : seconds_between(std::chrono::steady_clock::now(), next);
    pollfd items[2] = {{worker_.socket_fd(), POLLIN, 0}, {worker_.exit_fd(), POLLIN, 0}};
    // The extra millisecond keeps poll from waking just short of the deadline and looping.
    // std::max keeps the timeout from going negative, since poll treats a negative timeout as an
    // unbounded wait.
    const int ready = ::poll(items, 2, std::max(0, static_cast<int>(left * 1000) + 1));
    ++wakes;
    end = ready > 0 ? worker_.advance(on_progress) : worker_.expire(on_progress);
  }
  join();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->result.body, "late");
  EXPECT_EQ(progress.size(), 50u);
  // The 50 progress messages arrive in a burst after the delay; fewer than 500 wakes shows the
  // loop is not spinning.
  EXPECT_LT(wakes, 500);  // woken by edges, not spinning
  EXPECT_NE(log_.text().find("still running after"), std::string::npos) << log_.text();
}

TEST_F(GatewayWorkerTest, TheWaitForOnlineEndsAtAnInterrupt) {
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The interrupt comes from another thread after 50 ms, so wait_online returns kNotYet long
    // before kLimit.
    worker_.interrupt();
  });
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(worker_.wait_online(kLimit), GatewayWorker::Online::kNotYet);
  EXPECT_LT(seconds_since(begun), kLimit / 2);
  other.join();
  // A process that ends before ONLINE is a failed start, with the reason.
  kill_process();
  // Once the process has been killed, wait_online reports kFailed, and failure() keeps the reason,
  // including the signal.
  EXPECT_EQ(worker_.wait_online(kLimit), GatewayWorker::Online::kFailed);
  EXPECT_NE(worker_.failure().find("it ended with signal 9 (Killed) before ONLINE"),
            std::string::npos)
      << worker_.failure();
}

}  // namespace
}  // namespace vnl::gateway
