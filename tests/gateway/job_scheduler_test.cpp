// The batch scheduler on an in-memory store, with a runner whose jobs end
// when the test says, a memory probe and a clock of the test's own: which
// jobs start and in what order under the running limits and low memory,
// cancels of scheduled and running jobs (here and on another node), ends
// the store refuses at first, a restart after a crash and after a stop, and
// the scheduler's own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "job_scheduler.h"
#include "job_store.h"

namespace vnl::gateway {
namespace {

// A JobStore in memory with the stores' semantics, for one process; the
// test makes it fail at will.
class MemoryStore final : public JobStore {
 public:
  std::atomic<bool> failing{false};       // every call fails
  std::atomic<bool> results_fail{false};  // a result cannot be written (disk full)

  std::string describe() const override { return "memory"; }
  std::int64_t result_limit() const override { return 0; }

  // Every row still running is ended as lost with kGatewayStopped at `now`, whichever node held
  // it. The count is returned, and the AfterACrash test expects a new scheduler to log it when it
  // is built.
  std::size_t recover(double now) override {
    const std::lock_guard lock(mutex_);
    check();
    std::size_t lost = 0;
    for (auto& [id, row] : rows_) {
      if (row.record.view.state != JobState::kRunning) continue;
      end_row(row, JobState::kLost, JobFailure::kGatewayStopped, now);
      ++lost;
    }
    return lost;
  }

  // The limits are ignored and the view's state keeps the JobRecord default, which the tests read
  // as scheduled. Returning nullopt means the job was accepted, so insert() in the fixture expects
  // it to be empty.
  std::optional<std::string> insert(const std::string& id, const NewJob& job, double created,
                                    const BatchLimits& /*limit*/) override {
    const std::lock_guard lock(mutex_);
    check();
    Row& row = rows_[id];
    row.record.view.id = id;
    row.record.view.environment = job.environment;
    row.record.view.service = job.service;
    row.record.view.created = created;
    row.record.owner = job.owner;
    row.record.content_type = job.content_type;
    row.job = job;
    order_.push_back(id);
    return std::nullopt;
  }

  // Counts the running rows per user, per non-empty tenant and in all, then walks order_ from
  // oldest to newest. It hands out the first scheduled row whose owner is under both limits, at
  // most one job per call. With user 1, tenant 2 and server 3, a1 runs (ann 1, t1 1), a2 is
  // skipped because ann is at 1, b1 runs (t1 2), c1 is skipped because t1 is at 2, and d1, which
  // has no tenant, runs as the third.
  std::optional<ClaimedJob> claim(const std::string& node, const BatchLimits& limit, double now,
                                  double lease_until) override {
    const std::lock_guard lock(mutex_);
    check();
    std::map<std::string, std::int64_t> users;
    std::map<std::string, std::int64_t> tenants;
    std::int64_t all = 0;
    for (const auto& [id, row] : rows_) {
      if (row.record.view.state != JobState::kRunning) continue;
      ++users[row.record.owner.user];
      if (!row.record.owner.tenant.empty()) ++tenants[row.record.owner.tenant];
      ++all;
    }
    // A limit of zero means no limit, so the empty BatchLimits{} used by the crash test claims
    // anything.
    const auto under = [](std::int64_t limit, std::int64_t count) {
      return limit == 0 || count < limit;
    };
    // The server limit does not depend on the owner, so it is checked once, before the scan.
    if (!under(limit.server, all)) return std::nullopt;
    for (const std::string& id : order_) {
      Row& row = rows_.at(id);
      const JobOwner& owner = row.record.owner;
      if (row.record.view.state != JobState::kScheduled || !under(limit.user, users[owner.user]) ||
          (!owner.tenant.empty() && !under(limit.tenant, tenants[owner.tenant]))) {
        continue;
      }
      // The node and lease are what renew() and expire() later match on.
      row.record.view.state = JobState::kRunning;
      row.record.view.started = now;
      row.node = node;
      row.lease = lease_until;
      return ClaimedJob{id, row.job};
    }
    return std::nullopt;
  }

  void set_progress(const std::string& id, std::int64_t progress) override {
    const std::lock_guard lock(mutex_);
    check();
    rows_.at(id).record.view.progress = progress;
  }

  // Only the node that holds the running row may end it. A row already lost by expire() or ended
  // by a cancel gives false and stays as it is.
  bool finish(const std::string& id, const std::string& node, const JobEnd& end,
              const std::string* body) override {
    const std::lock_guard lock(mutex_);
    check();
    Row& row = rows_.at(id);
    if (row.record.view.state != JobState::kRunning || row.node != node) return false;
    // Throws before anything changes, so the row stays running. The scheduler must then record the
    // failure itself, as kResultNotSaved with the errno text in the reason.
    if (body != nullptr && results_fail) throw os_error("write result", ENOSPC);
    end_row(row, end.state, end.failure, end.ended);
    row.record.view.status = end.status;
    row.record.view.reason = end.reason;
    row.record.view.progress = end.progress;
    // Without a body the result stays empty, and read_result() returns nullopt.
    if (body != nullptr) row.result = *body;
    return true;
  }

  // A job of another user gives kNotFound, the same as an unknown id.
  CancelOutcome cancel(const std::string& user, const std::string& id, double now) override {
    const std::lock_guard lock(mutex_);
    check();
    const auto it = rows_.find(id);
    if (it == rows_.end() || it->second.record.owner.user != user) return CancelOutcome::kNotFound;
    Row& row = it->second;
    switch (row.record.view.state) {
      // A scheduled job has no worker, so it is cancelled here at once.
      case JobState::kScheduled:
        end_row(row, JobState::kCancelled, JobFailure::kNone, now);
        return CancelOutcome::kDropped;
      case JobState::kRunning:
        // A running job only gets the flag. Its own node learns of it through renew(), which is
        // how a cancel asked on another node reaches it.
        row.cancel_asked = true;
        return CancelOutcome::kCancelling;
      default:
        return CancelOutcome::kEnded;
    }
  }

  // Extends the lease of each running row held by `node` and returns the ids whose cancel was
  // asked. The flag is never cleared, so the same id comes back on every renew, and the scheduler
  // must interrupt it only once.
  std::vector<std::string> renew(const std::string& node, double lease_until) override {
    const std::lock_guard lock(mutex_);
    check();
    std::vector<std::string> cancelled;
    for (auto& [id, row] : rows_) {
      if (row.record.view.state != JobState::kRunning || row.node != node) continue;
      row.lease = lease_until;
      if (row.cancel_asked) cancelled.push_back(id);
    }
    return cancelled;
  }

  // Any node's running row whose lease is strictly earlier than `now` is ended lost with
  // kLeaseExpired. A lease equal to `now` still holds.
  std::vector<std::string> expire(double now) override {
    const std::lock_guard lock(mutex_);
    check();
    std::vector<std::string> lost;
    for (auto& [id, row] : rows_) {
      if (row.record.view.state != JobState::kRunning || row.lease >= now) continue;
      end_row(row, JobState::kLost, JobFailure::kLeaseExpired, now);
      lost.push_back(id);
    }
    return lost;
  }

  std::optional<JobRecord> find(const std::string& id) override {
    const std::lock_guard lock(mutex_);
    check();
    const auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    return it->second.record;
  }

  std::vector<JobView> list(const std::string& user) override {
    const std::lock_guard lock(mutex_);
    check();
    std::vector<JobView> views;
    // Walks order_ backwards, so a user's jobs come newest first.
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      if (rows_.at(*it).record.owner.user == user) views.push_back(rows_.at(*it).record.view);
    }
    return views;
  }

  std::optional<std::string> read_result(const std::string& id) override {
    const std::lock_guard lock(mutex_);
    check();
    return rows_.at(id).result;
  }

  // Removes the ids from order_ and their rows together, inside the erase_if predicate. Rows that
  // never ended are kept, as are rows that ended at or after `before`. The count removed is
  // returned.
  std::size_t purge(double before) override {
    const std::lock_guard lock(mutex_);
    check();
    return static_cast<std::size_t>(std::erase_if(order_, [&](const std::string& id) {
      const auto& ended = rows_.at(id).record.view.ended;
      if (!ended || *ended >= before) return false;
      rows_.erase(id);
      return true;
    }));
  }

  std::map<JobState, std::uint64_t> counts_by_state() override {
    const std::lock_guard lock(mutex_);
    check();
    std::map<JobState, std::uint64_t> counts;
    for (const auto& [id, row] : rows_) ++counts[row.record.view.state];
    return counts;
  }

  std::optional<std::string> health() override { return std::nullopt; }
  // The store never calls `wake`, so a scheduler here moves only when a test calls pass() or
  // wake(), when a job ends, or when its own timer fires.
  void on_news(std::function<void()> /*wake*/) override {}

  // The job's state, for the test's checks.
  JobState state(const std::string& id) { return find(id)->view.state; }

 private:
  // `record` is what find() returns. `job` is handed back to the runner on claim(). `node` and
  // `lease` are set by claim(), and `cancel_asked` is set by cancel().
  struct Row {
    JobRecord record;
    NewJob job;
    std::string node;
    double lease = 0;
    bool cancel_asked = false;
    std::optional<std::string> result;
  };

  // Every call that reads or writes rows starts here, so a failing store throws before touching
  // any row.
  void check() const {
    if (failing) throw Error("StoreError", "the store is down");
  }
  // Sets only the state, failure and end time. finish() adds the status, reason and progress
  // afterwards.
  static void end_row(Row& row, JobState state, JobFailure failure, double now) {
    row.record.view.state = state;
    row.record.view.failure = failure;
    row.record.view.ended = now;
  }

  std::mutex mutex_;  // guards the two below
  std::map<std::string, Row> rows_;
  std::vector<std::string> order_;  // ids in insertion order
};

// A runner whose jobs run until the test ends them; a stop ends a job at
// once, lost, as the batch workers' runner does.
class TestRunner final : public JobRunner {
 public:
  std::atomic<bool> refuse{false};  // start() fails

  // A refusal throws before anything is recorded, so the job never shows in started(). The
  // scheduler must end it as kStartFailed with this message in its reason. Every job shares the
  // last JobReports given.
  std::unique_ptr<RunningJob> start(const std::string& id, NewJob job,
                                    JobReports& reports) override {
    if (refuse) throw Error("OSError", "no more processes");
    const std::lock_guard lock(mutex_);
    started_.push_back(id);
    jobs_[id] = std::move(job);
    reports_ = &reports;
    started_or_interrupted_.notify_all();
    return std::make_unique<Run>(*this, id);
  }

  // Reports the end of job `id`, and then, unless `gone` is false, that
  // nothing of it runs any more.
  void end(const std::string& id, JobEnding ending, bool gone = true) {
    // The reports are called after mutex_ is released, since Run::interrupt takes the same mutex
    // and a kStop calls end() from within it.
    JobReports* reports = nullptr;
    {
      const std::lock_guard lock(mutex_);
      reports = reports_;
    }
    reports->ended(id, std::move(ending));
    // With `gone` false the worker still counts as present, which the first test uses to show that
    // the running place is freed by the end alone.
    if (gone) reports->gone(id);
  }
  // A done end with status 200 and progress 100; the first test reads that 100 back from the
  // store.
  void end_done(const std::string& id, const std::string& body, bool gone = true) {
    JobEnding e;
    e.state = JobState::kDone;
    e.status = 200;
    e.body = body;
    e.progress = 100;
    end(id, std::move(e), gone);
  }
  void gone(const std::string& id) { reports_->gone(id); }

  std::vector<std::string> started() {
    const std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<JobInterrupt> interrupts(const std::string& id) {
    const std::lock_guard lock(mutex_);
    return interrupts_[id];
  }
  // Waits until `count` jobs have started; false after a generous limit.
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    return started_or_interrupted_.wait_for(lock, std::chrono::seconds(30),
                                            [&] { return started_.size() >= count; });
  }

 private:
  class Run final : public RunningJob {
   public:
    Run(TestRunner& runner, std::string id) : runner_(runner), id_(std::move(id)) {}
    // Every reason is recorded. Only kStop ends the job here, as lost. A kCancel is only noted,
    // and the test then ends the job itself with job_failed(..., kCancelled).
    void interrupt(JobInterrupt why) noexcept override {
      {
        const std::lock_guard lock(runner_.mutex_);
        runner_.interrupts_[id_].push_back(why);
      }
      if (why == JobInterrupt::kStop) {
        runner_.end(
            id_, job_failed(JobFailure::kGatewayStopped, "the gateway stopped", JobState::kLost));
      }
    }

   private:
    TestRunner& runner_;
    std::string id_;
  };

  std::mutex mutex_;  // guards everything below
  std::condition_variable started_or_interrupted_;
  std::vector<std::string> started_;
  std::map<std::string, NewJob> jobs_;
  std::map<std::string, std::vector<JobInterrupt>> interrupts_;
  JobReports* reports_ = nullptr;
};

// Every job gets the same environment, service and program. The tenant defaults to "t", and an
// empty tenant puts the job outside any tenant limit.
NewJob job_of(const std::string& user, const std::string& tenant = "t") {
  NewJob job;
  job.owner = {user, tenant};
  job.environment = "demo";
  job.service = "nap";
  job.kind = "cobol";
  job.program = "NAP";
  return job;
}

class JobSchedulerTest : public ::testing::Test {
 protected:
  JobSchedulerTest() {
    // A lease of 30 seconds is what the lease test multiplies to move the clock past or within a
    // lease.
    settings_->batch_latency = 1;
    settings_->batch_lease = 30;
    settings_->batch_trashold = 3600;
  }

  // The limits go under the "running" key of batch_limits.
  void limit_running(BatchLimits limit) { settings_->batch_limits["running"] = limit; }

  // A scheduler on the test's store, runner, memory and clock.
  std::unique_ptr<JobScheduler> scheduler(const std::string& node = "node-a") {
    return scheduler_with(runner_, node);
  }
  // Schedulers built here share store_, settings_, memory_, clock_ and log_, so two nodes see the
  // same jobs, limits and time. The settings, memory and clock are read through lambdas on each
  // call, so a test may change them after the scheduler is built.
  std::unique_ptr<JobScheduler> scheduler_with(TestRunner& runner, const std::string& node) {
    return std::make_unique<JobScheduler>(
        SchedulerParts{.store = store_,
                       .runner = runner,
                       .node = node,
                       .log =
                           [this](LogLevel, std::string_view line) {
                             const std::lock_guard lock(log_mutex_);
                             log_.emplace_back(line);
                           },
                       .settings = [this] { return std::shared_ptr<const Settings>(settings_); },
                       .memory_available = [this] { return memory_; },
                       .now = [this] { return clock_.load(); }});
  }

  std::string insert(const NewJob& job) {
    const std::string id = new_job_id();
    // Each insert moves the clock on by one second and stamps the job with it, so creation times
    // follow insert order.
    EXPECT_FALSE(store_.insert(id, job, clock_ += 1, {}));
    return id;
  }

  // How many log lines contain `text`.
  std::size_t logged(const std::string& text) {
    const std::lock_guard lock(log_mutex_);
    return static_cast<std::size_t>(std::count_if(
        log_.begin(), log_.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

  MemoryStore store_;
  TestRunner runner_;
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
  // 8 << 30 is 8589934592 bytes, well above any minimum set here.
  std::optional<std::int64_t> memory_ = std::int64_t{8} << 30;
  std::atomic<double> clock_{1000};
  std::mutex log_mutex_;  // guards log_
  std::vector<std::string> log_;
};

using Ids = std::vector<std::string>;

TEST_F(JobSchedulerTest, StartsTheOldestJobsThatTheRunningLimitsAllow) {
  limit_running({.user = 1, .tenant = 2, .server = 3});
  const std::string a1 = insert(job_of("ann", "t1"));
  const std::string a2 = insert(job_of("ann", "t1"));
  const std::string b1 = insert(job_of("bob", "t1"));
  const std::string c1 = insert(job_of("cid", "t1"));
  const std::string d1 = insert(job_of("dan", ""));
  auto s = scheduler();

  // With those limits a2 waits on ann and c1 on t1, and three jobs now run.
  ASSERT_TRUE(s->pass());
  // ann may run one job, t1 two, the server three.
  EXPECT_EQ(runner_.started(), (Ids{a1, b1, d1}));
  // Three are still running against the server limit of 3, so this pass starts nothing.
  ASSERT_TRUE(s->pass());
  EXPECT_EQ(runner_.started().size(), 3U);

  // An end frees its place at once, before its worker is gone: c1 is next
  // of t1 (a2's owner still runs a1).
  runner_.end_done(b1, "b1's result", /*gone=*/false);
  EXPECT_EQ(store_.state(b1), JobState::kDone);
  EXPECT_EQ(store_.read_result(b1), "b1's result");
  ASSERT_TRUE(s->pass());
  EXPECT_EQ(runner_.started(), (Ids{a1, b1, d1, c1}));
  runner_.gone(b1);

  // Once a1 and c1 end, only d1 runs. The pass then starts a2, which leaves two running, while b1,
  // a1 and c1 are the three ended durations counted.
  runner_.end_done(a1, "");
  runner_.end_done(c1, "");
  ASSERT_TRUE(s->pass());
  EXPECT_EQ(runner_.started().back(), a2);
  EXPECT_EQ(store_.find(a1)->view.progress, 100);
  EXPECT_EQ(logged("job " + a1 + " done after "), 1U);
  std::string metrics;
  s->prometheus_text(metrics);
  EXPECT_NE(metrics.find("vnl_gateway_batch_running 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("vnl_gateway_batch_job_duration_seconds_count 3\n"), std::string::npos)
      << metrics;
}

TEST_F(JobSchedulerTest, JobsWaitWhileMemoryIsBelowTheMinimum) {
  // The minimum is 1 << 20, which is 1048576 bytes, far above the 1000 available.
  settings_->batch_spawn_min_men = 1 << 20;
  memory_ = 1000;
  const std::string id = insert(job_of("ann"));
  auto s = scheduler();
  ASSERT_TRUE(s->pass());
  ASSERT_TRUE(s->pass());
  EXPECT_TRUE(runner_.started().empty());
  EXPECT_EQ(store_.state(id), JobState::kScheduled);
  // Said once per low spell.
  EXPECT_EQ(logged("batch jobs wait: MemAvailable is 1000 bytes, below batch_spawn_min_men "
                   "(1048576)"),
            1U);
  // 2 << 20 is 2097152 bytes, above the minimum, so the waiting job starts on the next pass.
  memory_ = 2 << 20;
  ASSERT_TRUE(s->pass());
  EXPECT_EQ(runner_.started(), Ids{id});
}

TEST_F(JobSchedulerTest, CancelDropsAScheduledJobAndInterruptsARunningOne) {
  limit_running({.server = 1});
  const std::string running = insert(job_of("ann"));
  const std::string scheduled = insert(job_of("ann"));
  auto s = scheduler();
  ASSERT_TRUE(s->pass());
  ASSERT_EQ(runner_.started(), Ids{running});

  // bob does not own the job, so it looks unknown to him.
  EXPECT_EQ(s->cancel("bob", running), CancelOutcome::kNotFound);
  EXPECT_EQ(s->cancel("ann", scheduled), CancelOutcome::kDropped);
  EXPECT_EQ(store_.state(scheduled), JobState::kCancelled);
  EXPECT_TRUE(runner_.interrupts(running).empty());

  EXPECT_EQ(s->cancel("ann", running), CancelOutcome::kCancelling);
  EXPECT_EQ(runner_.interrupts(running), std::vector{JobInterrupt::kCancel});
  // Asked once; a pass that renews the leases does not ask again.
  ASSERT_TRUE(s->pass());
  EXPECT_EQ(runner_.interrupts(running).size(), 1U);
  runner_.end(running, job_failed(JobFailure::kNone, "cancelled", JobState::kCancelled));
  EXPECT_EQ(store_.state(running), JobState::kCancelled);
  EXPECT_EQ(s->cancel("ann", running), CancelOutcome::kEnded);
  // The only scheduled job was dropped, so the freed place starts nothing.
  ASSERT_TRUE(s->pass());
  EXPECT_EQ(runner_.started(), Ids{running});  // the dropped job never ran
}

TEST_F(JobSchedulerTest, ACancelAskedOnAnotherNodeReachesTheJobAtTheNextPass) {
  const std::string id = insert(job_of("ann"));
  auto s = scheduler();
  ASSERT_TRUE(s->pass());
  // Cancelling through the store directly stands for a cancel asked on another node. The local
  // scheduler learns of it only from renew() in its next pass.
  ASSERT_EQ(store_.cancel("ann", id, clock_), CancelOutcome::kCancelling);
  EXPECT_TRUE(runner_.interrupts(id).empty());
  ASSERT_TRUE(s->pass());
  EXPECT_EQ(runner_.interrupts(id), std::vector{JobInterrupt::kCancel});
  // Ending the job leaves the scheduler with no running job.
  runner_.end(id, job_failed(JobFailure::kNone, "cancelled", JobState::kCancelled));
}

TEST_F(JobSchedulerTest, AnEndTheStoreRefusesIsStoredOnceItWorksAgain) {
  const std::string id = insert(job_of("ann"));
  auto s = scheduler();
  ASSERT_TRUE(s->pass());
  store_.failing = true;
  // The end cannot reach the failing store. The scheduler logs it and must keep it, result
  // included, until a later pass stores it.
  runner_.end_done(id, "kept");
  EXPECT_EQ(logged("job " + id + ": its end (done) cannot be recorded yet"), 1U);
  EXPECT_FALSE(s->pass());
  EXPECT_EQ(s->failure(), "StoreError: ends of jobs wait to be stored");
  store_.failing = false;
  // While the end waits, the stored row still says running.
  EXPECT_EQ(store_.state(id), JobState::kRunning);
  ASSERT_TRUE(s->pass());
  EXPECT_FALSE(s->failure());
  EXPECT_EQ(store_.state(id), JobState::kDone);
  EXPECT_EQ(store_.read_result(id), "kept");
}

TEST_F(JobSchedulerTest, LeasesThatRanOutWhileTheStoreWasDownAreJudgedALeaseAfterItsReturn) {
  auto a = scheduler("node-a");
  TestRunner other;
  auto b = scheduler_with(other, "node-b");
  const std::string id = insert(job_of("ann"));
  ASSERT_TRUE(b->pass());
  ASSERT_EQ(other.started(), Ids{id});

  // The store is down for three leases: nobody can renew.
  store_.failing = true;
  // The clock moves 90 seconds on, three leases past the one set when the job was claimed.
  clock_ = clock_ + 3 * settings_->batch_lease;
  EXPECT_FALSE(a->pass());
  EXPECT_FALSE(b->pass());
  store_.failing = false;
  // node-a is back first; node-b has not renewed yet, and must get the chance.
  ASSERT_TRUE(a->pass());
  EXPECT_EQ(store_.state(id), JobState::kRunning);
  ASSERT_TRUE(b->pass());
  // Half a lease later, both nodes pass and the lease node-b renewed still holds.
  clock_ = clock_ + settings_->batch_lease / 2;
  ASSERT_TRUE(a->pass());
  ASSERT_TRUE(b->pass());
  EXPECT_EQ(store_.state(id), JobState::kRunning);

  // node-b stops renewing: a lease later node-a finds the job lost.
  clock_ = clock_ + 1.5 * settings_->batch_lease;
  ASSERT_TRUE(a->pass());
  EXPECT_EQ(store_.state(id), JobState::kLost);
  // node-b's runner reports the end it would give at a stop, leaving that scheduler no job.
  other.end(id, job_failed(JobFailure::kGatewayStopped, "the gateway stopped", JobState::kLost));
}

TEST_F(JobSchedulerTest, AJobFailsWhenItsResultOrItsStartFails) {
  const std::string unsaved = insert(job_of("ann"));
  const std::string unstarted = insert(job_of("bob"));
  auto s = scheduler();
  // The limit is set after the scheduler is built and still applies, since settings are read on
  // each pass. So only `unsaved` starts.
  limit_running({.server = 1});
  ASSERT_TRUE(s->pass());
  store_.results_fail = true;
  // finish() throws ENOSPC on the body, and the scheduler records a failed end with progress 100
  // and no result.
  runner_.end_done(unsaved, "too big for the disk");
  const JobView view = store_.find(unsaved)->view;
  EXPECT_EQ((std::pair{view.state, view.failure}),
            (std::pair{JobState::kFailed, JobFailure::kResultNotSaved}));
  EXPECT_NE(view.reason.find("No space left on device"), std::string::npos) << view.reason;
  EXPECT_EQ(view.progress, 100);
  EXPECT_FALSE(store_.read_result(unsaved));

  runner_.refuse = true;
  // The ended job freed the one place, so this pass tries `unstarted`, and the refused start fails
  // it.
  ASSERT_TRUE(s->pass());
  const JobView failed = store_.find(unstarted)->view;
  EXPECT_EQ((std::pair{failed.state, failed.failure}),
            (std::pair{JobState::kFailed, JobFailure::kStartFailed}));
  EXPECT_NE(failed.reason.find("no more processes"), std::string::npos) << failed.reason;
}

TEST_F(JobSchedulerTest, AfterACrashTheJobsThatRanAreLostAndTheScheduledOnesRun) {
  const std::string ran = insert(job_of("ann"));
  const std::string waits = insert(job_of("ann"));
  // Claims the first job for a node that never ends it, with no limits, to leave a running row
  // behind as a crash would.
  ASSERT_EQ(store_.claim("crashed-node", {}, clock_, clock_ + 30)->id, ran);

  // Building the scheduler recovers the store, which ends `ran` as lost before any pass.
  auto s = scheduler();
  EXPECT_EQ(logged("1 job(s) that ran when the gateway ended are lost"), 1U);
  const JobView lost = store_.find(ran)->view;
  EXPECT_EQ((std::pair{lost.state, lost.failure}),
            (std::pair{JobState::kLost, JobFailure::kGatewayStopped}));
  ASSERT_TRUE(s->pass());
  EXPECT_EQ(runner_.started(), Ids{waits});
}

TEST_F(JobSchedulerTest, AStopLosesTheRunningJobsAndKeepsTheScheduledForTheNextStart) {
  limit_running({.server = 1});
  const std::string running = insert(job_of("ann"));
  const std::string scheduled = insert(job_of("ann"));
  auto first = scheduler("node-a");
  ASSERT_TRUE(first->pass());
  // shutdown() interrupts each running job with kStop, which this runner answers with a lost end,
  // and leaves scheduled jobs untouched.
  first->shutdown();
  EXPECT_EQ(runner_.interrupts(running), std::vector{JobInterrupt::kStop});
  EXPECT_EQ(store_.state(running), JobState::kLost);
  EXPECT_EQ(store_.state(scheduled), JobState::kScheduled);
  ASSERT_TRUE(first->pass());  // a stopped scheduler starts nothing
  EXPECT_EQ(runner_.started(), Ids{running});
  first.reset();

  TestRunner next_runner;
  // A fresh scheduler on another node with its own runner picks up the job that waited.
  auto next = scheduler_with(next_runner, "node-b");
  ASSERT_TRUE(next->pass());
  EXPECT_EQ(next_runner.started(), Ids{scheduled});
}

TEST_F(JobSchedulerTest, ItsThreadStartsAJobOnceWokenAndEndsItsJobsAtTheStop) {
  settings_->batch_latency = 3600;
  // The hour-long latency and three-hour lease keep the thread from passing on its timer, so each
  // start is due to wake() or to an end.
  settings_->batch_lease = 3 * 3600;  // no pass but those that are woken
  limit_running({.server = 1});
  auto s = scheduler();
  s->start();
  const std::string first = insert(job_of("ann"));
  s->wake();
  ASSERT_TRUE(runner_.wait_started(1));
  // An end wakes it too: the next job starts on it.
  const std::string second = insert(job_of("ann"));
  runner_.end_done(first, "");
  ASSERT_TRUE(runner_.wait_started(2));
  EXPECT_EQ(runner_.started(), (Ids{first, second}));
  // Destroying the scheduler stops its thread and its jobs, so the running job ends lost through
  // its kStop.
  s.reset();
  EXPECT_EQ(store_.state(second), JobState::kLost);
}

}  // namespace
}  // namespace vnl::gateway
