// The batch jobs behind the BatchJobs interface (jobs.h): the store, the
// scheduler (job_scheduler.h), the runner that runs each job on a batch
// worker of its own, and the threads on which the jobs API meets the store.
//
// Threads. The jobs API's work (submits, views, cancels, results, counts)
// runs on two threads of the jobs' own, in arrival order, so that no HTTP
// thread ever waits on the store; the work answers its connection itself.
// The scheduler has its own thread. Each running job has a thread of its
// own that owns its varnelCBL_batch worker (started with the kind's
// batch_cmd through the gateway's one server context, in a process group of
// its own and with PR_SET_PDEATHSIG = SIGKILL set between fork and exec on
// the context's launcher thread, which lives as long as the gateway: when
// the gateway dies, even by SIGKILL, the kernel kills every batch worker),
// waits for ONLINE, submits the job and waits for the reply in slices of
// kProgressEvery: each slice reports the last progress value the worker
// reported when it changed, which coalesces the worker's reports (up to ten
// a second) into at most four writes a second. A cancel or the gateway's
// stop interrupts the slice at once. The job's time limit is enforced by
// the worker (TIMEDOUT) and, kGrace later, by this thread (CANCEL, then
// SIGKILL of the process group). A reply is reported, and so stored, before
// the worker is told to end.
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "common/error.h"
#include "gateway_worker.h"
#include "generation.h"
#include "job_scheduler.h"
#include "job_store.h"
#include "jobs.h"
#include "own_files.h"
#include "replies.h"
#include "server/server_context.h"

namespace vnl::gateway {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kProgressEvery = 0.25;  // seconds between progress writes of one job
constexpr double kGrace = 2;             // seconds past a job's limit before the gateway ends it
constexpr int kApiThreads = 2;           // the jobs API's threads

// One job on a batch worker of its own, run by its own thread.
class BatchRun final : public RunningJob {
 public:
  BatchRun(server::ServerContext& context, std::shared_ptr<const Generation> generation,
           LogSink log, std::string id, NewJob job, JobReports& reports)
      : context_(context),
        generation_(std::move(generation)),
        log_(std::move(log)),
        id_(std::move(id)),
        job_(std::move(job)),
        reports_(reports) {
    thread_ = std::thread([this] { run(); });
  }
  // Waits for the job's thread, which has reported gone() by then.
  ~BatchRun() override { thread_.join(); }
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;

  void interrupt(JobInterrupt why) noexcept override {
    (why == JobInterrupt::kCancel ? cancel_ : stop_) = true;
    const std::lock_guard lock(worker_mutex_);
    if (worker_ != nullptr) worker_->interrupt();
  }

 private:
  void run();
  // The job's end; `reported` once a reply was reported before the worker
  // ended.
  JobEnding execute(bool& reported);
  bool asked_to_end() const { return cancel_ || stop_; }

  server::ServerContext& context_;
  const std::shared_ptr<const Generation> generation_;  // the settings it was claimed under
  const LogSink log_;
  const std::string id_;
  const NewJob job_;
  JobReports& reports_;
  std::atomic<bool> cancel_{false};  // by its owner; written by the scheduler's callers
  std::atomic<bool> stop_{false};    // the gateway stops; written by the scheduler's shutdown
  std::int64_t progress_ = 0;        // the job thread's own
  std::mutex worker_mutex_;          // guards worker_
  GatewayWorker* worker_ = nullptr;  // set while the worker exists
  std::thread thread_;
};

void BatchRun::run() {
  bool reported = false;
  JobEnding ending = execute(reported);
  if (!reported) {
    ending.progress = progress_;
    reports_.ended(id_, std::move(ending));
  }
  reports_.gone(id_);
}

JobEnding BatchRun::execute(bool& reported) {
  const Settings& settings = generation_->settings;
  const WorkerKindSettings* kind = settings.batch_kind(job_.kind);
  if (kind == nullptr) {
    return job_failed(JobFailure::kStartFailed,
                      "worker kind '" + job_.kind + "' is not enabled or has no batch_cmd");
  }
  WorkerLaunch launch;
  launch.kind = job_.kind + " batch";
  launch.command = kind->batch_cmd;
  launch.environ = kind->pool.environ;
  launch.config_file = settings.config_snapshot;
  launch.directory = batch_endpoints_directory(settings.path_temp);

  std::unique_ptr<GatewayWorker> worker;
  const SteadyTime spawned = Clock::now();
  try {
    worker = std::make_unique<GatewayWorker>(context_, launch, log_);
  } catch (const std::exception& e) {
    return job_failed(JobFailure::kStartFailed,
                      "cannot start the batch worker: " + failure_text(e));
  }
  {
    const std::lock_guard lock(worker_mutex_);
    worker_ = worker.get();
    // A cancel or stop before this point found no worker to interrupt.
    if (asked_to_end()) worker->interrupt();
  }
  struct Forget {
    BatchRun& run;
    ~Forget() {
      const std::lock_guard lock(run.worker_mutex_);
      run.worker_ = nullptr;
    }
  } forget{*this};
  // A worker that has no job yet is shut down; one that runs it, cancelled.
  const auto asked = [&](EndHow how) -> std::optional<JobEnding> {
    if (stop_) {
      worker->end(how, "the gateway stops");
      return job_failed(JobFailure::kGatewayStopped, "the gateway stopped while the job ran",
                        JobState::kLost);
    }
    if (cancel_) {
      worker->end(how, "cancelled by its owner");
      return job_failed(JobFailure::kNone, "cancelled by its owner while running",
                        JobState::kCancelled);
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
      return job_failed(JobFailure::kStartFailed,
                        "the batch worker did not start: " + worker->failure());
    }
    if (auto e = asked(EndHow::kShutdown)) return *e;
    if (Clock::now() >= start_deadline) {
      const std::string reason = worker->not_online_reason(kind->pool.start_timeout);
      worker->end(EndHow::kKill, "it did not come online", LogLevel::kWarning);
      return job_failed(JobFailure::kStartFailed, "the batch worker did not start: " + reason);
    }
  }

  const double online_after = seconds_since(spawned);
  std::int64_t written = 0;
  const auto write_progress = [&] {
    if (progress_ == written) return;
    reports_.progress(id_, progress_);
    written = progress_;
  };
  log_(LogLevel::kInfo, "job " + id_ + " runs on " + worker->name() + ", ONLINE after " +
                            seconds_text(online_after));
  WorkerJob work;
  work.label = "job " + id_;
  work.tag = "job " + id_;
  work.noun = "job";
  work.program = job_.program;
  work.args = job_.args;
  work.request = job_.request;
  work.time_limit = job_.time_limit;
  work.grace = kGrace;
  JobWatch watch;
  watch.on_progress = [&](std::int64_t value) { progress_ = value; };
  watch.every = kProgressEvery;
  watch.still_wanted = [&] {
    write_progress();
    return !asked_to_end();
  };
  const std::optional<CallEnd> end = worker->run(std::move(work), watch);
  write_progress();
  if (!end) {
    if (auto e = asked(EndHow::kCancel)) return *e;
    worker->end(EndHow::kCancel, "its job was given up", LogLevel::kWarning);
    return job_failed(JobFailure::kWorkerLost, "the job was given up");
  }
  const CallResult& result = end->result;
  if (result.outcome == CallOutcome::kReply) {
    JobEnding e;
    e.status = result.status;
    e.body = result.body;
    e.progress = progress_;
    const bool ok = is_passed_on(*e.status);
    e.state = ok ? JobState::kDone : JobState::kFailed;
    if (*e.status == 500) {
      log_(LogLevel::kError, "job " + id_ + " failed (error " + id_ + "): " + e.body);
      e.reason = "the service's program failed";
    } else if (!ok) {
      e.reason = "the worker answered status " + std::to_string(*e.status);
    }
    // The result is readable before the worker has finished ending.
    reports_.ended(id_, std::move(e));
    reported = true;
    worker->end(end->end.value_or(EndHow::kShutdown), "the job ended");
    return {};
  }
  const bool timed_out = result.outcome == CallOutcome::kTimedOut;
  worker->end(end->end.value_or(EndHow::kKill),
              timed_out ? "past its time limit" : "the job was lost", LogLevel::kWarning);
  return job_failed(timed_out ? JobFailure::kTimedOut : JobFailure::kWorkerLost,
                    "the batch worker: " + result.detail);
}

// Runs each job on a batch worker of the kind that its service names.
class BatchWorkerRunner final : public JobRunner {
 public:
  BatchWorkerRunner(server::ServerContext& context, const CurrentGeneration& generation,
                    LogSink log)
      : context_(context), generation_(generation), log_(std::move(log)) {}

  std::unique_ptr<RunningJob> start(const std::string& id, NewJob job,
                                    JobReports& reports) override {
    return std::make_unique<BatchRun>(context_, generation_.get(), log_, id, std::move(job),
                                      reports);
  }

 private:
  server::ServerContext& context_;
  const CurrentGeneration& generation_;
  const LogSink log_;
};

// A few threads that run posted work in arrival order. Idle threads wait
// on a condition variable and take no CPU.
class WorkThreads {
 public:
  WorkThreads(int count, LogSink log) : log_(std::move(log)) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~WorkThreads() { stop(); }
  WorkThreads(const WorkThreads&) = delete;
  WorkThreads& operator=(const WorkThreads&) = delete;

  // False, leaving `work` unrun, once stop() has begun.
  bool post(std::function<void()>& work) {
    const std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(work));
    ready_.notify_one();
    return true;
  }
  // Runs what was posted before, then ends the threads.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      ready_.notify_all();
    }
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        work();
      } catch (const std::exception& e) {
        log_(LogLevel::kError, "batch jobs: a request's work failed: " + failure_text(e));
      }
      work = nullptr;
      lock.lock();
    }
  }

  LogSink log_;
  std::mutex mutex_;  // guards the two below
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;  // written by the constructor only
};

// This gateway's name in the store: host, pid and a random part, so a
// restarted gateway is a new node.
std::string node_name() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return std::string(host.data()) + ":" + std::to_string(::getpid()) + ":" +
         new_job_id().substr(0, 8);
}

class Jobs final : public BatchJobs {
 public:
  Jobs(server::ServerContext& context, const CurrentGeneration& generation, LogSink log,
       std::unique_ptr<JobStore> store)
      : generation_(generation),
        log_(std::move(log)),
        store_(std::move(store)),
        runner_(context, generation, log_),
        scheduler_(SchedulerParts{.store = *store_,
                                  .runner = runner_,
                                  .node = node_name(),
                                  .log = log_,
                                  .settings =
                                      [&generation] {
                                        auto current = generation.get();
                                        return std::shared_ptr<const Settings>(current,
                                                                               &current->settings);
                                      },
                                  .memory_available = system_memory_available,
                                  .now = wall_seconds}),
        api_(kApiThreads, log_) {
    scheduler_.start();
  }

  ~Jobs() override {
    shutdown();
    store_.reset();  // its thread may wake the scheduler until then
  }

  bool post(std::function<void()> work) override { return api_.post(work); }
  std::variant<std::string, JobRefusal> submit(NewJob job) override;
  std::optional<JobView> find(const std::string& user, const std::string& id) override;
  std::vector<JobView> list(const std::string& user) override { return store_->list(user); }
  std::optional<JobResult> result(const std::string& user, const std::string& id) override;
  CancelOutcome cancel(const std::string& user, const std::string& id) override {
    return scheduler_.cancel(user, id);
  }
  std::optional<std::string> unready() override;
  std::string prometheus_text() override;
  void shutdown() override;

 private:
  const CurrentGeneration& generation_;
  const LogSink log_;
  std::unique_ptr<JobStore> store_;
  BatchWorkerRunner runner_;
  JobScheduler scheduler_;
  std::atomic<bool> stopping_{false};  // written by shutdown()
  WorkThreads api_;
};

std::variant<std::string, JobRefusal> Jobs::submit(NewJob job) {
  const auto generation = generation_.get();
  const Settings& settings = generation->settings;
  if (stopping_) return JobRefusal{JobRefusal::kUnavailable, "the gateway is shutting down"};
  const std::int64_t keeps = store_->result_limit();
  if (keeps > 0 && settings.max_response_size > keeps) {
    return JobRefusal{JobRefusal::kUnavailable,
                      "a result may be up to max_response_size (" +
                          std::to_string(settings.max_response_size) +
                          " bytes), more than the job store keeps (batch_result_size, " +
                          std::to_string(keeps) + " bytes)"};
  }
  std::string id;
  try {
    id = new_job_id();
    const auto it = settings.batch_limits.find("scheduled");
    const BatchLimits limit = it == settings.batch_limits.end() ? BatchLimits{} : it->second;
    if (auto refused = store_->insert(id, job, wall_seconds(), limit)) {
      return JobRefusal{JobRefusal::kLimit, *refused + ", the limit (batch_limits.scheduled)"};
    }
  } catch (const std::exception& e) {
    log_(LogLevel::kError,
         "batch job of call " + job.request_id + " not stored: " + failure_text(e));
    return JobRefusal{JobRefusal::kUnavailable,
                      "the job could not be stored: " + std::string(e.what())};
  }
  log_(LogLevel::kInfo, "job " + id + " (" + job.environment + "/" + job.service + ", call " +
                            job.request_id + ") scheduled");
  scheduler_.wake();
  return id;
}

std::optional<JobView> Jobs::find(const std::string& user, const std::string& id) {
  auto record = store_->find(id);
  if (!record || record->owner.user != user) return std::nullopt;
  return std::move(record->view);
}

std::optional<JobResult> Jobs::result(const std::string& user, const std::string& id) {
  auto record = store_->find(id);
  if (!record || record->owner.user != user) return std::nullopt;
  JobResult result;
  result.job = std::move(record->view);
  if (result.job.status) {
    auto body = store_->read_result(id);
    if (body) {
      result.body = std::move(*body);
      result.content_type = std::move(record->content_type);
    } else {
      // Removed from below the gateway: say so rather than answer nothing.
      result.job.status.reset();
      result.job.failure = JobFailure::kResultNotSaved;
      result.job.reason = "the job's result cannot be read from the store";
    }
  }
  return result;
}

std::optional<std::string> Jobs::unready() {
  if (auto problem = store_->health()) return problem;
  return scheduler_.failure();
}

std::string Jobs::prometheus_text() {
  std::map<JobState, std::uint64_t> counts;
  try {
    counts = store_->counts_by_state();
  } catch (const std::exception& e) {
    log_(LogLevel::kError, "batch jobs: cannot count jobs: " + failure_text(e));
  }
  std::string out;
  prometheus_header(out, "vnl_gateway_batch_jobs", "gauge", "Batch jobs in the store by state.");
  for (const JobState state : kJobStates) {
    prometheus_sample(out, "vnl_gateway_batch_jobs",
                      "state=\"" + std::string(state_name(state)) + "\"",
                      static_cast<double>(counts[state]));
  }
  prometheus_header(out, "vnl_gateway_batch_queue_length", "gauge",
                    "Scheduled batch jobs waiting for the scheduler.");
  prometheus_sample(out, "vnl_gateway_batch_queue_length", "",
                    static_cast<double>(counts[JobState::kScheduled]));
  scheduler_.prometheus_text(out);
  return out;
}

void Jobs::shutdown() {
  stopping_ = true;
  api_.stop();  // the requests already taken are answered
  scheduler_.shutdown();
}

}  // namespace

std::unique_ptr<BatchJobs> make_batch_jobs(server::ServerContext& context,
                                           const CurrentGeneration& generation, LogSink log) {
  const std::string directory =
      workers_directory(generation.get()->settings.path_temp) + "/vnl_gateway_jobs";
  return std::make_unique<Jobs>(context, generation, std::move(log),
                                make_job_store(generation.get()->settings, directory));
}

}  // namespace vnl::gateway
