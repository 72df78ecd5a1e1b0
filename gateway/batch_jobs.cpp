// The batch jobs behind the BatchJobs interface (jobs.h).
//
// Design. The store (job_store.cpp) holds every job; in memory there are
// only the scheduled jobs in arrival order (the queue) and the running
// ones, both guarded by one mutex, which also covers every store change of
// a job's state, so memory and store never disagree about a job.
//
// Threads. One scheduler thread starts jobs: it wakes when a job is
// submitted, ends or is cancelled, and at least every batch_latency seconds
// (so a job held back by low memory starts soon after memory frees up), and
// starts, in arrival order, every queued job that the running limits of its
// user, its tenant and the server allow, while MemAvailable is at least
// batch_spawn_min_men. A started job is marked running in the store before
// its worker starts: after a crash it is lost, never started twice. Each
// running job has a thread of its own that owns its varnelCBL_batch worker
// (started with the kind's batch_cmd through the server library, in a
// process group of its own and with PR_SET_PDEATHSIG = SIGKILL set between
// fork and exec on the server context's launcher thread, which lives as long
// as the gateway: when the gateway dies, even by SIGKILL, the kernel kills
// every batch worker), waits for ONLINE, submits the job and waits for the
// reply in slices of kProgressEvery: each slice writes the last progress
// value the worker reported when it changed, which coalesces the worker's
// reports (up to ten a second) into at most four writes a second. A cancel
// or the gateway's stop interrupts the slice at once. The job's time limit
// is enforced by the worker (TIMEDOUT) and, kGrace later, by this thread
// (CANCEL, then SIGKILL of the process group).
//
// The result file is written before the record says the job ended, and both
// before the worker is told to end: the result is readable at once, and the
// job stops counting against the running limits then, while its worker
// takes its time to exit (its thread joins it). Records and results are
// removed batch_trashold seconds after the end, by the scheduler.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "gateway_worker.h"
#include "generation.h"
#include "job_store.h"
#include "jobs.h"
#include "metrics.h"
#include "own_files.h"
#include "replies.h"
#include "server/server_context.h"

namespace vnl::gateway {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kProgressEvery = 0.25;  // seconds between progress writes of one job
constexpr double kGrace = 2;             // seconds past a job's limit before the gateway ends it

constexpr const char* kStates[] = {"scheduled", "running", "done", "failed", "cancelled", "lost"};

// Upper bounds of the job duration buckets, seconds.
constexpr double kDurationBounds[] = {0.1, 0.5, 1, 5, 10, 30, 60, 300, 900, 3600, 14400, 86400};

// MemAvailable of /proc/meminfo in bytes; nothing when it cannot be read.
std::optional<std::int64_t> memory_available() {
  const auto kib = proc_kib("/proc/meminfo", "MemAvailable");
  if (!kib) return std::nullopt;
  return static_cast<std::int64_t>(*kib) * 1024;
}

BatchLimits limits_of(const Settings& settings, const char* category) {
  const auto it = settings.batch_limits.find(category);
  return it == settings.batch_limits.end() ? BatchLimits{} : it->second;
}

// Counts a job of `other` against the limits of a new job of `owner`: the
// user's, the tenant's (only with a tenant) and the server's.
void count_against(BatchLimits& counts, const JobOwner& owner, const JobOwner& other) {
  counts.user += other.user == owner.user ? 1 : 0;
  counts.tenant += !owner.tenant.empty() && other.tenant == owner.tenant ? 1 : 0;
  ++counts.server;
}

// Whether `count` jobs leave no room under `limit` (0: no limit).
bool over(std::int64_t limit, std::int64_t count) { return limit > 0 && count >= limit; }

// How a job thread's job ended.
struct Ending {
  std::string state;
  std::optional<int> status;  // set when the worker replied
  JobFailure failure = JobFailure::kNone;
  std::string reason;
  std::string body;  // the reply's body
};

Ending failed(JobFailure failure, std::string reason, std::string state = "failed") {
  Ending e;
  e.state = std::move(state);
  e.failure = failure;
  e.reason = std::move(reason);
  return e;
}

struct Running {
  std::string id;
  JobOwner owner;
  std::atomic<bool> cancel{false};  // by its owner
  std::atomic<bool> stop{false};    // the gateway stops
  // Its end is stored (its worker may still be ending); set under the
  // jobs' mutex, so a cancel that holds it sees an ended job.
  std::atomic<bool> recorded{false};
  SteadyTime began{};               // when its thread started; the job thread's own
  std::mutex worker_mutex;          // guards worker
  GatewayWorker* worker = nullptr;  // set while the worker exists
  std::thread thread;

  void interrupt() {
    const std::lock_guard lock(worker_mutex);
    if (worker != nullptr) worker->interrupt();
  }
  bool asked_to_end() const { return cancel || stop; }
};

struct Queued {
  std::string id;
  NewJob job;
};

// The end of a job that the store could not take (a full disk): kept and
// stored again at every pass of the scheduler until it goes in.
struct Unrecorded {
  std::string id;
  Ending ending;
  std::int64_t progress = 0;
  double ended = 0;
};

class Jobs final : public BatchJobs {
 public:
  Jobs(const CurrentGeneration& generation, LogSink log, const std::string& directory)
      : generation_(generation), log_(std::move(log)), store_(directory) {
    const double now = wall_seconds();
    const auto lost_before = store_.counts_by_state()["running"];
    for (JobRecord& record : store_.recover(now)) {
      queue_.push_back({record.view.id, std::move(record.job)});
    }
    if (lost_before > 0 || !queue_.empty()) {
      log_(LogLevel::kWarning, "batch jobs: " + std::to_string(lost_before) +
                                   " job(s) that ran when the gateway ended are lost; " +
                                   std::to_string(queue_.size()) + " scheduled job(s) will run");
    }
    scheduler_ = std::thread([this] { schedule_loop(); });
  }

  ~Jobs() override { shutdown(); }

  std::variant<std::string, JobRefusal> submit(NewJob job) override;
  std::optional<JobView> find(const std::string& user, const std::string& id) override;
  std::vector<JobView> list(const std::string& user) override;
  std::optional<JobResult> result(const std::string& user, const std::string& id) override;
  CancelOutcome cancel(const std::string& user, const std::string& id) override;
  std::string prometheus_text() override;
  void shutdown() override;

 private:
  void schedule_loop();
  // Starts the queued jobs that the limits allow; mutex_ held.
  void start_jobs(const Settings& settings);
  void run(const std::shared_ptr<Running>& r, NewJob job);
  Ending execute(Running& r, const NewJob& job, std::int64_t& progress);
  // Stores the result (a failure to do so fails the job) and the end.
  void record_end(Running& r, Ending& ending, std::int64_t progress);
  // Stores one end; false (logged) when the store fails. mutex_ held.
  bool record(const Unrecorded& end);
  void purge(const Settings& settings);

  const CurrentGeneration& generation_;
  LogSink log_;
  JobStore store_;
  server::ServerContext context_;

  std::mutex mutex_;  // guards everything below, and every change of a job's state
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  std::map<std::string, std::shared_ptr<Running>> running_;
  std::map<std::string, std::shared_ptr<Running>> ending_;  // ended; their workers end
  std::vector<std::shared_ptr<Running>> finished_;          // threads to join
  std::vector<Unrecorded> unrecorded_;                      // ends the store refused
  bool stopping_ = false;
  bool memory_low_ = false;  // logged once per low spell
  Histogram durations_{kDurationBounds};

  std::thread scheduler_;
  std::once_flag shut_down_;
};

std::variant<std::string, JobRefusal> Jobs::submit(NewJob job) {
  const auto generation = generation_.get();
  const BatchLimits limit = limits_of(generation->settings, "scheduled");
  const std::lock_guard lock(mutex_);
  if (stopping_) return JobRefusal{JobRefusal::kUnavailable, "the gateway is shutting down"};
  BatchLimits queued;
  for (const Queued& q : queue_) count_against(queued, job.owner, q.job.owner);
  const auto refusal = [](const char* who, std::int64_t limit) {
    return JobRefusal{JobRefusal::kLimit,
                      std::string(who) + " has " + std::to_string(limit) +
                          " scheduled job(s), the limit (batch_limits.scheduled)"};
  };
  if (over(limit.user, queued.user)) return refusal("the user", limit.user);
  if (over(limit.tenant, queued.tenant)) return refusal("the tenant", limit.tenant);
  if (over(limit.server, queued.server)) return refusal("the server", limit.server);
  std::string id;
  try {
    id = JobStore::new_id();
    store_.insert(id, job, wall_seconds());
  } catch (const std::exception& e) {
    log_(LogLevel::kError,
         "batch job of call " + job.request_id + " not stored: " + failure_text(e));
    return JobRefusal{JobRefusal::kUnavailable,
                      "the job could not be stored: " + std::string(e.what())};
  }
  log_(LogLevel::kInfo, "job " + id + " (" + job.environment + "/" + job.service + ", call " +
                            job.request_id + ") scheduled");
  queue_.push_back({id, std::move(job)});
  wake_.notify_all();
  return id;
}

std::optional<JobView> Jobs::find(const std::string& user, const std::string& id) {
  auto record = store_.find(id);
  if (!record || record->job.owner.user != user) return std::nullopt;
  return std::move(record->view);
}

std::vector<JobView> Jobs::list(const std::string& user) { return store_.list(user); }

std::optional<JobResult> Jobs::result(const std::string& user, const std::string& id) {
  auto record = store_.find(id);
  if (!record || record->job.owner.user != user) return std::nullopt;
  JobResult result;
  result.job = std::move(record->view);
  if (result.job.status) {
    auto body = store_.read_result(id);
    if (body) {
      result.body = std::move(*body);
      result.content_type = std::move(record->job.content_type);
    } else {
      // Removed from below the gateway: say so rather than answer nothing.
      result.job.status.reset();
      result.job.failure = JobFailure::kResultNotSaved;
      result.job.reason = "the result file '" + store_.result_path(id) + "' cannot be read";
    }
  }
  return result;
}

CancelOutcome Jobs::cancel(const std::string& user, const std::string& id) {
  {
    const std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->id != id) continue;
      if (it->job.owner.user != user) return CancelOutcome::kNotFound;
      store_.finish(id, "cancelled", wall_seconds(), std::nullopt, JobFailure::kNone,
                    "cancelled by its owner while scheduled", 0);
      log_(LogLevel::kInfo, "job " + id + " cancelled while scheduled");
      queue_.erase(it);
      return CancelOutcome::kDropped;
    }
    if (const auto it = running_.find(id); it != running_.end()) {
      if (it->second->owner.user != user) return CancelOutcome::kNotFound;
      if (it->second->recorded) return CancelOutcome::kEnded;
      it->second->cancel = true;
      it->second->interrupt();
      return CancelOutcome::kCancelling;
    }
  }
  const auto record = store_.find(id);
  if (!record || record->job.owner.user != user) return CancelOutcome::kNotFound;
  return CancelOutcome::kEnded;
}

void Jobs::schedule_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::vector<std::shared_ptr<Running>> done;
    done.swap(finished_);
    const auto generation = generation_.get();
    const Settings& settings = generation->settings;
    lock.unlock();
    for (const auto& r : done) r->thread.join();
    purge(settings);
    lock.lock();
    if (stopping_) break;
    std::erase_if(unrecorded_, [this](const Unrecorded& end) { return record(end); });
    start_jobs(settings);
    const auto latency = std::chrono::seconds(std::max<std::int64_t>(1, settings.batch_latency));
    wake_.wait_for(lock, latency);
  }
}

void Jobs::purge(const Settings& settings) {
  try {
    const std::size_t removed =
        store_.purge(wall_seconds() - static_cast<double>(settings.batch_trashold));
    if (removed > 0) {
      log_(LogLevel::kInfo, "batch jobs: " + std::to_string(removed) +
                                " ended job(s) and their results removed (batch_trashold)");
    }
  } catch (const std::exception& e) {
    log_(LogLevel::kError, "batch jobs: removing ended jobs failed: " + failure_text(e));
  }
}

void Jobs::start_jobs(const Settings& settings) {
  if (queue_.empty()) return;
  if (settings.batch_spawn_min_men > 0) {
    const auto available = memory_available();
    if (available && *available < settings.batch_spawn_min_men) {
      if (!memory_low_) {
        log_(LogLevel::kWarning, "batch jobs wait: MemAvailable is " + std::to_string(*available) +
                                     " bytes, below batch_spawn_min_men (" +
                                     std::to_string(settings.batch_spawn_min_men) + ")");
      }
      memory_low_ = true;
      return;
    }
  }
  memory_low_ = false;
  const BatchLimits limit = limits_of(settings, "running");
  for (auto it = queue_.begin(); it != queue_.end();) {
    const JobOwner& owner = it->job.owner;
    BatchLimits running;
    for (const auto& [id, r] : running_) count_against(running, owner, r->owner);
    if (over(limit.server, running.server)) return;
    if (over(limit.user, running.user) || over(limit.tenant, running.tenant)) {
      ++it;
      continue;
    }
    auto r = std::make_shared<Running>();
    r->id = it->id;
    r->owner = owner;
    try {
      store_.mark_running(r->id, wall_seconds());
    } catch (const std::exception& e) {
      log_(LogLevel::kError, "job " + r->id + " not started: " + failure_text(e));
      return;  // the store fails: try again at the next pass
    }
    running_[r->id] = r;
    r->thread =
        std::thread([this, r, job = std::move(it->job)]() mutable { run(r, std::move(job)); });
    it = queue_.erase(it);
  }
}

void Jobs::run(const std::shared_ptr<Running>& r, NewJob job) {
  r->began = Clock::now();
  std::int64_t progress = 0;
  Ending ending = execute(*r, job, progress);
  if (!r->recorded) record_end(*r, ending, progress);
  const std::lock_guard lock(mutex_);
  ending_.erase(r->id);
  finished_.push_back(r);
  wake_.notify_all();
}

bool Jobs::record(const Unrecorded& end) {
  try {
    store_.finish(end.id, end.ending.state, end.ended, end.ending.status, end.ending.failure,
                  end.ending.reason, end.progress);
    return true;
  } catch (const std::exception& e) {
    log_(LogLevel::kError, "job " + end.id + ": its end (" + end.ending.state +
                               ") cannot be recorded yet: " + failure_text(e));
    return false;
  }
}

void Jobs::record_end(Running& r, Ending& ending, std::int64_t progress) {
  if (ending.status) {
    try {
      store_.write_result(r.id, ending.body);
    } catch (const std::exception& e) {
      log_(LogLevel::kError, "job " + r.id + ": the result cannot be stored: " + failure_text(e));
      ending = failed(JobFailure::kResultNotSaved,
                      "the result cannot be stored: " + std::string(e.what()));
    }
  }
  const double duration = seconds_since(r.began);
  const std::lock_guard lock(mutex_);
  Unrecorded end{r.id, ending, progress, wall_seconds()};
  end.ending.body.clear();
  if (!record(end)) unrecorded_.push_back(std::move(end));
  r.recorded = true;
  // The job no longer counts against the running limits, though its worker
  // may still be ending (a batch worker takes a few hundred milliseconds).
  if (const auto it = running_.find(r.id); it != running_.end()) {
    ending_.insert(*it);
    running_.erase(it);
  }
  wake_.notify_all();
  log_(ending.state == "done" ? LogLevel::kInfo : LogLevel::kWarning,
       "job " + r.id + " " + ending.state + " after " + seconds_text(duration) +
           (ending.status ? ", status " + std::to_string(*ending.status) : "") +
           (ending.reason.empty() ? "" : ": " + ending.reason));
  durations_.observe(duration);
}

Ending Jobs::execute(Running& r, const NewJob& job, std::int64_t& progress) {
  const auto generation = generation_.get();
  const Settings& settings = generation->settings;
  const WorkerKindSettings* kind = settings.batch_kind(job.kind);
  if (kind == nullptr) {
    return failed(JobFailure::kStartFailed,
                  "worker kind '" + job.kind + "' is not enabled or has no batch_cmd");
  }
  WorkerLaunch launch;
  launch.kind = job.kind + " batch";
  launch.command = kind->batch_cmd;
  launch.environ = kind->pool.environ;
  launch.config_file = settings.config_snapshot;
  launch.directory = batch_endpoints_directory(settings.path_temp);

  std::unique_ptr<GatewayWorker> worker;
  const SteadyTime spawned = Clock::now();
  try {
    worker = std::make_unique<GatewayWorker>(context_, launch, log_);
  } catch (const std::exception& e) {
    return failed(JobFailure::kStartFailed, "cannot start the batch worker: " + failure_text(e));
  }
  {
    const std::lock_guard lock(r.worker_mutex);
    r.worker = worker.get();
    // A cancel or stop before this point finds no worker to interrupt.
    if (r.asked_to_end()) worker->interrupt();
  }
  struct Forget {
    Running& r;
    ~Forget() {
      const std::lock_guard lock(r.worker_mutex);
      r.worker = nullptr;
    }
  } forget{r};
  // A worker that has no job yet is shut down; one that runs it, cancelled.
  const auto asked = [&](EndHow how) -> std::optional<Ending> {
    if (r.stop) {
      worker->end(how, "the gateway stops");
      return failed(JobFailure::kGatewayStopped, "the gateway stopped while the job ran", "lost");
    }
    if (r.cancel) {
      worker->end(how, "cancelled by its owner");
      return failed(JobFailure::kNone, "cancelled by its owner while running", "cancelled");
    }
    return std::nullopt;
  };

  // ONLINE, interruptible by a cancel.
  const SteadyTime start_deadline = after_seconds(Clock::now(), kind->pool.start_timeout);
  for (;;) {
    const double left = seconds_between(Clock::now(), start_deadline);
    const auto online = worker->wait_online(std::max(0.0, left));
    if (online == GatewayWorker::Online::kYes) break;
    if (online == GatewayWorker::Online::kFailed) {
      worker->end(EndHow::kAwait, "it did not start", LogLevel::kWarning);
      return failed(JobFailure::kStartFailed,
                    "the batch worker did not start: " + worker->failure());
    }
    if (auto e = asked(EndHow::kShutdown)) return *e;
    if (Clock::now() >= start_deadline) {
      const std::string reason = worker->not_online_reason(kind->pool.start_timeout);
      worker->end(EndHow::kKill, "it did not come online", LogLevel::kWarning);
      return failed(JobFailure::kStartFailed, "the batch worker did not start: " + reason);
    }
  }

  const double online_after = seconds_since(spawned);
  std::int64_t written = 0;
  const auto write_progress = [&] {
    if (progress == written) return;
    try {
      store_.set_progress(r.id, progress);
      written = progress;
    } catch (const std::exception& e) {
      log_(LogLevel::kError, "job " + r.id + ": progress not stored: " + failure_text(e));
    }
  };
  log_(LogLevel::kInfo, "job " + r.id + " runs on " + worker->name() + ", ONLINE after " +
                            seconds_text(online_after));
  WorkerJob work;
  work.label = "job " + r.id;
  work.noun = "job";
  work.program = job.program;
  work.args = job.args;
  work.request = job.request;
  work.time_limit = job.time_limit;
  work.grace = kGrace;
  JobWatch watch;
  watch.on_progress = [&](std::int64_t value) { progress = value; };
  watch.every = kProgressEvery;
  watch.still_wanted = [&] {
    write_progress();
    return !r.asked_to_end();
  };
  const std::optional<CallEnd> end = worker->run(std::move(work), watch);
  write_progress();
  if (!end) {
    if (auto e = asked(EndHow::kCancel)) return *e;
    worker->end(EndHow::kCancel, "its job was given up", LogLevel::kWarning);
    return failed(JobFailure::kWorkerLost, "the job was given up");
  }
  const CallResult& result = end->result;
  if (result.outcome == CallOutcome::kReply) {
    Ending e;
    e.status = result.status;
    e.body = result.body;
    const bool ok = is_passed_on(*e.status);
    e.state = ok ? "done" : "failed";
    if (*e.status == 500) {
      log_(LogLevel::kError, "job " + r.id + " failed (error " + r.id + "): " + e.body);
      e.reason = "the service's program failed";
    } else if (!ok) {
      e.reason = "the worker answered status " + std::to_string(*e.status);
    }
    // The result is readable before the worker has finished ending.
    record_end(r, e, progress);
    worker->end(end->end.value_or(EndHow::kShutdown), "the job ended");
    return e;
  }
  const bool timed_out = result.outcome == CallOutcome::kTimedOut;
  worker->end(end->end.value_or(EndHow::kKill),
              timed_out ? "past its time limit" : "the job was lost", LogLevel::kWarning);
  return failed(timed_out ? JobFailure::kTimedOut : JobFailure::kWorkerLost,
                "the batch worker: " + result.detail);
}

std::string Jobs::prometheus_text() {
  std::map<std::string, std::uint64_t> counts;
  try {
    counts = store_.counts_by_state();
  } catch (const std::exception& e) {
    log_(LogLevel::kError, "batch jobs: cannot count jobs: " + failure_text(e));
  }
  std::string out;
  prometheus_header(out, "vnl_gateway_batch_jobs", "gauge", "Batch jobs in the store by state.");
  for (const char* state : kStates) {
    prometheus_sample(out, "vnl_gateway_batch_jobs", "state=\"" + std::string(state) + "\"",
                      static_cast<double>(counts[state]));
  }
  const std::lock_guard lock(mutex_);
  prometheus_header(out, "vnl_gateway_batch_queue_length", "gauge",
                    "Scheduled batch jobs waiting for the scheduler.");
  prometheus_sample(out, "vnl_gateway_batch_queue_length", "", static_cast<double>(queue_.size()));
  prometheus_header(out, "vnl_gateway_batch_running", "gauge", "Batch jobs running now.");
  prometheus_sample(out, "vnl_gateway_batch_running", "", static_cast<double>(running_.size()));
  durations_.render(out, "vnl_gateway_batch_job_duration_seconds",
                    "Run time of the batch jobs ended since the start.");
  return out;
}

void Jobs::shutdown() {
  std::call_once(shut_down_, [this] {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const auto& [id, r] : running_) {
        r->stop = true;
        r->interrupt();
      }
      wake_.notify_all();
    }
    scheduler_.join();
    std::unique_lock lock(mutex_);
    for (;;) {
      std::vector<std::shared_ptr<Running>> done;
      done.swap(finished_);
      if (done.empty() && running_.empty() && ending_.empty()) break;
      lock.unlock();
      for (const auto& r : done) r->thread.join();
      lock.lock();
      if (finished_.empty() && !(running_.empty() && ending_.empty())) wake_.wait(lock);
    }
    std::erase_if(unrecorded_, [this](const Unrecorded& end) { return record(end); });
    if (!unrecorded_.empty()) {
      log_(LogLevel::kError,
           std::to_string(unrecorded_.size()) +
               " job end(s) not recorded: those jobs show as lost after a restart");
    }
  });
}

}  // namespace

std::unique_ptr<BatchJobs> make_batch_jobs(const CurrentGeneration& generation, LogSink log) {
  const std::string directory =
      workers_directory(generation.get()->settings.path_temp) + "/vnl_gateway_jobs";
  return std::make_unique<Jobs>(generation, std::move(log), directory);
}

}  // namespace vnl::gateway
