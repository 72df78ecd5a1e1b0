// What every job store shares: the names of failures, job ids,
// and the choice of the store from the settings.
#include "job_store.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "common/error.h"

namespace vnl::gateway {

namespace {

struct FailureName {
  JobFailure failure;
  const char* name;
};
// One row per JobFailure, scanned in order by both lookups below, so a name written by
// failure_name reads back as the same failure.
constexpr FailureName kFailureNames[] = {
    {JobFailure::kNone, ""},
    {JobFailure::kTimedOut, "timed_out"},
    {JobFailure::kWorkerLost, "worker_lost"},
    {JobFailure::kStartFailed, "start_failed"},
    {JobFailure::kResultNotSaved, "result_not_saved"},
    {JobFailure::kGatewayStopped, "gateway_stopped"},
    {JobFailure::kLeaseExpired, "lease_expired"},
};

}  // namespace

const char* failure_name(JobFailure failure) {
  for (const FailureName& row : kFailureNames) {
    if (row.failure == failure) return row.name;
  }
  return "";
}

JobFailure failure_named(std::string_view name) {
  for (const FailureName& row : kFailureNames) {
    if (name == row.name) return row.failure;
  }
  // A name in no row yields kWorkerLost instead of an error, so any stored text still gives a
  // failure.
  return JobFailure::kWorkerLost;
}

std::string new_job_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  // getrandom may fill fewer bytes than asked or be interrupted: the loop resumes at `got`,
  // retries on EINTR and throws OSError on any other error.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("getrandom", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  // Each byte becomes two lowercase hex digits, high nibble first (0xa7 gives "a7"), so every id
  // is 32 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (const unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::unique_ptr<JobStore> make_job_store(const Settings& settings, const std::string& directory) {
  // Without a batch_store this opens SQLite in `directory`; otherwise batch_store is the
  // PostgreSQL URI and batch_result_size its result limit.
  if (settings.batch_store.empty()) return make_sqlite_job_store(directory);
  return make_postgres_job_store(settings.batch_store, settings.batch_result_size);
}

}  // namespace vnl::gateway
