// Batch jobs as the HTTP side sees them: a job is submitted once (its
// record is stored before submit() returns, so its id is never unknown),
// runs later on a batch worker of its own when the scheduler's limits
// allow, and is followed, listed, cancelled and its result read by its
// owner alone. Every member function is safe from any thread. Those that
// use the store wait for it, so the call path calls them from work it
// hands to post(), never from its io_context threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log_sink.h"

namespace vnl::server {
class ServerContext;
}

namespace vnl::gateway {

class CurrentGeneration;

// Who a job belongs to: the session's sub, and its tid claim ("" without).
struct JobOwner {
  std::string user;
  std::string tenant;
};

// Everything a job needs to run, taken from the call that submitted it.
struct NewJob {
  JobOwner owner;
  std::string request_id;  // of the submitting call, for the log
  std::string environment;
  std::string service;
  std::string kind;  // the worker kind whose batch_cmd runs it
  std::string program;
  std::string content_type;  // of a 200 result
  std::string args;          // the submit arguments, compact JSON {"SVC", "SES", "RES"}
  std::string request;       // the request body, byte for byte
  double time_limit = 0;     // worker-timeout in seconds; 0: none
  std::int64_t maxvalue = 100;
};

// Why a job that ended without a reply of its worker did.
enum class JobFailure {
  kNone,            // it has a reply, or has not ended
  kTimedOut,        // past its time limit (the worker's report or the gateway's backstop)
  kWorkerLost,      // the worker died, failed or went silent during the job
  kStartFailed,     // the worker could not be started or never came online
  kResultNotSaved,  // the reply came but could not be stored (disk full, ...)
  kGatewayStopped,  // the gateway ended while the job ran: the job is lost
  kLeaseExpired,    // its node stopped renewing its lease (it died): the job is lost
};

// A job's state. A job is scheduled, then running, then ends in one of the
// other four; a scheduled job may also end cancelled without running.
enum class JobState { kScheduled, kRunning, kDone, kFailed, kCancelled, kLost };

inline constexpr JobState kJobStates[] = {JobState::kScheduled, JobState::kRunning,
                                          JobState::kDone,      JobState::kFailed,
                                          JobState::kCancelled, JobState::kLost};

// The state's name in replies, metrics and the stores: "scheduled",
// "running", "done", "failed", "cancelled", "lost".
const char* state_name(JobState state);
// The state named `name`; nothing for another text.
std::optional<JobState> state_named(std::string_view name);
inline bool has_ended(JobState state) {
  return state != JobState::kScheduled && state != JobState::kRunning;
}

// A job as GET /-/jobs/<id> shows it.
struct JobView {
  std::string id;
  std::string environment;
  std::string service;
  JobState state = JobState::kScheduled;
  std::int64_t progress = 0;
  std::int64_t maxvalue = 0;
  double created = 0;  // seconds since the epoch
  std::optional<double> started;
  std::optional<double> ended;
  std::optional<int> status;  // the worker's reply status
  JobFailure failure = JobFailure::kNone;
  std::string reason;  // why it failed, was cancelled or lost
};

// A job's result once it has ended with a reply.
struct JobResult {
  JobView job;
  std::string content_type;
  std::string body;
};

struct JobRefusal {
  enum Kind { kLimit, kUnavailable } kind = kUnavailable;  // 429, 503
  std::string detail;
};

enum class CancelOutcome {
  kNotFound,    // no such job of this owner
  kDropped,     // it was scheduled and is now cancelled
  kCancelling,  // it runs; CANCEL goes to its worker and it ends cancelled
  kEnded,       // it had ended already
};

class BatchJobs {
 public:
  virtual ~BatchJobs() = default;

  // Runs `work` on the jobs' own threads, in arrival order; the work then
  // answers its request itself. False, with `work` dropped unrun, once the
  // jobs shut down.
  virtual bool post(std::function<void()> work) = 0;

  // Stores the job as scheduled and returns its id, or says why not.
  virtual std::variant<std::string, JobRefusal> submit(NewJob job) = 0;
  // The job `id` of `owner` (another owner's job is not found).
  virtual std::optional<JobView> find(const std::string& user, const std::string& id) = 0;
  // The owner's jobs, newest first.
  virtual std::vector<JobView> list(const std::string& user) = 0;
  // The stored reply of an ended job (empty body and content type when it
  // ended without one); nothing when not found.
  virtual std::optional<JobResult> result(const std::string& user, const std::string& id) = 0;
  virtual CancelOutcome cancel(const std::string& user, const std::string& id) = 0;
  // Why this gateway cannot take jobs now (its store fails); nothing while
  // it can.
  virtual std::optional<std::string> unready() = 0;
  // Prometheus text: jobs by state, durations, the scheduler's queue.
  virtual std::string prometheus_text() = 0;
  // Takes no new job, runs the work already posted, ends running jobs (they
  // become lost; scheduled ones stay for the next start) and returns when
  // every worker is gone.
  virtual void shutdown() = 0;
};

// The jobs of the real batch workers, started through `context` (which
// must outlive them), with their store below path_temp or in the
// PostgreSQL database that batch_store names. Fails with an Error naming
// the cause when the store cannot be opened.
std::unique_ptr<BatchJobs> make_batch_jobs(server::ServerContext& context,
                                           const CurrentGeneration& generation, LogSink log);

}  // namespace vnl::gateway
