// The scheduler of the batch jobs (job_scheduler.h).
//
// Design. The store is the one authority on every job, and may be shared
// with other gateways (nodes): nothing here assumes this node is alone.
// Scheduled jobs wait in the store, not in memory; in memory there are only
// the jobs this node runs. A claimed job is running in the store, under a
// lease of batch_lease seconds, before its runner starts it: after a crash
// it is lost, never started twice. Each pass claims, oldest first, every
// job that the running limits of its user, its tenant and the server allow
// (the store counts them over all nodes), while MemAvailable is at least
// batch_spawn_min_men. The leases of this node's jobs are renewed every
// third of batch_lease, and at every pass while jobs run here, so that a
// cancel asked on another node arrives soon; the jobs of nodes that
// stopped renewing are marked lost.
//
// A job's end is stored when its runner reports it, with its result, as
// one change: the result is readable at once, and the job stops counting
// against the limits while its worker takes its time to exit. An end the
// store does not take (it fails, or the disk is full) is kept and stored
// again at each pass; a result the store cannot keep fails the job. A
// store that fails is tried again with a growing pause, and failure() says
// why meanwhile. Ended jobs are removed batch_trashold seconds after their
// end.
#include "job_scheduler.h"

#include <algorithm>

#include "common/error.h"
#include "gateway_worker.h"

namespace vnl::gateway {

namespace {

// Upper bounds of the job duration buckets, seconds.
constexpr double kDurationBounds[] = {0.1, 0.5, 1, 5, 10, 30, 60, 300, 900, 3600, 14400, 86400};

BatchLimits limits_of(const Settings& settings, const char* category) {
  const auto it = settings.batch_limits.find(category);
  return it == settings.batch_limits.end() ? BatchLimits{} : it->second;
}

// Seconds between passes while nothing wakes the scheduler.
double pass_interval(const Settings& settings) {
  return std::min(static_cast<double>(std::max<std::int64_t>(1, settings.batch_latency)),
                  settings.batch_lease / 3);
}

}  // namespace

JobEnding job_failed(JobFailure failure, std::string reason, JobState state) {
  JobEnding e;
  e.state = state;
  e.failure = failure;
  e.reason = std::move(reason);
  return e;
}

std::optional<std::int64_t> system_memory_available() {
  const auto kib = proc_kib("/proc/meminfo", "MemAvailable");
  if (!kib) return std::nullopt;
  return static_cast<std::int64_t>(*kib) * 1024;
}

JobScheduler::JobScheduler(SchedulerParts parts)
    : parts_(std::move(parts)), log_(parts_.log), durations_{kDurationBounds} {
  const std::size_t lost = parts_.store.recover(parts_.now());
  log_(lost > 0 ? LogLevel::kWarning : LogLevel::kInfo,
       "batch jobs: store " + parts_.store.describe() + ", node " + parts_.node +
           (lost > 0
                ? "; " + std::to_string(lost) + " job(s) that ran when the gateway ended are lost"
                : ""));
}

JobScheduler::~JobScheduler() { shutdown(); }

void JobScheduler::start() {
  parts_.store.on_news([this] { wake(); });
  thread_ = std::thread([this] { loop(); });
}

void JobScheduler::wake() {
  const std::lock_guard lock(mutex_);
  news_ = true;
  wake_.notify_all();
}

CancelOutcome JobScheduler::cancel(const std::string& user, const std::string& id) {
  const CancelOutcome outcome = parts_.store.cancel(user, id, parts_.now());
  if (outcome == CancelOutcome::kDropped) {
    log_(LogLevel::kInfo, "job " + id + " cancelled while scheduled");
  }
  if (outcome != CancelOutcome::kCancelling) return outcome;
  std::shared_ptr<RunningJob> run;
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = running_.find(id); it != running_.end()) {
      it->second.cancelled = true;
      run = it->second.run;
    } else if (ending_.contains(id)) {
      return CancelOutcome::kEnded;  // its end was stored meanwhile
    } else {
      // Another node runs it and learns of the cancel from the store; a
      // job claimed here meanwhile learns of it at the next pass.
      news_ = true;
      wake_.notify_all();
    }
  }
  if (run) run->interrupt(JobInterrupt::kCancel);
  return outcome;
}

std::optional<std::string> JobScheduler::failure() const {
  const std::lock_guard lock(mutex_);
  return failure_;
}

void JobScheduler::prometheus_text(std::string& out) const {
  const std::lock_guard lock(mutex_);
  prometheus_header(out, "vnl_gateway_batch_running", "gauge",
                    "Batch jobs running now on this gateway.");
  prometheus_sample(out, "vnl_gateway_batch_running", "", static_cast<double>(running_.size()));
  durations_.render(out, "vnl_gateway_batch_job_duration_seconds",
                    "Run time of the batch jobs ended since the start.");
}

void JobScheduler::loop() {
  int failures = 0;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    news_ = false;
    lock.unlock();
    const auto settings = parts_.settings();
    const bool ok = pass(*settings);
    lock.lock();
    if (stopping_) break;
    failures = ok ? 0 : std::min(failures + 1, 8);
    // A failing store is tried again soon, then less and less often.
    double wait = pass_interval(*settings);
    if (failures > 0) wait = std::min(wait, 0.25 * (1 << (failures - 1)));
    if (!news_ && finished_.empty()) {
      wake_.wait_for(lock, std::chrono::duration<double>(wait));
    }
  }
}

bool JobScheduler::pass() { return pass(*parts_.settings()); }

bool JobScheduler::pass(const Settings& settings) {
  {
    std::vector<std::shared_ptr<RunningJob>> done;
    {
      const std::lock_guard lock(mutex_);
      done.swap(finished_);
    }
    // Each waits here for the last moments of its job's thread.
  }
  try {
    const double now = parts_.now();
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
    const bool due = now - renewed_ >= settings.batch_lease / 3;
    bool running_here = false;
    {
      const std::lock_guard lock(mutex_);
      running_here = !running_.empty();
    }
    if (due || running_here) {
      interrupt_cancelled(parts_.store.renew(parts_.node, now + settings.batch_lease));
    }
    if (reached_since_ < 0) reached_since_ = now;
    // When the store was out of reach, no node could renew: a lease that ran
    // out meanwhile says nothing until every node that lives has had a whole
    // lease to renew it again.
    if (due && now - reached_since_ >= settings.batch_lease) {
      for (const std::string& id : parts_.store.expire(now)) {
        log_(LogLevel::kWarning, "job " + id + " is lost: its gateway stopped renewing its lease");
      }
    }
    if (due) renewed_ = now;
    if (now - purged_ >= static_cast<double>(std::max<std::int64_t>(1, settings.batch_latency))) {
      const std::size_t removed =
          parts_.store.purge(now - static_cast<double>(settings.batch_trashold));
      if (removed > 0) {
        log_(LogLevel::kInfo, "batch jobs: " + std::to_string(removed) +
                                  " ended job(s) and their results removed (batch_trashold)");
      }
      purged_ = now;
    }
    start_jobs(settings);
    const std::lock_guard lock(mutex_);
    if (failure_) {
      log_(LogLevel::kInfo, "batch jobs: the job store works again");
      failure_.reset();
    }
    return true;
  } catch (const std::exception& e) {
    const std::string text = failure_text(e);
    reached_since_ = -1;
    const std::lock_guard lock(mutex_);
    if (failure_ != text) {
      log_(LogLevel::kError, "batch jobs: the job store fails (tried again): " + text);
    }
    failure_ = text;
    return false;
  }
}

void JobScheduler::interrupt_cancelled(const std::vector<std::string>& ids) {
  std::vector<std::shared_ptr<RunningJob>> runs;
  {
    const std::lock_guard lock(mutex_);
    for (const std::string& id : ids) {
      if (const auto it = running_.find(id); it != running_.end() && !it->second.cancelled) {
        it->second.cancelled = true;
        runs.push_back(it->second.run);
      }
    }
  }
  for (const auto& run : runs) run->interrupt(JobInterrupt::kCancel);
}

void JobScheduler::start_jobs(const Settings& settings) {
  const BatchLimits limit = limits_of(settings, "running");
  for (;;) {
    if (settings.batch_spawn_min_men > 0) {
      const auto available = parts_.memory_available();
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
    const double now = parts_.now();
    auto claimed = parts_.store.claim(parts_.node, limit, now, now + settings.batch_lease);
    if (!claimed) return;
    launch(std::move(*claimed), now);
  }
}

void JobScheduler::launch(ClaimedJob claimed, double now) {
  const std::string id = claimed.id;
  std::optional<JobEnding> not_run;
  {
    // Under the mutex, so that a stop either sees the job or is seen here;
    // the runner reports nothing from within start().
    const std::lock_guard lock(mutex_);
    if (stopping_) {
      not_run = job_failed(JobFailure::kGatewayStopped, "the gateway stopped while the job ran",
                           JobState::kLost);
    } else {
      Entry& entry = running_[id];
      entry.started = now;
      try {
        entry.run = parts_.runner.start(id, std::move(claimed.job), *this);
      } catch (const std::exception& e) {
        running_.erase(id);
        not_run =
            job_failed(JobFailure::kStartFailed, "cannot start the batch job: " + failure_text(e));
      }
    }
  }
  if (not_run) {
    log_(LogLevel::kWarning,
         "job " + id + " " + state_name(not_run->state) + ": " + not_run->reason);
    record_or_keep(Unrecorded{id, std::move(*not_run), now});
  }
}

void JobScheduler::progress(const std::string& id, std::int64_t value) {
  try {
    parts_.store.set_progress(id, value);
  } catch (const std::exception& e) {
    log_(LogLevel::kError, "job " + id + ": progress not stored: " + failure_text(e));
  }
}

void JobScheduler::ended(const std::string& id, JobEnding ending) {
  const double now = parts_.now();
  double started = now;
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = running_.find(id); it != running_.end()) started = it->second.started;
  }
  const double duration = std::max(0.0, now - started);
  Unrecorded end{id, std::move(ending), now};
  bool stored = false;
  try {
    stored = record(end);
  } catch (const std::exception& e) {
    log_(LogLevel::kError, "job " + id + ": the result cannot be stored: " + failure_text(e));
    const std::int64_t progress = end.ending.progress;
    end.ending = job_failed(JobFailure::kResultNotSaved,
                            "the result cannot be stored: " + std::string(e.what()));
    end.ending.progress = progress;
    stored = record(end);
  }
  const JobEnding& e = end.ending;
  log_(e.state == JobState::kDone ? LogLevel::kInfo : LogLevel::kWarning,
       "job " + id + " " + state_name(e.state) + " after " + seconds_text(duration) +
           (e.status ? ", status " + std::to_string(*e.status) : "") +
           (e.reason.empty() ? "" : ": " + e.reason));
  const std::lock_guard lock(mutex_);
  durations_.observe(duration);
  if (!stored) unrecorded_.push_back(std::move(end));
  if (const auto it = running_.find(id); it != running_.end()) {
    ending_.insert(std::move(*it));
    running_.erase(it);
  }
  news_ = true;
  wake_.notify_all();
}

void JobScheduler::gone(const std::string& id) {
  bool reported = true;
  {
    const std::lock_guard lock(mutex_);
    reported = !running_.contains(id);
  }
  if (!reported) {
    ended(id, job_failed(JobFailure::kWorkerLost, "the job ended without an end of its own"));
  }
  const std::lock_guard lock(mutex_);
  if (const auto it = ending_.find(id); it != ending_.end()) {
    finished_.push_back(std::move(it->second.run));
    ending_.erase(it);
  }
  news_ = true;
  wake_.notify_all();
}

bool JobScheduler::record(const Unrecorded& end) {
  const JobEnding& e = end.ending;
  try {
    JobEnd stored;
    stored.state = e.state;
    stored.ended = end.ended;
    stored.status = e.status;
    stored.failure = e.failure;
    stored.reason = e.reason;
    stored.progress = e.progress;
    if (!parts_.store.finish(end.id, parts_.node, stored, e.status ? &e.body : nullptr)) {
      log_(LogLevel::kWarning, "job " + end.id + " ended (" + state_name(e.state) +
                                   ") after its lease ran out: it stays lost");
    }
    return true;
  } catch (const Error& error) {
    if (error.kind() == error_kind::kOs && e.status) throw;  // the result's own failure
    log_(LogLevel::kError, "job " + end.id + ": its end (" + state_name(e.state) +
                               ") cannot be recorded yet: " + failure_text(error));
    return false;
  } catch (const std::exception& error) {
    log_(LogLevel::kError, "job " + end.id + ": its end (" + state_name(e.state) +
                               ") cannot be recorded yet: " + failure_text(error));
    return false;
  }
}

void JobScheduler::record_or_keep(Unrecorded end) {
  bool stored = false;
  try {
    stored = record(end);
  } catch (const std::exception&) {
    stored = false;  // an end without a result: record() throws nothing of it
  }
  if (stored) return;
  const std::lock_guard lock(mutex_);
  unrecorded_.push_back(std::move(end));
}

void JobScheduler::shutdown() {
  std::call_once(shut_down_, [this] {
    std::vector<std::shared_ptr<RunningJob>> runs;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const auto& [id, entry] : running_) runs.push_back(entry.run);
      wake_.notify_all();
    }
    for (const auto& run : runs) run->interrupt(JobInterrupt::kStop);
    runs.clear();
    if (thread_.joinable()) thread_.join();
    std::unique_lock lock(mutex_);
    for (;;) {
      std::vector<std::shared_ptr<RunningJob>> done;
      done.swap(finished_);
      if (done.empty() && running_.empty() && ending_.empty()) break;
      lock.unlock();
      done.clear();
      lock.lock();
      if (finished_.empty() && !(running_.empty() && ending_.empty())) wake_.wait(lock);
    }
    std::vector<Unrecorded> ends;
    ends.swap(unrecorded_);
    lock.unlock();
    std::erase_if(ends, [this](const Unrecorded& end) {
      try {
        return record(end);
      } catch (const std::exception&) {
        return false;
      }
    });
    if (!ends.empty()) {
      log_(LogLevel::kError, std::to_string(ends.size()) +
                                 " job end(s) not recorded: those jobs show as lost after a "
                                 "restart");
    }
  });
}

}  // namespace vnl::gateway
