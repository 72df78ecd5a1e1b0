// The batch jobs' durable state behind one interface, so that the
// scheduler (job_scheduler.h) neither knows nor cares which engine holds it:
// the embedded SQLite store (one gateway, files below path_temp) or the
// shared PostgreSQL store (every gateway of one database sees every job).
//
// The store is the one authority on a job's state. A store may be shared by
// several nodes, so a node never assumes that what it did last is still
// true: it claims a job in the store (the store counts the running limits
// over every node), holds it under a lease that it renews, and its end is
// stored only while the job is still its own (a job whose lease ran out was
// marked lost by some node and stays lost).
//
// Every member function is safe from any thread and fails with an Error
// naming the cause ("SQLiteError", "PostgreSQLError", "OSError"); a store
// that cannot reach its database says so from health() as well.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs.h"
#include "settings.h"

namespace vnl::gateway {

// A stored job: its view, and its owner and content type.
struct JobRecord {
  JobView view;
  JobOwner owner;
  std::string content_type;
};

// A job that this node has claimed: it is running in the store, and `job`
// is what it runs with.
struct ClaimedJob {
  std::string id;
  NewJob job;
};

// How a job ended, as its record keeps it.
struct JobEnd {
  JobState state = JobState::kFailed;
  double ended = 0;           // seconds since the epoch
  std::optional<int> status;  // the worker's reply status, when it replied
  JobFailure failure = JobFailure::kNone;
  std::string reason;
  std::int64_t progress = 0;
};

class JobStore {
 public:
  virtual ~JobStore() = default;

  // "SQLite '<file>'" or "PostgreSQL": for the log.
  virtual std::string describe() const = 0;
  // The largest result the store keeps, in bytes (0: no limit of its own).
  virtual std::int64_t result_limit() const = 0;

  // At a node's start: the jobs that this store knows ran on a node that is
  // gone become lost; returns how many.
  virtual std::size_t recover(double now) = 0;

  // Stores a new scheduled job, durable when this returns, unless the
  // scheduled jobs of its user, its tenant (only with a tenant) or the
  // whole store have reached `limit` (0: none); then stores nothing and
  // says which limit, as "the user has N scheduled job(s)".
  virtual std::optional<std::string> insert(const std::string& id, const NewJob& job,
                                            double created, const BatchLimits& limit) = 0;

  // Claims the oldest scheduled job whose user, tenant and store are under
  // the running `limit`, counted over every node: it becomes running on
  // `node` with a lease until `lease_until`. Nothing when no job is eligible.
  virtual std::optional<ClaimedJob> claim(const std::string& node, const BatchLimits& limit,
                                          double now, double lease_until) = 0;
  virtual void set_progress(const std::string& id, std::int64_t progress) = 0;
  // Stores the end of a job that runs on `node`, with its reply's body when
  // it has one, as one change. False, storing nothing, when the job is no
  // longer running on `node` (its lease ran out: it is lost).
  virtual bool finish(const std::string& id, const std::string& node, const JobEnd& end,
                      const std::string* body) = 0;

  // A cancel by `user`: a scheduled job ends cancelled at once; a running
  // one is marked for cancelling and the node that runs it is told.
  virtual CancelOutcome cancel(const std::string& user, const std::string& id, double now) = 0;
  // Renews the lease of every job running on `node`; returns those of them
  // whose cancel was asked for.
  virtual std::vector<std::string> renew(const std::string& node, double lease_until) = 0;
  // Marks lost the running jobs whose lease ended before `now` (their node
  // is gone); returns their ids.
  virtual std::vector<std::string> expire(double now) = 0;

  virtual std::optional<JobRecord> find(const std::string& id) = 0;
  // The user's jobs, newest first.
  virtual std::vector<JobView> list(const std::string& user) = 0;
  // The stored reply body of an ended job that has one.
  virtual std::optional<std::string> read_result(const std::string& id) = 0;
  // Removes the jobs that ended before `before`, with their results, and
  // returns how many; nothing while another node purges.
  virtual std::size_t purge(double before) = 0;
  virtual std::map<JobState, std::uint64_t> counts_by_state() = 0;

  // Why the store cannot be used now; nothing while it can.
  virtual std::optional<std::string> health() = 0;
  // `wake` is called (from a thread of the store) when another node
  // submitted a job or asked for a cancel; a store without other nodes
  // never calls it. Set once, before the first claim.
  virtual void on_news(std::function<void()> wake) = 0;
};

// The stores' name of a failure, and back (an unknown name: kWorkerLost).
const char* failure_name(JobFailure failure);
JobFailure failure_named(std::string_view name);

// A fresh job id: 128 bits of the system's random source, in hex.
std::string new_job_id();

// The store that `settings` names: PostgreSQL for a batch_store URI,
// otherwise SQLite in `directory`. Fails with an Error naming the cause.
std::unique_ptr<JobStore> make_job_store(const Settings& settings, const std::string& directory);

std::unique_ptr<JobStore> make_sqlite_job_store(const std::string& directory);
std::unique_ptr<JobStore> make_postgres_job_store(const std::string& uri,
                                                  std::int64_t result_limit);

}  // namespace vnl::gateway
