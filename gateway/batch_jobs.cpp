// The batch jobs behind the BatchJobs interface (jobs.h).
//
// Design. The store (job_store.h) is the one authority on every job,
// and may be shared with other gateways (nodes): nothing here assumes this
// node is alone. Scheduled jobs wait in the store, not in memory; in memory
// there are only the jobs this node runs, guarded by one mutex. Submits
// store the job and wake the scheduler; cancels go to the store, which ends
// a scheduled job at once and marks a running one, and a job running here
// is interrupted at once.
//
// Threads. One scheduler thread starts jobs: it wakes when a job is
// submitted, ends or is cancelled (here, or on another node as the store
// tells), and at least every batch_latency seconds (so a job held back by
// low memory starts soon after memory frees up), and claims from the store,
// oldest first, every job that the running limits of its user, its tenant
// and the server allow (the store counts them over all nodes), while
// MemAvailable is at least batch_spawn_min_men. A claimed job is running in
// the store, under a lease of batch_lease seconds, before its worker
// starts: after a crash it is lost, never started twice. The scheduler
// renews the leases of this node's jobs every third of batch_lease, learns
// then of cancels asked on other nodes, and marks lost the jobs of nodes
// that stopped renewing. A store that fails is tried again with a growing
// pause, and /-/ready says why (unready()); ends that could not be stored
// are kept and stored again at each pass. Each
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
// The result and the end are stored as one change, before the worker is
// told to end: the result is readable at once, and the
// job stops counting against the running limits then, while its worker
// takes its time to exit (its thread joins it). Records and results are
// removed batch_trashold seconds after the end, by the scheduler.
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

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

// How a job thread's job ended.
struct Ending {
  JobState state = JobState::kFailed;
  std::optional<int> status;  // set when the worker replied
  JobFailure failure = JobFailure::kNone;
  std::string reason;
  std::string body;  // the reply's body
};

Ending failed(JobFailure failure, std::string reason, JobState state = JobState::kFailed) {
  Ending e;
  e.state = state;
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
  Jobs(const CurrentGeneration& generation, LogSink log, std::unique_ptr<JobStore> store)
      : generation_(generation), log_(std::move(log)), store_(std::move(store)),
        node_(node_name()) {
    const std::size_t lost = store_->recover(wall_seconds());
    log_(lost > 0 ? LogLevel::kWarning : LogLevel::kInfo,
         "batch jobs: store " + store_->describe() + ", node " + node_ +
             (lost > 0 ? "; " + std::to_string(lost) +
                             " job(s) that ran when the gateway ended are lost"
                       : ""));
    store_->on_news([this] {
      const std::lock_guard lock(mutex_);
      news_ = true;
      wake_.notify_all();
    });
    scheduler_ = std::thread([this] { schedule_loop(); });
  }

  ~Jobs() override {
    shutdown();
    store_.reset();  // its thread may wake this object until then
  }

  std::variant<std::string, JobRefusal> submit(NewJob job) override;
  std::optional<JobView> find(const std::string& user, const std::string& id) override;
  std::vector<JobView> list(const std::string& user) override;
  std::optional<JobResult> result(const std::string& user, const std::string& id) override;
  CancelOutcome cancel(const std::string& user, const std::string& id) override;
  std::optional<std::string> unready() override;
  std::string prometheus_text() override;
  void shutdown() override;

 private:
  // This gateway's name in the store: host, pid and a random part, so a
  // restarted gateway is a new node.
  static std::string node_name();
  void schedule_loop();
  // One pass of the scheduler: leases, cancels, ends to store again, purge,
  // and starting jobs. False when the store failed. mutex_ not held.
  bool pass(const Settings& settings);
  // Claims and starts jobs while the node has memory for them.
  void start_jobs(const Settings& settings);
  void run(const std::shared_ptr<Running>& r, NewJob job);
  Ending execute(Running& r, const NewJob& job, std::int64_t& progress);
  // Stores the end with its result (a result the store cannot take fails
  // the job) and stops counting the job as running.
  void record_end(Running& r, Ending& ending, std::int64_t progress);
  // Stores one end; false (logged) when the store fails.
  bool record(const Unrecorded& end);
  void purge(const Settings& settings);

  const CurrentGeneration& generation_;
  LogSink log_;
  std::unique_ptr<JobStore> store_;
  const std::string node_;
  server::ServerContext context_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<Running>> running_;
  std::map<std::string, std::shared_ptr<Running>> ending_;  // ended; their workers end
  std::vector<std::shared_ptr<Running>> finished_;          // threads to join
  std::vector<Unrecorded> unrecorded_;                      // ends the store refused
  bool stopping_ = false;
  bool news_ = false;        // a submit or cancel since the last pass
  bool memory_low_ = false;  // logged once per low spell
  std::optional<std::string> store_failure_;  // the last pass's failure of the store
  Histogram durations_{kDurationBounds};

  // The scheduler thread's own.
  double renewed_ = 0;  // wall time of the last lease renewal
  double purged_ = 0;   // wall time of the last purge

  std::thread scheduler_;
  std::once_flag shut_down_;
};

std::string Jobs::node_name() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return std::string(host.data()) + ":" + std::to_string(::getpid()) + ":" +
         new_job_id().substr(0, 8);
}

std::variant<std::string, JobRefusal> Jobs::submit(NewJob job) {
  const auto generation = generation_.get();
  const Settings& settings = generation->settings;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return JobRefusal{JobRefusal::kUnavailable, "the gateway is shutting down"};
  }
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
    if (auto limit = store_->insert(id, job, wall_seconds(), limits_of(settings, "scheduled"))) {
      return JobRefusal{JobRefusal::kLimit, *limit + ", the limit (batch_limits.scheduled)"};
    }
  } catch (const std::exception& e) {
    log_(LogLevel::kError,
         "batch job of call " + job.request_id + " not stored: " + failure_text(e));
    return JobRefusal{JobRefusal::kUnavailable,
                      "the job could not be stored: " + std::string(e.what())};
  }
  log_(LogLevel::kInfo, "job " + id + " (" + job.environment + "/" + job.service + ", call " +
                            job.request_id + ") scheduled");
  const std::lock_guard lock(mutex_);
  news_ = true;
  wake_.notify_all();
  return id;
}

std::optional<JobView> Jobs::find(const std::string& user, const std::string& id) {
  auto record = store_->find(id);
  if (!record || record->owner.user != user) return std::nullopt;
  return std::move(record->view);
}

std::vector<JobView> Jobs::list(const std::string& user) { return store_->list(user); }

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

CancelOutcome Jobs::cancel(const std::string& user, const std::string& id) {
  const CancelOutcome outcome = store_->cancel(user, id, wall_seconds());
  if (outcome == CancelOutcome::kDropped) {
    log_(LogLevel::kInfo, "job " + id + " cancelled while scheduled");
  }
  if (outcome != CancelOutcome::kCancelling) return outcome;
  const std::lock_guard lock(mutex_);
  if (const auto it = running_.find(id); it != running_.end()) {
    if (it->second->recorded) return CancelOutcome::kEnded;
    it->second->cancel = true;
    it->second->interrupt();
  } else {
    // Another node runs it: it learns of the cancel from the store.
    news_ = true;
  }
  return outcome;
}

std::optional<std::string> Jobs::unready() {
  if (auto problem = store_->health()) return problem;
  const std::lock_guard lock(mutex_);
  return store_failure_;
}

void Jobs::schedule_loop() {
  int failures = 0;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    news_ = false;
    std::vector<std::shared_ptr<Running>> done;
    done.swap(finished_);
    const auto generation = generation_.get();
    const Settings& settings = generation->settings;
    lock.unlock();
    for (const auto& r : done) r->thread.join();
    const bool ok = pass(settings);
    lock.lock();
    if (stopping_) break;
    failures = ok ? 0 : std::min(failures + 1, 8);
    // A failing store is tried again soon, then less and less often.
    double wait = std::min(static_cast<double>(std::max<std::int64_t>(1, settings.batch_latency)),
                           settings.batch_lease / 3);
    if (failures > 0) wait = std::min(wait, 0.25 * (1 << (failures - 1)));
    if (!news_ && finished_.empty()) {
      wake_.wait_for(lock, std::chrono::duration<double>(wait));
    }
  }
}

bool Jobs::pass(const Settings& settings) {
  try {
    const double now = wall_seconds();
    std::vector<Unrecorded> ends;
    {
      const std::lock_guard lock(mutex_);
      ends.swap(unrecorded_);
    }
    std::erase_if(ends, [this](const Unrecorded& end) { return record(end); });
    if (!ends.empty()) {
      const std::lock_guard lock(mutex_);
      unrecorded_.insert(unrecorded_.end(), std::make_move_iterator(ends.begin()),
                         std::make_move_iterator(ends.end()));
      throw Error("StoreError", "ends of jobs wait to be stored");
    }
    // Leases are renewed every third of batch_lease, and whenever the node
    // runs jobs and something happened: a cancel asked on another node
    // reaches this one without waiting for the next renewal.
    const bool due = now - renewed_ >= settings.batch_lease / 3;
    bool running_here = false;
    {
      const std::lock_guard lock(mutex_);
      running_here = !running_.empty();
    }
    if (due || running_here) {
      for (const std::string& id : store_->renew(node_, now + settings.batch_lease)) {
        const std::lock_guard lock(mutex_);
        if (const auto it = running_.find(id); it != running_.end() && !it->second->cancel) {
          it->second->cancel = true;
          it->second->interrupt();
        }
      }
    }
    if (due) {
      for (const std::string& id : store_->expire(now)) {
        log_(LogLevel::kWarning, "job " + id + " is lost: its gateway stopped renewing its lease");
      }
      renewed_ = now;
    }
    if (now - purged_ >= static_cast<double>(std::max<std::int64_t>(1, settings.batch_latency))) {
      purge(settings);
      purged_ = now;
    }
    start_jobs(settings);
    const std::lock_guard lock(mutex_);
    if (store_failure_) {
      log_(LogLevel::kInfo, "batch jobs: the job store works again");
      store_failure_.reset();
    }
    return true;
  } catch (const std::exception& e) {
    const std::string text = failure_text(e);
    const std::lock_guard lock(mutex_);
    if (store_failure_ != text) {
      log_(LogLevel::kError, "batch jobs: the job store fails (tried again): " + text);
    }
    store_failure_ = text;
    return false;
  }
}

void Jobs::purge(const Settings& settings) {
  const std::size_t removed =
      store_->purge(wall_seconds() - static_cast<double>(settings.batch_trashold));
  if (removed > 0) {
    log_(LogLevel::kInfo, "batch jobs: " + std::to_string(removed) +
                              " ended job(s) and their results removed (batch_trashold)");
  }
}

void Jobs::start_jobs(const Settings& settings) {
  const BatchLimits limit = limits_of(settings, "running");
  for (;;) {
    if (settings.batch_spawn_min_men > 0) {
      const auto available = memory_available();
      if (available && *available < settings.batch_spawn_min_men) {
        if (!memory_low_) {
          log_(LogLevel::kWarning, "batch jobs wait: MemAvailable is " +
                                       std::to_string(*available) +
                                       " bytes, below batch_spawn_min_men (" +
                                       std::to_string(settings.batch_spawn_min_men) + ")");
        }
        memory_low_ = true;
        return;
      }
    }
    memory_low_ = false;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // Claimed before its worker starts: after a crash it is lost, never
    // started twice. Not under mutex_: a store that does not answer must
    // not hold up the HTTP threads.
    const double now = wall_seconds();
    auto claimed = store_->claim(node_, limit, now, now + settings.batch_lease);
    if (!claimed) return;
    auto r = std::make_shared<Running>();
    r->id = claimed->id;
    r->owner = claimed->job.owner;
    const std::lock_guard lock(mutex_);
    r->stop = stopping_;  // a stop meanwhile ends it at once, lost
    running_[r->id] = r;
    r->thread = std::thread(
        [this, r, job = std::move(claimed->job)]() mutable { run(r, std::move(job)); });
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
    JobEnd e;
    e.state = end.ending.state;
    e.ended = end.ended;
    e.status = end.ending.status;
    e.failure = end.ending.failure;
    e.reason = end.ending.reason;
    e.progress = end.progress;
    if (!store_->finish(end.id, node_, e, end.ending.status ? &end.ending.body : nullptr)) {
      log_(LogLevel::kWarning, "job " + end.id + " ended (" + state_name(end.ending.state) +
                                   ") after its lease ran out: it stays lost");
    }
    return true;
  } catch (const Error& e) {
    if (e.kind() == error_kind::kOs && end.ending.status) throw;  // the result's own failure
    log_(LogLevel::kError, "job " + end.id + ": its end (" + state_name(end.ending.state) +
                               ") cannot be recorded yet: " + failure_text(e));
    return false;
  } catch (const std::exception& e) {
    log_(LogLevel::kError, "job " + end.id + ": its end (" + state_name(end.ending.state) +
                               ") cannot be recorded yet: " + failure_text(e));
    return false;
  }
}

void Jobs::record_end(Running& r, Ending& ending, std::int64_t progress) {
  const double duration = seconds_since(r.began);
  Unrecorded end{r.id, ending, progress, wall_seconds()};
  bool stored = false;
  try {
    stored = record(end);
  } catch (const std::exception& e) {
    log_(LogLevel::kError, "job " + r.id + ": the result cannot be stored: " + failure_text(e));
    ending = failed(JobFailure::kResultNotSaved,
                    "the result cannot be stored: " + std::string(e.what()));
    end.ending = ending;
    stored = record(end);
  }
  ending.body.clear();
  const std::lock_guard lock(mutex_);
  if (!stored) unrecorded_.push_back(std::move(end));
  r.recorded = true;
  // The job no longer counts on this node, though its worker may still be
  // ending (a batch worker takes a few hundred milliseconds).
  if (const auto it = running_.find(r.id); it != running_.end()) {
    ending_.insert(*it);
    running_.erase(it);
  }
  wake_.notify_all();
  log_(ending.state == JobState::kDone ? LogLevel::kInfo : LogLevel::kWarning,
       "job " + r.id + " " + state_name(ending.state) + " after " + seconds_text(duration) +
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
      return failed(JobFailure::kGatewayStopped, "the gateway stopped while the job ran", JobState::kLost);
    }
    if (r.cancel) {
      worker->end(how, "cancelled by its owner");
      return failed(JobFailure::kNone, "cancelled by its owner while running",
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
      store_->set_progress(r.id, progress);
      written = progress;
    } catch (const std::exception& e) {
      log_(LogLevel::kError, "job " + r.id + ": progress not stored: " + failure_text(e));
    }
  };
  log_(LogLevel::kInfo, "job " + r.id + " runs on " + worker->name() + ", ONLINE after " +
                            seconds_text(online_after));
  WorkerJob work;
  work.label = "job " + r.id;
  work.tag = "job " + r.id;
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
    e.state = ok ? JobState::kDone : JobState::kFailed;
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
  const std::lock_guard lock(mutex_);
  prometheus_header(out, "vnl_gateway_batch_queue_length", "gauge",
                    "Scheduled batch jobs waiting for the scheduler.");
  prometheus_sample(out, "vnl_gateway_batch_queue_length", "",
                    static_cast<double>(counts[JobState::kScheduled]));
  prometheus_header(out, "vnl_gateway_batch_running", "gauge",
                    "Batch jobs running now on this gateway.");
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
    std::erase_if(unrecorded_, [this](const Unrecorded& end) {
      try {
        return record(end);
      } catch (const std::exception&) {
        return false;
      }
    });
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
  return std::make_unique<Jobs>(generation, std::move(log),
                                make_job_store(generation.get()->settings, directory));
}

}  // namespace vnl::gateway
