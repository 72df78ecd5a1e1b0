// The names of the job states, one table for replies, metrics and stores.
#include "jobs.h"

namespace vnl::gateway {

namespace {

struct StateName {
  JobState state;
  const char* name;
};
constexpr StateName kStateNames[] = {
    {JobState::kScheduled, "scheduled"}, {JobState::kRunning, "running"},
    {JobState::kDone, "done"},           {JobState::kFailed, "failed"},
    {JobState::kCancelled, "cancelled"}, {JobState::kLost, "lost"},
};

}  // namespace

const char* state_name(JobState state) {
  for (const StateName& row : kStateNames) {
    if (row.state == state) return row.name;
  }
  return "";
}

std::optional<JobState> state_named(std::string_view name) {
  for (const StateName& row : kStateNames) {
    if (name == row.name) return row.state;
  }
  return std::nullopt;
}

}  // namespace vnl::gateway
