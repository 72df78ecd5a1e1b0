/*
 * Turns jobs requests into HTTP answers. submit checks the session's owner and the worker kind on
 * the calling thread, then posts the store work to the jobs' threads, where the stored job's id
 * becomes a 202 answer. answer posts answer_from_store, which splits `rest` into the list, one job
 * or its result and picks an action by method. When a post is refused, the reply gets the
 * shutting-down problem at once. Store exceptions are logged under a fresh error id and answered
 * as an internal error.
 */
#include "job_api.h"

#include <chrono>

#include "common/error.h"
#include "replies.h"

namespace vnl::gateway {

namespace {

constexpr std::string_view kJobsPrefix = "jobs/";
constexpr std::string_view kShuttingDown = "the gateway is shutting down";

// Job ids are 32 lower-case hex digits; anything else names no job.
bool is_job_id(std::string_view id) {
  // An upper-case or shorter id fails here and is then answered like an unknown job.
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Without a time the field is JSON null, so the key is present either way; 1.5 becomes the point
// 1.5 s after the epoch, cut to the clock's resolution.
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
  // Unlike the time fields, reason is left out when empty.
  if (!job.reason.empty()) j["reason"] = job.reason;
  return j;
}

HttpResponse problem(Problem p, std::string_view detail, const JobRequest& request) {
  return problem_reply(p, {detail, request.request_id});
}

// The answer to a job's result: its worker's reply as a call's would be,
// or why it has none.
HttpResponse result_reply(const JobRequest& request, JobResult& result) {
  const JobView& job = result.job;
  // A job that has not ended gets a conflict naming its state.
  if (!job.ended) {
    return problem(Problem::kJobConflict,
                   std::string("the job is ") + state_name(job.state) + ": no result yet", request);
  }
  // A status means the worker exited with one; the body is moved out of `result`.
  if (job.status) {
    // A failed program's reply is in the gateway log under the job's id.
    return reply_of_worker(*job.status, std::move(result.body), result.content_type,
                           request.request_id, job.id, request.debug);
  }
  // Later checks override earlier ones: a cancelled job whose failure is kTimedOut answers
  // kTimedOut, and kResultNotSaved gives an internal error.
  Problem p = Problem::kWorkerLost;
  if (job.state == JobState::kCancelled) p = Problem::kJobConflict;
  if (job.failure == JobFailure::kTimedOut) p = Problem::kTimedOut;
  if (job.failure == JobFailure::kResultNotSaved) p = Problem::kInternalError;
  return problem(p, std::string("the job is ") + state_name(job.state) + ": " + job.reason,
                 request);
}

}  // namespace

void JobApi::submit(const JobRequest& request, const Session& session, const Settings& settings,
                    NewJob job, const JobReply& reply) {
  // The job id handed to the reply is "" on every refusal.
  if (session.owner.empty()) {
    return reply(problem(Problem::kForbidden,
                         "the token has no sub claim: a batch job needs an owner", request),
                 "");
  }
  if (settings.batch_kind(job.kind) == nullptr) {
    return reply(
        problem(Problem::kNotReady,
                "worker kind '" + job.kind + "' is not enabled or has no batch_cmd", request),
        "");
  }
  // The owner comes from the session, replacing whatever `job` held.
  job.owner = {session.owner, session.tenant};
  // request, job and reply are captured by value because the work runs later on a jobs thread;
  // posted is false when the jobs take no more work.
  const bool posted = jobs_.post([this, request, job = std::move(job), reply]() mutable {
    auto submitted = jobs_.submit(std::move(job));
    // kLimit maps to too many jobs; any other refusal kind to not ready.
    if (const auto* refusal = std::get_if<JobRefusal>(&submitted)) {
      return reply(
          problem(refusal->kind == JobRefusal::kLimit ? Problem::kTooManyJobs : Problem::kNotReady,
                  refusal->detail, request),
          "");
    }
    std::string id = std::get<std::string>(std::move(submitted));
    Json body = Json::object();
    body["id"] = id;
    body["state"] = state_name(JobState::kScheduled);
    HttpResponse response = json_reply(json_compact(body), request.request_id, 202);
    response.headers.push_back({"Location", "/-/jobs/" + id});
    reply(std::move(response), std::move(id));
  });
  if (!posted) reply(problem(Problem::kShuttingDown, kShuttingDown, request), "");
}

void JobApi::answer(const JobRequest& request, const Session& session, std::string_view rest,
                    const JobReply& reply) {
  if (session.owner.empty()) {
    return reply(
        problem(Problem::kForbidden, "the token has no sub claim: it owns no jobs", request), "");
  }
  // `rest` is copied into a string, since the view need not live until the posted work runs.
  const bool posted = jobs_.post([this, request, user = session.owner, rest = std::string(rest),
                                  reply] { answer_from_store(request, user, rest, reply); });
  if (!posted) reply(problem(Problem::kShuttingDown, kShuttingDown, request), "");
}

void JobApi::answer_from_store(const JobRequest& request, const std::string& user,
                               std::string_view rest, const JobReply& reply) {
  // HEAD is served like GET.
  const bool reading = request.method == "GET" || request.method == "HEAD";
  std::string job_id;
  // job_id is captured by reference, so answers given before the id is taken carry "" and later
  // ones the id.
  const auto answer = [&](HttpResponse response) { reply(std::move(response), job_id); };
  const auto not_allowed = [&](std::string_view allow) {
    const std::string detail = std::string("this path answers ").append(allow).append(" only");
    answer(problem_reply(Problem::kMethodNotAllowed,
                         {.detail = detail, .request_id = request.request_id, .allow = allow}));
  };
  try {
    if (rest == "jobs") {
      if (!reading) return not_allowed("GET, HEAD");
      Json list = Json::array();
      for (const JobView& job : jobs_.list(user)) list.push_back(view_json(job));
      Json body = Json::object();
      body["jobs"] = std::move(list);
      return answer(json_reply(json_compact(body), request.request_id));
    }
    // Strips "jobs/", so "jobs/<id>/result" leaves "<id>/result".
    std::string_view id = rest.substr(kJobsPrefix.size());
    bool wants_result = false;
    if (const std::size_t slash = id.find('/'); slash != std::string_view::npos) {
      // Only "/result" may follow the first slash; "<id>/" or "<id>/result/x" is no such path.
      if (id.substr(slash) != "/result") {
        return answer(problem(Problem::kNoSuchPath, "no such path", request));
      }
      wants_result = true;
      id = id.substr(0, slash);
    }
    const auto no_job = [&] {
      answer(problem(Problem::kNoSuchJob, std::string("no job '").append(id).append("' of yours"),
                     request));
    };
    // A malformed id is answered like an unknown one, so ids cannot be probed.
    if (!is_job_id(id)) return no_job();
    job_id = std::string(id);

    if (wants_result) {
      if (!reading) return not_allowed("GET, HEAD");
      auto result = jobs_.result(user, job_id);
      if (!result) return no_job();
      return answer(result_reply(request, *result));
    }
    if (request.method == "DELETE") {
      // For kDropped and kCancelling the job is read again to answer with its current state.
      switch (jobs_.cancel(user, job_id)) {
        case CancelOutcome::kNotFound:
          return no_job();
        case CancelOutcome::kEnded:
          return answer(problem(Problem::kJobConflict, "the job has ended already", request));
        case CancelOutcome::kDropped:
        case CancelOutcome::kCancelling:
          break;
      }
      const auto job = jobs_.find(user, job_id);
      if (!job) return no_job();
      // 202 while the running job's worker is being told; 200 once it is.
      return answer(json_reply(json_compact(view_json(*job)), request.request_id,
                               job->state == JobState::kCancelled ? 200 : 202));
    }
    // Any other method on a job's path is refused, its Allow naming DELETE too.
    if (!reading) return not_allowed("GET, HEAD, DELETE");
    const auto job = jobs_.find(user, job_id);
    if (!job) return no_job();
    answer(json_reply(json_compact(view_json(*job)), request.request_id));
  } catch (const std::exception& e) {
    // The error id is put into both the log line and the response, so they can be matched.
    const std::string error_id = ids_.fresh();
    log_.error("batch jobs (request " + request.request_id + ", error " + error_id +
               "): " + failure_text(e));
    answer(problem_reply(Problem::kInternalError,
                         {"the job store failed", request.request_id, error_id}));
  }
}

}  // namespace vnl::gateway
