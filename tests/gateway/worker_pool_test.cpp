// The worker pools without HTTP: real pooled workers on the scripted
// runtime (ECHO, SLEEP, SPIN; any unknown program fails the call), driven
// through make_worker_pools and judged by the completions, the snapshots,
// the log and the processes and files left behind.
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "call_loop.h"
#include "module_watch.h"
#include "pool.h"
#include "server/worker_process.h"
#include "worker_config.h"
#include "worker_pool.h"

namespace vnl::gateway {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: sanitizer builds on a shared machine are slow.
constexpr double kLimit = 60;

// Polls `done` every 10 ms until it holds, and returns false once kLimit seconds pass without it
// holding.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(kLimit);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Signal 0 sends nothing. The call succeeds only while a process with that pid exists and may be
// signalled.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// The gateway log as the pools write it.
class Log {
 public:
  // The level is dropped. Lines coming from the pools' threads are appended under the mutex, each
  // followed by a newline.
  LogSink sink() {
    return [this](LogLevel, std::string_view line) {
      const std::lock_guard lock(mutex_);
      text_ += std::string(line) + "\n";
    };
  }
  std::string text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  // The whole text is searched again on every poll, so a line logged before this call also
  // satisfies it.
  bool wait_for(const std::string& pattern) const {
    const std::regex re(pattern);
    return eventually([&] { return std::regex_search(text(), re); });
  }
  // Counts the non-overlapping matches in the text as it stands at the moment of the call.
  std::size_t count(const std::string& pattern) const {
    const std::regex re(pattern);
    const std::string all = text();
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(all.begin(), all.end(), re), std::sregex_iterator()));
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The completions of numbered calls: each result, how often each ran, and
// the order in which they ran.
class Results {
 public:
  // A second completion for the same n raises runs_ to 2 and overwrites the result, which is what
  // the once-only checks look for. order_ records the order in which completions arrive.
  CallCompletion completion(int n) {
    return [this, n](CallResult result) {
      const std::lock_guard lock(mutex_);
      ++runs_[n];
      results_[n] = std::move(result);
      order_.push_back(n);
      done_.notify_all();
    };
  }
  // If no completion comes within kLimit, the failure is recorded and a default CallResult is
  // returned, so the test can go on.
  CallResult wait(int n) {
    std::unique_lock lock(mutex_);
    const bool came = done_.wait_for(lock, std::chrono::duration<double>(kLimit),
                                     [&] { return results_.contains(n); });
    EXPECT_TRUE(came) << "no completion for call " << n;
    return came ? results_.at(n) : CallResult{};
  }
  bool has(int n) const {
    const std::lock_guard lock(mutex_);
    return results_.contains(n);
  }
  std::map<int, int> runs() const {
    const std::lock_guard lock(mutex_);
    return runs_;
  }
  std::vector<int> order() const {
    const std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::map<int, CallResult> results_;
  std::map<int, int> runs_;
  std::vector<int> order_;
};

class PoolTest : public ::testing::Test {
 protected:
  // Every test pool runs VNL_POOLED_EXE with the fixture's config and temp directory.
  // start_timeout is kLimit so that slow sanitizer starts do not count as failures.
  PoolSettings settings(int pool_size, std::string kind = "cobol") {
    PoolSettings s;
    s.kind = std::move(kind);
    s.command = {VNL_POOLED_EXE};
    s.config_file = config.config_file();
    s.path_temp = config.path_temp();
    s.pool_size = pool_size;
    s.start_timeout = kLimit;
    return s;
  }

  // A call of `program` with `request`; `time_limit` goes to the worker
  // (the descriptor's worker-timeout) and to the pool alike.
  static PooledCall call(const std::string& program, std::string request = "",
                         double time_limit = 0, double wait_limit = kLimit) {
    // made is shared by every test and thread, so each call gets its own request_id, such as
    // "req-17", which the log patterns can match.
    static std::atomic<int> made{0};
    Json service = test::service_descriptor(program);
    // With the default time_limit of 0, the descriptor's worker-timeout is 0 and the pool's
    // time_limit is 0 as well.
    service["worker-timeout"] = time_limit;
    PooledCall c;
    c.request_id = "req-" + std::to_string(++made);
    c.environment = "demo";
    c.service = "svc/" + program;
    c.program = program;
    c.args = server::submit_arguments(service, {{"ses", Json::object()}}, Json::object());
    c.request = std::move(request);
    c.time_limit = time_limit;
    c.wait_limit = wait_limit;
    // reply_limit at kLimit keeps the gateway's own limit from ending a call unless a test lowers
    // it, as the SPIN case below does.
    c.reply_limit = kLimit;
    c.received = Clock::now();
    return c;
  }

  // Submits `c` and waits for its result.
  CallResult run(WorkerPools& pools, PooledCall c, const std::string& kind = "cobol") {
    // Each run uses its own Results with the number 0, so concurrent runs from several threads do
    // not share state.
    Results results;
    pools.submit(kind, std::move(c), results.completion(0));
    return results.wait(0);
  }

  static PoolSnapshot snapshot_of(const WorkerPools& pools, const std::string& kind = "cobol") {
    // A snapshot of a kind that is not configured records a failure and returns an empty snapshot,
    // so the test goes on.
    for (PoolSnapshot& s : pools.snapshot()) {
      if (s.kind == kind) return s;
    }
    ADD_FAILURE() << "no pool of kind " << kind;
    return {};
  }

  static bool idle_workers(const WorkerPools& pools, int n) {
    // Polls until the idle count equals n exactly; it does not check just once.
    return eventually([&] { return snapshot_of(pools).idle == n; });
  }

  static std::set<int> pids(const PoolSnapshot& s) {
    std::set<int> result;
    for (const WorkerSnapshot& w : s.workers) {
      // Only positive pids are collected.
      if (w.pid > 0) result.insert(w.pid);
    }
    return result;
  }

  // The members outlive the pools each test makes as a local, because a test body's locals are
  // destroyed before the fixture's members. The sink captures `log` by pointer.
  test::WorkerConfig config{VNL_FAKE_VCBL_DIR};
  Log log;
  server::ServerContext context;  // outlives the pools of every test
};

TEST_F(PoolTest, EveryCallIsAnsweredOnceWhileManyThreadsSubmitMoreCallsThanWorkers) {
  PoolSettings s = settings(2);
  s.queue_size = 1000;
  auto pools = make_worker_pools(context, {s}, log.sink());
  // 6 threads of 40 calls each make 240 calls for 2 workers. queue_size 1000 leaves room for all
  // of them, so none is refused.
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  Results results;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // n = t * 40 + i numbers the calls 0 to 239, each once: thread 2's fifth call is 84.
        const int n = t * kEach + i;
        pools->submit("cobol", call("ECHO", "call " + std::to_string(n)), results.completion(n));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int> served_by;
  for (int n = 0; n < kThreads * kEach; ++n) {
    const CallResult r = results.wait(n);
    ASSERT_EQ(r.outcome, CallOutcome::kReply) << r.detail;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "call " + std::to_string(n));
    EXPECT_GE(r.elapsed, r.queue_wait);
    served_by.insert(r.worker_pid);
  }
  // Both workers served calls.
  EXPECT_EQ(served_by.size(), 2u);
  // No call was completed twice.
  for (const auto& [n, runs] : results.runs()) EXPECT_EQ(runs, 1) << "call " << n;
  EXPECT_TRUE(idle_workers(*pools, 2));
  EXPECT_EQ(snapshot_of(*pools).queue_length, 0u);
}

TEST_F(PoolTest, TheQueueIsServedInOrderRefusesBeyondItsSizeAndEndsLongWaits) {
  PoolSettings s = settings(1);
  s.queue_size = 4;
  auto pools = make_worker_pools(context, {s}, log.sink());
  // Waiting for the idle worker lets the slow call go straight to it instead of into the queue.
  ASSERT_TRUE(idle_workers(*pools, 1));
  Results results;
  PooledCall slow = call("SLEEP", "1500");
  const std::string slow_id = slow.request_id;
  pools->submit("cobol", std::move(slow), results.completion(0));
  // Once the worker is busy, the ECHO calls below queue behind it, calls 1 to 4 filling all four
  // places.
  ASSERT_TRUE(eventually([&] { return snapshot_of(*pools).busy == 1; }));

  pools->submit("cobol", call("ECHO", "1"), results.completion(1));
  pools->submit("cobol", call("ECHO", "2", 0, 0.2), results.completion(2));  // waits 0.2 s at most
  pools->submit("cobol", call("ECHO", "3"), results.completion(3));
  pools->submit("cobol", call("ECHO", "4"), results.completion(4));
  // A fifth waiting call, past queue_size 4, is refused without a worker.
  const CallResult full = run(*pools, call("ECHO", "5"));
  EXPECT_EQ(full.outcome, CallOutcome::kQueueFull);
  EXPECT_EQ(full.worker_pid, 0);

  // Taken while SLEEP still runs: four calls queued, and the one worker busy with the slow call's
  // id and "environment/service" name.
  const PoolSnapshot busy = snapshot_of(*pools);
  EXPECT_EQ(busy.queue_length, 4u);
  EXPECT_GT(busy.oldest_wait, 0);
  ASSERT_EQ(busy.workers.size(), 1u);
  EXPECT_EQ(busy.workers[0].state, "busy");
  EXPECT_EQ(busy.workers[0].request_id, slow_id);
  EXPECT_EQ(busy.workers[0].service, "demo/svc/SLEEP");
  EXPECT_GT(busy.workers[0].call_elapsed, 0);

  // The short wait ends while the worker is still busy; the place it frees
  // is taken by the next call.
  EXPECT_EQ(results.wait(2).outcome, CallOutcome::kWaitExpired);
  // Call 2 gives up after 0.2 s while the 1.5 s sleep is still running.
  EXPECT_FALSE(results.has(0));
  pools->submit("cobol", call("ECHO", "6"), results.completion(6));
  for (const int n : {0, 1, 3, 4, 6}) {
    const CallResult r = results.wait(n);
    EXPECT_EQ(r.outcome, CallOutcome::kReply) << "call " << n << ": " << r.detail;
  }
  // Call 2 ends first because it expired, then call 0, then the queue in arrival order, with call
  // 6 in the place call 2 freed.
  EXPECT_EQ(results.order(), (std::vector<int>{2, 0, 1, 3, 4, 6}));
  // Call 4 waited through most of the 1.5 s sleep and behind calls 1 and 3.
  EXPECT_GE(results.wait(4).queue_wait, 1.0);
  // A call that waited that long was logged while it ran.
  EXPECT_TRUE(log.wait_for(
      "call " + slow_id +
      R"( to demo/svc/SLEEP \(program SLEEP, worker \d+ \(cobol\)\) still running after)"));
}

// Calls that come with a loop (an HTTP connection's strand) are driven and
// completed by the thread that runs the loop: the one that submitted them
// when a worker was idle, and a queued call's own loop when it waited.
TEST_F(PoolTest, ACallIsDrivenAndCompletedOnTheLoopItCameWith) {
  namespace net = boost::asio;
  // One io_context per loop, run by its own thread. The work guard keeps run() from returning
  // while the context is idle. The destructor resets the guard so run() returns once its work is
  // done, then joins. runner is built last, after context, work and loop exist.
  struct Loop {
    net::io_context context{1};
    net::executor_work_guard<net::io_context::executor_type> work{context.get_executor()};
    std::shared_ptr<const CallLoop> loop =
        std::make_shared<const CallLoop>(CallLoop{net::make_strand(context)});
    std::thread::id thread;
    std::thread runner{[this] {
      thread = std::this_thread::get_id();
      context.run();
    }};
    ~Loop() {
      work.reset();
      runner.join();
    }
  };
  // Before the pools, which must end before the loops their workers waited in.
  Loop first;
  Loop second;
  auto pools = make_worker_pools(context, {settings(1)}, log.sink());
  ASSERT_TRUE(idle_workers(*pools, 1));
  Results results;
  std::mutex mutex;
  std::map<int, std::thread::id> completed_on;
  // Wraps the numbered completion so it first records which thread ran it.
  const auto completion = [&](int n) {
    return [&, n, done = results.completion(n)](CallResult result) {
      {
        const std::lock_guard lock(mutex);
        completed_on[n] = std::this_thread::get_id();
      }
      done(std::move(result));
    };
  };
  // Submitted from inside the first loop, as the HTTP front does.
  PooledCall slow = call("SLEEP", "300");
  slow.loop = first.loop;
  // The worker is idle at this point, so call 0 goes to it from the first loop's thread.
  net::post(first.loop->executor, [&, slow = std::move(slow)]() mutable {
    pools->submit("cobol", std::move(slow), completion(0));
  });
  // Call 1 is submitted only once call 0 occupies the worker, so it has to queue.
  ASSERT_TRUE(eventually([&] { return snapshot_of(*pools).busy == 1; }));
  PooledCall queued = call("ECHO", "queued");
  queued.loop = second.loop;
  // Submitted from the test thread, yet the test expects call 1 to be completed on the second
  // loop's thread.
  pools->submit("cobol", std::move(queued), completion(1));

  EXPECT_EQ(results.wait(0).outcome, CallOutcome::kReply);
  const CallResult r = results.wait(1);
  EXPECT_EQ(r.outcome, CallOutcome::kReply) << r.detail;
  EXPECT_EQ(r.body, "queued");
  // The lock guards completed_on, which the completions wrote from the loop threads.
  const std::lock_guard lock(mutex);
  // Call 0 was completed on the first loop's thread and call 1 on the second's, matching the loops
  // they came with.
  EXPECT_EQ(completed_on[0], first.thread);
  EXPECT_EQ(completed_on[1], second.thread);
}

TEST_F(PoolTest, EveryEndOfACallWithoutReplyIsAnsweredAndTheWorkerReplaced) {
  PoolSettings s = settings(1);
  s.grace = 0.5;
  auto pools = make_worker_pools(context, {s}, log.sink());
  struct Case {
    const char* name;
    PooledCall call;
    bool kill_worker;
    CallOutcome outcome;
    int status;           // with kReply
    const char* detail;   // in the result's detail
    const char* restart;  // the reason the replacement counts under
  };
  PooledCall unlimited = call("SPIN");
  // time_limit stays at 0 here, so the expected detail "no reply within 0.5 s" comes from this
  // reply_limit.
  unlimited.reply_limit = 0.5;  // the gateway's own limit: CANCEL
  Case cases[] = {
      {"the program fails", call("NO_SUCH_PROGRAM"), false, CallOutcome::kReply, 500, "",
       "exit_99"},
      {"the time limit passes", call("SPIN", "", 0.3), false, CallOutcome::kTimedOut, 0, "TIMEDOUT",
       "exit_84"},
      {"no reply within the gateway's limit", std::move(unlimited), false, CallOutcome::kTimedOut,
       0, "no reply within 0.5 s", "exit_84"},
      {"the worker is killed", call("SPIN"), true, CallOutcome::kWorkerLost, 0, "signal 9 (Killed)",
       "signal"},
  };
  // All four cases share one pool of one worker. Each starts once that worker is idle and ends
  // with a replacement serving the next call.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(idle_workers(*pools, 1));
    // The pid of the single worker before the call. The result and the log lines must name it.
    const int pid = *pids(snapshot_of(*pools)).begin();
    const std::string id = c.call.request_id;
    Results results;
    pools->submit("cobol", std::move(c.call), results.completion(0));
    if (c.kill_worker) {
      // The kill waits until the worker is busy and 100 ms into the call, so the worker dies
      // during the call rather than before it reaches the worker.
      ASSERT_TRUE(eventually([&] { return snapshot_of(*pools).busy == 1; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the program
      ::kill(pid, SIGKILL);
    }
    const CallResult r = results.wait(0);
    EXPECT_EQ(r.outcome, c.outcome) << r.detail;
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.detail.find(c.detail), std::string::npos) << r.detail;
    // worker_pid is set even when a call ends without a reply.
    EXPECT_EQ(r.worker_pid, pid);
    if (c.outcome != CallOutcome::kReply) {
      EXPECT_TRUE(log.wait_for("call " + id + " to demo/svc/\\w+ \\(program \\w+, worker " +
                               std::to_string(pid) +
                               " \\(cobol\\)\\) ended without a reply after"));
    }
    EXPECT_TRUE(eventually([&] { return snapshot_of(*pools).restarts[c.restart] == 1; }));
    // The ended worker is logged with its pid and must be gone before the next call.
    EXPECT_TRUE(log.wait_for("worker " + std::to_string(pid) + " \\(cobol\\) ended with"));
    EXPECT_FALSE(alive(pid));
    // The next call is served by the replacement worker, which has a new pid.
    const CallResult next = run(*pools, call("ECHO", "next"));
    EXPECT_EQ(next.outcome, CallOutcome::kReply) << next.detail;
    EXPECT_NE(next.worker_pid, pid);
  }
}

TEST_F(PoolTest, AnIdleWorkerThatDoesNotAnswerAPingIsReplaced) {
  PoolSettings s = settings(1);
  // Pings go out every 0.2 s, so a worker stopped while idle misses one soon after.
  s.ping_interval = 0.2;
  auto pools = make_worker_pools(context, {s}, log.sink());
  ASSERT_TRUE(idle_workers(*pools, 1));
  const int pid = *pids(snapshot_of(*pools)).begin();
  ::kill(pid, SIGSTOP);
  // SIGSTOP keeps the process alive but silent. The pool counts it under ping_failed, and the log
  // shows it ended by signal 9, which also ends a stopped process.
  EXPECT_TRUE(eventually([&] { return snapshot_of(*pools).restarts["ping_failed"] == 1; }));
  EXPECT_TRUE(
      log.wait_for("worker " + std::to_string(pid) +
                   R"( \(cobol\) ended with signal 9 \(Killed\) \(it did not answer a ping)"));
  const CallResult next = run(*pools, call("ECHO", "after"));
  EXPECT_EQ(next.outcome, CallOutcome::kReply) << next.detail;
  EXPECT_NE(next.worker_pid, pid);
}

TEST_F(PoolTest, RecyclingReplacesWorkersOneAtATimeWithoutShrinkingThePool) {
  PoolSettings s = settings(2);
  // Each worker is recycled after 3 calls, so the two clients cause many recyclings.
  s.max_calls = 3;
  s.queue_size = 100;
  auto pools = make_worker_pools(context, {s}, log.sink());
  ASSERT_TRUE(idle_workers(*pools, 2));
  std::atomic<bool> running{true};
  // The watcher alone writes these two ints. The test reads them only after joining it.
  int fewest_serving = 2;
  int most_starting = 0;
  // Samples snapshots without a pause for the whole run. idle + busy counts the workers able to
  // serve, and starting counts replacements on their way.
  std::thread watcher([&] {
    while (running) {
      const PoolSnapshot now = snapshot_of(*pools);
      fewest_serving = std::min(fewest_serving, now.idle + now.busy);
      most_starting = std::max(most_starting, now.starting);
    }
  });
  // Two clients call until a few workers have been recycled; a worker due
  // for recycling serves on until its replacement is ONLINE.
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; ++t) {
    clients.emplace_back([&] {
      // Each client stops after 2000 calls or once 4 recyclings have been counted, whichever comes
      // first.
      for (int n = 0; n < 2000 && snapshot_of(*pools).restarts["recycled"] < 4; ++n) {
        const CallResult r = run(*pools, call("ECHO", "x"));
        if (r.outcome != CallOutcome::kReply) ++failed;
      }
    });
  }
  for (auto& client : clients) client.join();
  running = false;
  watcher.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GE(snapshot_of(*pools).restarts["recycled"], 4u);
  // No sample saw fewer than 2 serving workers, so no worker retired before its replacement was
  // ONLINE.
  EXPECT_EQ(fewest_serving, 2);
  EXPECT_EQ(most_starting, 1);  // one recycling at a time
  EXPECT_TRUE(idle_workers(*pools, 2));
  // Each recycled worker logs exactly one retirement with exit code 0, so the log count equals the
  // recycled restarts.
  EXPECT_EQ(log.count("ended with exit code 0 \\(retired: recycled\\)"),
            snapshot_of(*pools).restarts["recycled"]);
}

TEST_F(PoolTest, AReloadTakesOverOnlyWithNewWorkersOnlineAndKeepsTheFormerOnesOtherwise) {
  auto pools = make_worker_pools(context, {settings(2)}, log.sink());
  ASSERT_TRUE(idle_workers(*pools, 2));
  // Blocks until reload's callback reports or kLimit passes. In the second case it returns {false,
  // "no outcome"}.
  const auto reload = [&](const PoolSettings& next) {
    std::mutex mutex;
    std::condition_variable told;
    std::optional<std::pair<bool, std::string>> outcome;
    pools->reload({next}, [&](bool ok, std::string message) {
      const std::lock_guard lock(mutex);
      outcome.emplace(ok, std::move(message));
      told.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(told.wait_for(lock, std::chrono::duration<double>(kLimit),
                              [&] { return outcome.has_value(); }));
    return outcome.value_or(std::pair{false, std::string("no outcome")});
  };

  // Calls run on throughout; none fails.
  std::atomic<bool> calling{true};
  std::atomic<int> failed{0};
  std::atomic<int> made{0};
  // Calls one at a time until told to stop. Any call without a 200 reply counts as failed.
  std::thread client([&] {
    while (calling) {
      const CallResult r = run(*pools, call("ECHO", "x"));
      if (r.outcome != CallOutcome::kReply || r.status != 200) ++failed;
      ++made;
    }
  });

  const std::set<int> first = pids(snapshot_of(*pools));
  // The same settings change nothing: the pool answers "cobol: unchanged" and keeps its two pids.
  const auto unchanged = reload(settings(2));
  EXPECT_TRUE(unchanged.first);
  EXPECT_EQ(unchanged.second, "cobol: unchanged");
  EXPECT_EQ(pids(snapshot_of(*pools)), first);

  PoolSettings broken = settings(2);
  broken.command = {"/nonexistent/varnelCBL_pooled"};
  // A command that cannot start is refused, and the two former workers go on serving.
  const auto refused = reload(broken);
  EXPECT_FALSE(refused.first);
  EXPECT_NE(refused.second.find("did not reach ONLINE: it cannot start"), std::string::npos)
      << refused.second;
  EXPECT_TRUE(eventually([&] { return pids(snapshot_of(*pools)) == first; }));

  // Size 3 with an added environment variable. A reload that takes over replaces every former
  // worker with a new one.
  PoolSettings changed = settings(3);
  changed.environ["DEMO_USER"] = "ada";
  const auto taken = reload(changed);
  EXPECT_TRUE(taken.first) << taken.second;
  EXPECT_TRUE(eventually([&] {
    const PoolSnapshot now = snapshot_of(*pools);
    return now.idle + now.busy == 3 && now.workers.size() == 3;
  }));
  const std::set<int> second = pids(snapshot_of(*pools));
  for (const int pid : first) {
    EXPECT_FALSE(second.contains(pid));
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  }
  // Both former workers are counted under "reload", one each, and the pool's size is now 3.
  EXPECT_EQ(snapshot_of(*pools).restarts["reload"], 2u);
  EXPECT_EQ(snapshot_of(*pools).size, 3);
  // Calls keep succeeding after the switch: more than five further calls made.
  const int before = made;
  EXPECT_TRUE(eventually([&] { return made > before + 5; }));
  calling = false;
  client.join();
  EXPECT_EQ(failed, 0);
}

TEST_F(PoolTest, ShutdownFinishesRunningCallsAnswersQueuedOnesAndLeavesNothingBehind) {
  PoolSettings s = settings(1);
  auto pools = make_worker_pools(context, {s}, log.sink());
  ASSERT_TRUE(idle_workers(*pools, 1));
  const int pid = *pids(snapshot_of(*pools)).begin();
  Results results;
  // Call 0 occupies the only worker for 0.6 s, and call 1 waits behind it.
  pools->submit("cobol", call("SLEEP", "600"), results.completion(0));
  pools->submit("cobol", call("ECHO", "1"), results.completion(1));
  // Shutdown starts only once call 1 is queued, so it meets one running call and one queued call.
  ASSERT_TRUE(eventually([&] { return snapshot_of(*pools).queue_length == 1; }));
  pools->shutdown();
  EXPECT_EQ(results.wait(0).outcome, CallOutcome::kReply);
  EXPECT_EQ(results.wait(1).outcome, CallOutcome::kShuttingDown);
  // After shutdown, a new call is refused as shutting down.
  EXPECT_EQ(run(*pools, call("ECHO")).outcome, CallOutcome::kShuttingDown);
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(log.wait_for("worker " + std::to_string(pid) +
                           R"( \(cobol\) ended with exit code 0 \(shut down\); 2 registered)"));
  // The pool's temp directory ends empty, and the log is printed if it is not.
  EXPECT_TRUE(fs::is_empty(config.path_temp())) << log.text();
}

TEST_F(PoolTest, AKindThatCannotStartAnswersNotReadyBacksOffAndSaysWhy) {
  // A worker configured with this directory reports that it cannot load libruncbl.so, as the
  // second case's reason shows.
  test::WorkerConfig bad_runtime("/nonexistent/vcbl");
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string config_file;
    const char* reason;
  };
  const Case cases[] = {
      {"no such program",
       {"/nonexistent/varnelCBL_pooled"},
       config.config_file(),
       "it cannot start: OSError: cannot start '/nonexistent/varnelCBL_pooled'"},
      {"no runtime",
       {VNL_POOLED_EXE},
       bad_runtime.config_file(),
       "it reported ImportError: cannot load the library '/nonexistent/vcbl/libruncbl.so'"},
      {"a wrong password",
       {"/bin/sh", "-c", std::string("VNL_0MQ_UUID=wrong exec ") + VNL_POOLED_EXE},
       config.config_file(),
       "no ONLINE within 1 s; its endpoint refused \\d+ handshake\\(s\\), the last: the password "
       "is not the worker's UUID \\(mechanism PLAIN, user 'roraza'\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log case_log;
    PoolSettings broken = settings(1, "broken");
    broken.command = c.command;
    broken.config_file = c.config_file;
    broken.start_timeout = 1;
    // Each case gets a fresh set of pools, a working cobol kind beside the broken one, and a log
    // of its own.
    auto pools = make_worker_pools(context, {settings(1), broken}, case_log.sink());
    EXPECT_TRUE(case_log.wait_for(
        std::string("worker kind broken: a worker did not reach ONLINE \\(2 failed start\\(s\\) "
                    "in a row\\): ") +
        c.reason + ".*; next start in 1 s"))
        << case_log.text();
    // The first failed start logs a 0.5 s back-off once, before the 1 s back-off that the pattern
    // above waits for.
    EXPECT_EQ(case_log.count("next start in 0.5 s"), 1u);
    const auto started = Clock::now();
    const CallResult refused = run(*pools, call("ECHO"), "broken");
    EXPECT_EQ(refused.outcome, CallOutcome::kNotReady) << refused.detail;
    // A kind that is not ready refuses at once, without waiting for a start.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 1.0);
    const PoolSnapshot broken_now = snapshot_of(*pools, "broken");
    EXPECT_FALSE(broken_now.ready);
    EXPECT_GE(broken_now.restarts.at("start_failed"), 2u);
    // The broken kind does not stop the cobol pool from serving.
    EXPECT_EQ(run(*pools, call("ECHO", "fine")).body, "fine");
    // "batch" is not configured at all and is refused as not ready.
    EXPECT_EQ(run(*pools, call("ECHO"), "batch").outcome, CallOutcome::kNotReady);
  }
}

TEST(ModuleWatch, MapsShowTheModulesOutsideTheSystemsDirectoriesOncePerPath) {
  const std::string maps =
      "55d0-55d1 r--p 00000000 08:01 11 /opt/vnl/bin/varnelCBL_pooled\n"
      "7f00-7f01 r--p 00000000 08:01 22 /srv/lib/CUST.so\n"
      "7f01-7f02 r-xp 00001000 08:01 22 /srv/lib/CUST.so\n"
      "7f02-7f03 r--p 00000000 fd:02 33 /srv/lib/OLD.so (deleted)\n"
      "7f03-7f04 r--p 00000000 08:01 44 /usr/lib/x86_64-linux-gnu/libcob.so.4.1.0\n"
      "7f04-7f05 rw-p 00000000 00:00 0 \n"
      "7f05-7f06 rw-p 00000000 00:00 0 [heap]\n";
  // The executable, CUST.so once despite its two mappings, and OLD.so. The /usr/lib library, the
  // anonymous mapping and [heap] are left out.
  const std::vector<MappedModule> modules = mapped_modules(maps);
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0].path, "/opt/vnl/bin/varnelCBL_pooled");
  EXPECT_EQ(modules[1].path, "/srv/lib/CUST.so");
  EXPECT_EQ(modules[1].inode, 22u);
  // The "08:01" field gives the device as major 8, minor 1. "fd:02" below is read as hex, major
  // 0xfd.
  EXPECT_EQ(modules[1].device, makedev(8, 1));
  EXPECT_FALSE(modules[1].deleted);
  EXPECT_EQ(modules[2].path, "/srv/lib/OLD.so");
  EXPECT_EQ(modules[2].device, makedev(0xfd, 2));
  // The " (deleted)" suffix is removed from the path and reported as deleted.
  EXPECT_TRUE(modules[2].deleted);
}

TEST(ModuleWatch, AReplacementThatCannotLoadIsToldWhy) {
  // The directory name includes the pid, so concurrent test runs do not share it.
  const fs::path dir = fs::temp_directory_path() / ("module_watch_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string library = std::string(VNL_FAKE_VCBL_DIR) + "/libruncbl.so";
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  std::ifstream in(library, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The image must be larger than the 200-byte prefix that the cut-short case writes.
  ASSERT_GT(image.size(), 4096u);
  // A library that loads gives no fault.
  EXPECT_EQ(module_fault(library), std::nullopt);
  const struct {
    std::string path;
    std::string fault;
  } cases[] = {
      {write("TEXT.so", "not a module"), "is not an ELF file"},
      {write("libcut.so", image.substr(0, 200)), "is cut short (its section table is incomplete)"},
      {write("NOSUCH.so", image), "does not define the program's entry point 'NOSUCH'"},
      {(dir / "ABSENT.so").string(), "cannot be read: No such file or directory"},
  };
  // value_or("none") makes a missing fault show as "none" in the failure message.
  for (const auto& c : cases) EXPECT_EQ(module_fault(c.path).value_or("none"), c.fault) << c.path;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vnl::gateway
