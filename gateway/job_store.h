// The batch jobs' durable state: one SQLite database of job records and a
// directory of result files, both below path_temp. Used by the batch jobs
// (batch_jobs.cpp) from the HTTP threads, the scheduler and the job threads;
// every member function is safe from any thread. Failures throw an Error
// "SQLiteError" (the database) or "OSError" (a result file) naming the cause.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jobs.h"

struct sqlite3;

namespace vnl::gateway {

// A stored job: its view, and what it runs with: its owner and content
// type always, the rest only from recover() (args and request are kept only
// while it is scheduled).
struct JobRecord {
  JobView view;
  NewJob job;
};

class JobStore {
 public:
  // Opens (or creates) the store in `directory`, made with mode 0700.
  explicit JobStore(const std::string& directory);
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // A fresh job id: 128 bits of the system's random source, in hex.
  static std::string new_id();

  // Stores a new scheduled job, durable when this returns.
  void insert(const std::string& id, const NewJob& job, double created);
  void mark_running(const std::string& id, double started);
  void set_progress(const std::string& id, std::int64_t progress);
  // The end of a job: its state, the worker's status when it replied, the
  // failure and reason otherwise, and its last progress.
  void finish(const std::string& id, const std::string& state, double ended,
              std::optional<int> status, JobFailure failure, const std::string& reason,
              std::int64_t progress);

  std::optional<JobRecord> find(const std::string& id);
  std::vector<JobView> list(const std::string& user);

  // After a start: jobs that were running become lost; returns the
  // scheduled ones, oldest first, with what they run with.
  std::vector<JobRecord> recover(double now);
  // Removes the records of jobs that ended before `before`, and their
  // result files; returns how many.
  std::size_t purge(double before);
  std::map<std::string, std::uint64_t> counts_by_state();

  // The result file of a job; written whole or not at all.
  std::string result_path(const std::string& id) const;
  void write_result(const std::string& id, const std::string& body);
  std::optional<std::string> read_result(const std::string& id) const;

 private:
  class Statement;
  void exec(const char* sql);

  std::string directory_;
  std::string results_;
  std::mutex mutex_;  // serialises every use of db_
  sqlite3* db_ = nullptr;
};

}  // namespace vnl::gateway
