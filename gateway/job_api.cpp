// The batch-job part of the call path: a call of a batch service becomes a
// stored job (202 with its Location), and the paths below /-/jobs list,
// follow, cancel and read the caller's jobs. A job belongs to the session's
// sub (the devel session's, or "-" when it has none); a job of another
// owner is answered 404 like one that does not exist, so ids cannot be
// probed. Runs on the HTTP threads; each answer takes at most one short
// store transaction.
#include <chrono>

#include "calls.h"
#include "common/error.h"

namespace vnl::gateway {

namespace {

constexpr std::string_view kJobsPrefix = "jobs/";
constexpr std::string_view kNotServed = "batch jobs are not served by this gateway";

// The owner of the session's jobs; nothing for a session that may own none.
std::optional<JobOwner> owner_of(const Session& session) {
  if (session.owner.empty()) return std::nullopt;
  JobOwner owner;
  owner.user = session.owner;
  owner.tenant = session.tenant;
  return owner;
}

// Job ids are 32 lower-case hex digits; anything else names no job.
bool is_job_id(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Json time_json(const std::optional<double>& seconds) {
  if (!seconds) return Json();
  const auto point = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(*seconds)));
  return utc_timestamp(point);
}

Json view_json(const JobView& job) {
  Json j = Json::object();
  j["id"] = job.id;
  j["environment"] = job.environment;
  j["service"] = job.service;
  j["state"] = state_name(job.state);
  j["progress"] = job.progress;
  j["maxvalue"] = job.maxvalue;
  j["created"] = time_json(job.created);
  j["started"] = time_json(job.started);
  j["ended"] = time_json(job.ended);
  j["status"] = job.status ? Json(*job.status) : Json();
  if (!job.reason.empty()) j["reason"] = job.reason;
  return j;
}

}  // namespace

void CallHandler::submit_job(Exchange& x, const Generation& generation, const Session& session,
                             const Service& service, std::string args, HttpRequest& request,
                             const HttpRespond& respond) {
  if (jobs_ == nullptr) return refuse_call(x, Problem::kBatchNotServed, kNotServed, respond);
  const std::optional<JobOwner> owner = owner_of(session);
  if (!owner) {
    return refuse_call(x, Problem::kForbidden,
                       "the token has no sub claim: a batch job needs an owner", respond);
  }
  if (generation.settings.batch_kind(service.kind) == nullptr) {
    return refuse_call(x, Problem::kNotReady,
                       "worker kind '" + service.kind + "' is not enabled or has no batch_cmd",
                       respond);
  }
  NewJob job;
  job.owner = *owner;
  job.request_id = x.request_id;
  job.environment = x.environment;
  job.service = x.service;
  job.kind = service.kind;
  job.program = service.program;
  job.content_type = service.content_type;
  job.args = std::move(args);
  job.request = std::move(request.body);
  job.time_limit = service.time_limit;
  job.maxvalue = service.maxvalue;
  auto submitted = jobs_->submit(std::move(job));
  if (const auto* refusal = std::get_if<JobRefusal>(&submitted)) {
    return refuse_call(
        x, refusal->kind == JobRefusal::kLimit ? Problem::kTooManyJobs : Problem::kNotReady,
        refusal->detail, respond);
  }
  x.job_id = std::get<std::string>(submitted);
  Json body = Json::object();
  body["id"] = x.job_id;
  body["state"] = state_name(JobState::kScheduled);
  HttpResponse response = json_reply(json_compact(body), x.request_id, 202);
  response.headers.push_back({"Location", "/-/jobs/" + x.job_id});
  finish(x, std::move(response), respond);
}

void CallHandler::answer_jobs(Exchange& x, const Generation& generation, const HttpRequest& request,
                              std::string_view rest, const HttpRespond& respond) {
  if (jobs_ == nullptr) return refuse_call(x, Problem::kBatchNotServed, kNotServed, respond);
  const std::optional<Session> session = session_of(x, generation, request, respond);
  if (!session) return;
  const std::optional<JobOwner> owner = owner_of(*session);
  if (!owner) {
    return refuse_call(x, Problem::kForbidden, "the token has no sub claim: it owns no jobs",
                       respond);
  }
  const bool reading = x.method == "GET" || x.method == "HEAD";
  const auto not_allowed = [&](std::string_view allow) {
    const std::string detail = std::string("this path answers ").append(allow).append(" only");
    finish(x,
           problem_reply(Problem::kMethodNotAllowed,
                         {.detail = detail, .request_id = x.request_id, .allow = allow}),
           respond);
  };
  try {
    if (rest == "jobs") {
      if (!reading) return not_allowed("GET, HEAD");
      Json list = Json::array();
      for (const JobView& job : jobs_->list(owner->user)) list.push_back(view_json(job));
      Json body = Json::object();
      body["jobs"] = std::move(list);
      return finish(x, json_reply(json_compact(body), x.request_id), respond);
    }
    std::string_view id = rest.substr(kJobsPrefix.size());
    bool wants_result = false;
    if (const std::size_t slash = id.find('/'); slash != std::string_view::npos) {
      if (id.substr(slash) != "/result") {
        return refuse_call(x, Problem::kNoSuchPath, "no such path", respond);
      }
      wants_result = true;
      id = id.substr(0, slash);
    }
    const auto no_job = [&] {
      refuse_call(x, Problem::kNoSuchJob, std::string("no job '").append(id).append("' of yours"),
                  respond);
    };
    if (!is_job_id(id)) return no_job();
    x.job_id = std::string(id);

    if (wants_result) {
      if (!reading) return not_allowed("GET, HEAD");
      auto result = jobs_->result(owner->user, x.job_id);
      if (!result) return no_job();
      const JobView& job = result->job;
      if (!job.ended) {
        return refuse_call(x, Problem::kJobConflict, std::string("the job is ") + state_name(job.state) + ": no result yet",
                           respond);
      }
      if (job.status) {
        const int status = *job.status;
        if (is_passed_on(status)) {
          return finish(
              x, worker_reply(status, std::move(result->body), result->content_type, x.request_id),
              respond);
        }
        // The program's failure reply is in the gateway log under the
        // job's id, and reaches the client only with vnl_debug.
        const Json failure = generation.settings.vnl_debug ? debug_body(result->body) : Json();
        return finish(
            x,
            problem_reply(status == 500 ? Problem::kWorkerFailure : Problem::kWorkerReplyInvalid,
                          {job.reason, x.request_id, status == 500 ? x.job_id : "",
                           generation.settings.vnl_debug ? &failure : nullptr}),
            respond);
      }
      Problem problem = Problem::kWorkerLost;
      if (job.state == JobState::kCancelled) problem = Problem::kJobConflict;
      if (job.failure == JobFailure::kTimedOut) problem = Problem::kTimedOut;
      if (job.failure == JobFailure::kResultNotSaved) problem = Problem::kInternalError;
      return refuse_call(x, problem, std::string("the job is ") + state_name(job.state) + ": " + job.reason, respond);
    }

    if (x.method == "DELETE") {
      switch (jobs_->cancel(owner->user, x.job_id)) {
        case CancelOutcome::kNotFound:
          return no_job();
        case CancelOutcome::kEnded:
          return refuse_call(x, Problem::kJobConflict, "the job has ended already", respond);
        case CancelOutcome::kDropped:
        case CancelOutcome::kCancelling:
          break;
      }
      const auto job = jobs_->find(owner->user, x.job_id);
      if (!job) return no_job();
      // 202 while the running job's worker is being told; 200 once it is.
      return finish(x,
                    json_reply(json_compact(view_json(*job)), x.request_id,
                               job->state == JobState::kCancelled ? 200 : 202),
                    respond);
    }
    if (!reading) return not_allowed("GET, HEAD, DELETE");
    const auto job = jobs_->find(owner->user, x.job_id);
    if (!job) return no_job();
    finish(x, json_reply(json_compact(view_json(*job)), x.request_id), respond);
  } catch (const std::exception& e) {
    const std::string error_id = ids_.fresh();
    log_.error("batch jobs (request " + x.request_id + ", error " + error_id +
               "): " + failure_text(e));
    finish(x,
           problem_reply(Problem::kInternalError, {"the job store failed", x.request_id, error_id}),
           respond);
  }
}

}  // namespace vnl::gateway
