// The batch jobs' scheduler: which stored job this node runs next and when
// (oldest first, under the running limits that the store counts over every
// node, while MemAvailable allows), the leases of the jobs it runs, cancels,
// and the ends of jobs, which it stores. How a job runs is not its concern:
// a JobRunner starts each claimed job and reports its progress and its end.
// The gateway's runner drives a batch worker (batch_jobs.cpp); tests give a
// runner of their own, an in-memory store, a memory probe and a clock.
//
// Threads: one scheduler thread (start()) makes the passes; cancel(),
// wake(), failure() and prometheus_text() may be called from any thread;
// the runner's reports come from its own threads. The store's calls are
// made on those threads, never under the scheduler's mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "job_store.h"
#include "jobs.h"
#include "log_sink.h"
#include "metrics.h"
#include "settings.h"

namespace vnl::gateway {

// How a job that ran ended, as its runner reports it.
struct JobEnding {
  JobState state = JobState::kFailed;
  std::optional<int> status;  // set when the worker replied
  JobFailure failure = JobFailure::kNone;
  std::string reason;
  std::string body;           // the reply's body, with `status`
  std::int64_t progress = 0;  // the last progress value the worker reported
};

// An ending without a reply.
JobEnding job_failed(JobFailure failure, std::string reason, JobState state = JobState::kFailed);

// Why the scheduler ends a running job early.
enum class JobInterrupt {
  kCancel,  // its owner cancelled it: it ends cancelled
  kStop,    // the gateway stops: it ends lost (kGatewayStopped)
};

// A job that a runner has started, as the scheduler holds it. Destroyed by
// the scheduler after the job reported gone(), never on the job's own
// thread.
class RunningJob {
 public:
  virtual ~RunningJob() = default;
  // Ends the job early; returns at once, from any thread. The job still
  // reports its end (which says how it ended) and gone().
  virtual void interrupt(JobInterrupt why) noexcept = 0;
};

// What a running job tells the scheduler, from the runner's threads.
class JobReports {
 public:
  // A new progress value; a runner reports at most a few a second.
  virtual void progress(const std::string& id, std::int64_t value) = 0;
  // The job's end, once: stored with its result when this returns, and the
  // job no longer counts against the running limits, though its worker may
  // still be ending.
  virtual void ended(const std::string& id, JobEnding ending) = 0;
  // After ended(): nothing of the job runs any more. The last report.
  virtual void gone(const std::string& id) = 0;

 protected:
  ~JobReports() = default;
};

class JobRunner {
 public:
  virtual ~JobRunner() = default;
  // Starts the claimed job `id` and returns at once; it reports to
  // `reports`, never from within this call. Fails (the job fails as not
  // started) with an Error naming the cause.
  virtual std::unique_ptr<RunningJob> start(const std::string& id, NewJob job,
                                            JobReports& reports) = 0;
};

// What a scheduler works with. Every part outlives it.
struct SchedulerParts {
  JobStore& store;
  JobRunner& runner;
  std::string node;  // this gateway's name in the store
  LogSink log;
  // The settings in force; read at each pass.
  std::function<std::shared_ptr<const Settings>()> settings;
  // MemAvailable in bytes; nothing when unknown (then jobs are not held back).
  std::function<std::optional<std::int64_t>()> memory_available;
  // The wall clock, seconds since the epoch.
  std::function<double()> now;
};

// MemAvailable of /proc/meminfo in bytes; nothing when it cannot be read.
std::optional<std::int64_t> system_memory_available();

class JobScheduler final : private JobReports {
 public:
  // The jobs that the store knows ran on a node that is gone are lost from
  // now on (logged). Fails with the store's Error.
  explicit JobScheduler(SchedulerParts parts);
  // Shuts down, as shutdown() does.
  ~JobScheduler();
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // Starts the scheduler's thread, which makes a pass at once, whenever it
  // is woken, and at least every batch_latency seconds (sooner while the
  // store fails, then less and less often).
  void start();
  // A job was stored: the next pass comes at once.
  void wake();
  // A cancel by `user`: a scheduled job ends cancelled at once; a job that
  // runs here is interrupted, one that runs on another node learns of it
  // from the store.
  CancelOutcome cancel(const std::string& user, const std::string& id);
  // One pass: stores the ends the store refused before, renews the leases
  // (interrupting the jobs whose cancel was asked on another node), loses
  // the jobs of nodes that stopped renewing, purges ended jobs past
  // batch_trashold, then claims and starts jobs while the limits and
  // memory allow. False when the store failed (failure() says how). The
  // scheduler's thread calls it; a test may call it instead of start().
  bool pass();
  // Why the last pass failed; nothing when it worked.
  std::optional<std::string> failure() const;
  // Appends the jobs running on this node and the durations of ended jobs.
  void prometheus_text(std::string& out) const;
  // Starts no more jobs, interrupts the running ones (they end lost;
  // scheduled ones stay for the next start), and returns once they are
  // gone and their ends stored (or logged as not stored).
  void shutdown();

 private:
  // A job that runs here, from its claim until it is gone.
  struct Entry {
    std::shared_ptr<RunningJob> run;
    double started = 0;  // wall clock
    bool cancelled = false;
  };
  // An end not yet in the store.
  struct Unrecorded {
    std::string id;
    JobEnding ending;
    double ended = 0;
  };

  void progress(const std::string& id, std::int64_t value) override;
  void ended(const std::string& id, JobEnding ending) override;
  void gone(const std::string& id) override;

  void loop();
  bool pass(const Settings& settings);
  void start_jobs(const Settings& settings);
  // Starts a claimed job, or stores why it cannot run.
  void launch(ClaimedJob claimed, double now);
  // Stores one end; false (logged) when the store fails. Throws the
  // store's OSError about a reply's result, which fails the job.
  bool record(const Unrecorded& end);
  // Stores an end, or keeps it for the next pass when the store fails.
  void record_or_keep(Unrecorded end);
  void interrupt_cancelled(const std::vector<std::string>& ids);

  SchedulerParts parts_;
  LogSink log_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::map<std::string, Entry> running_;               // claimed here, end not yet stored
  std::map<std::string, Entry> ending_;                // end stored, not yet gone
  std::vector<std::shared_ptr<RunningJob>> finished_;  // gone; destroyed at the next pass
  std::vector<Unrecorded> unrecorded_;                 // ends the store refused
  bool stopping_ = false;
  bool news_ = false;                   // a submit, cancel or end since the last pass began
  bool memory_low_ = false;             // logged once per low spell
  std::optional<std::string> failure_;  // the last pass's failure of the store
  Histogram durations_;

  // The scheduler thread's own (or the test's that calls pass()).
  double renewed_ = 0;  // wall time of the last lease renewal
  // Wall time since which every pass reached the store; negative while it
  // fails. Other nodes' leases are judged only once it is a lease old.
  double reached_since_ = -1;
  double purged_ = 0;   // wall time of the last purge

  std::thread thread_;
  std::once_flag shut_down_;
};

}  // namespace vnl::gateway
