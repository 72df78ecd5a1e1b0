/*
 * Turns each HTTP request into exactly one reply. handle gives the request an id and a client
 * address, then routes it to the jobs API, the docs, the gateway's own paths or a service. A
 * service call is checked in order: UTF-8, session, environment, descriptor, audience, method and
 * optional record. It then goes either to the batch jobs as a job or to the worker pools, whose
 * callback, answer, maps the CallResult to a reply. Each of these paths ends in finish, which
 * records metrics and an access line before responding. refuse covers requests the HTTP layer
 * rejected and returns its response instead of calling a responder.
 */
#include "calls.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "common/error.h"
#include "common/utf8.h"
#include "record_services.h"
#include "replies.h"
#include "routing.h"

namespace vnl::gateway {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when find_invalid_utf8 finds no bad position, so an empty string counts as UTF-8.
bool is_utf8(std::string_view text) { return find_invalid_utf8(text) == std::string_view::npos; }

// Shared by the jobs path and by non-pooled services when the handler was built without BatchJobs.
constexpr std::string_view kJobsNotServed = "batch jobs are not served by this gateway";

}  // namespace

// jobs may be null, in which case jobs_api_ stays empty and every job path is refused. body_limit_
// is taken from the generation current at construction and is only used to word the body-too-large
// refusal; with no current generation it keeps its default.
CallHandler::CallHandler(WorkerPools& pools, const CurrentGeneration& generation, Metrics& metrics,
                         GatewayLog& log, AccessLog& access, BatchJobs* jobs)
    : pools_(pools),
      generation_(generation),
      metrics_(metrics),
      log_(log),
      access_(access),
      jobs_(jobs) {
  // Hands the jobs API the handler's own ids_, so both draw ids from one source.
  if (jobs != nullptr) jobs_api_.emplace(*jobs, log, ids_);
  if (const auto current = generation.get()) {
    body_limit_ = static_cast<std::uint64_t>(current->settings.max_request_size);
  }
}

// Splices three JSON texts into one object without quoting or escaping, so each argument must
// already be valid JSON. For example, "{}", "{\"a\":1}" and "[]" give {"SVC": {}, "SES": {"a":1},
// "RES": []}.
std::string submit_args(std::string_view svc, std::string_view ses, std::string_view res) {
  std::string args;
  args.reserve(svc.size() + ses.size() + res.size() + 26);
  args += "{\"SVC\": ";
  args += svc;
  args += ", \"SES\": ";
  args += ses;
  args += ", \"RES\": ";
  args += res;
  args += '}';
  return args;
}

std::string client_address(const HttpRequest& request,
                           const std::vector<std::string>& trusted_proxies) {
  const auto trusted = [&](std::string_view address) {
    return std::find(trusted_proxies.begin(), trusted_proxies.end(), address) !=
           trusted_proxies.end();
  };
  const auto forwarded = request.header("X-Forwarded-For");
  if (!forwarded || !trusted(request.remote_address)) return request.remote_address;
  std::string_view list = *forwarded;
  while (!list.empty()) {
    // rfind splits off the last hop. The loop then shortens the list to what lies before that
    // comma.
    const std::size_t comma = list.rfind(',');
    const std::string_view hop =
        trimmed(comma == std::string_view::npos ? list : list.substr(comma + 1));
    if (!trusted(hop) && !hop.empty()) return std::string(hop);
    if (comma == std::string_view::npos) break;
    list = list.substr(0, comma);
  }
  return request.remote_address;
}

// Single exit for handled requests. The duration is measured from x.received. The metric labels
// are x.environment and x.service, which stay empty for requests refused before a service was
// found. queue_wait is passed on only by pool answers.
void CallHandler::finish(const Exchange& x, HttpResponse response, const HttpRespond& respond,
                         int worker_pid, std::optional<double> queue_wait) {
  const double duration = seconds_since(x.received);
  metrics_.record(x.environment, x.service, response.status, duration, queue_wait);
  access_.write(AccessRecord{x.remote, x.method, x.path, response.status, response.body.size(),
                             duration, worker_pid, x.request_id, x.job_id});
  respond(std::move(response));
}

// The generation is read once, so every step of this request sees the same settings, authenticator
// and descriptors even if another generation becomes current meanwhile.
void CallHandler::handle(HttpRequest request, HttpRespond respond) {
  Exchange x;
  x.request_id = ids_.take(request.header("X-Request-Id"));
  x.method = request.method;
  x.received = request.received;
  // When the target cannot be split, the access record logs the raw target as its path.
  const auto target = split_target(request.target);
  x.path = target ? std::string(target->path) : request.target;
  const auto generation = generation_.get();
  // Resolved before the target check, so even a refused malformed target is logged with the
  // client's address.
  x.remote = client_address(request, generation->settings.trusted_proxies);
  if (!target)
    return refuse_call(x, Problem::kMalformedRequest, "the request target is not a path", respond);

  // Jobs paths are matched before docs, and docs before the remaining own paths, which answer_own
  // handles or refuses.
  const Route route = route_path(target->path);
  if (const auto* own = std::get_if<OwnPath>(&route)) {
    if (own->rest == "jobs" || own->rest.starts_with("jobs/")) {
      return answer_jobs(x, *generation, request, own->rest, respond);
    }
    if (own->rest == "docs" || own->rest == "openapi.json" || own->rest.starts_with("openapi/")) {
      return answer_docs(x, *generation, request, own->rest, respond);
    }
    return answer_own(x, own->rest, respond);
  }
  // A route that failed to parse is reported as malformed; one that parsed but matches nothing is
  // reported as an unknown path.
  if (const auto* none = std::get_if<NoRoute>(&route)) {
    return refuse_call(x, none->malformed ? Problem::kMalformedRequest : Problem::kNoSuchPath,
                       none->detail, respond);
  }
  // The only alternative left is a service path.
  call_service(x, *generation, std::get<ServicePath>(route), request, *target, respond);
}

void CallHandler::refuse_call(const Exchange& x, Problem problem, std::string_view detail,
                              const HttpRespond& respond) {
  finish(x, problem_reply(problem, {detail, x.request_id}), respond);
}

// On a refusal this has already answered the caller, so a caller that gets nullopt must return
// without responding again. Sessions are judged against wall_seconds() as the current time.
std::optional<Session> CallHandler::session_of(const Exchange& x, const Generation& generation,
                                               const HttpRequest& request,
                                               const HttpRespond& respond) {
  SessionVerdict verdict = generation.authenticator->authenticate(request, wall_seconds());
  if (const auto* refusal = std::get_if<SessionRefusal>(&verdict)) {
    refuse_call(x, Problem::kUnauthorized, refusal->detail, respond);
    return std::nullopt;
  }
  return std::get<Session>(std::move(verdict));
}

void CallHandler::call_service(Exchange& x, const Generation& generation, const ServicePath& where,
                               HttpRequest& request, const Target& target,
                               const HttpRespond& respond) {
  // Who calls comes first: nothing about environments and services is told
  // to a caller without a session.
  const auto content_type = request.header("Content-Type").value_or("");
  if (!is_utf8(target.query) || !is_utf8(content_type)) {
    return refuse_call(x, Problem::kNotUtf8, "the query or the Content-Type is not UTF-8", respond);
  }
  const std::optional<Session> verified = session_of(x, generation, request, respond);
  if (!verified) return;
  const Session& session = *verified;

  // The environment is looked up only after a session exists, so unauthenticated callers learn
  // nothing about which environments exist.
  const Environment* environment = generation.environments.find(where.environment);
  if (environment == nullptr) {
    return refuse_call(x, Problem::kNoSuchEnvironment, "no environment '" + where.environment + "'",
                       respond);
  }
  std::shared_ptr<const Service> service;
  // A descriptor that fails to load throws. Its log line and the reply share a fresh error id, so
  // the caller's report can be matched to the log.
  try {
    service = generation.descriptors->find(*environment, where.service);
  } catch (const std::exception& e) {
    const std::string error_id = ids_.fresh();
    log_.error("descriptor of " + where.environment + "/" + where.service + " (request " +
               x.request_id + ", error " + error_id + "): " + failure_text(e));
    return finish(x,
                  problem_reply(Problem::kDescriptorError,
                                {"the service's descriptor is not valid", x.request_id, error_id}),
                  respond);
  }
  if (!service) {
    return refuse_call(
        x, Problem::kNoSuchService,
        "no service '" + where.service + "' in environment '" + where.environment + "'", respond);
  }
  // Set only once the service is known, so metrics and access lines for earlier refusals carry
  // empty labels.
  x.environment = where.environment;
  x.service = where.service;

  // The audience check applies only to sessions that came from a token.
  if (session.from_token && !audience_accepts(session.ses, service->audience)) {
    return refuse_call(x, Problem::kForbidden, "the token's audience does not include this service",
                       respond);
  }
  // A method the service does not list gets a method-not-allowed reply whose Allow value comes
  // from the service.
  if (std::find(service->methods.begin(), service->methods.end(), request.method) ==
      service->methods.end()) {
    const std::string allow = allow_value(*service);
    return finish(
        x,
        problem_reply(Problem::kMethodNotAllowed,
                      {"this service takes " + allow + " only", x.request_id, {}, nullptr, allow}),
        respond);
  }
  // The worker's arguments hold the descriptor, a session document with method, path, query,
  // Content-Type and client address, and the environment's resources.
  std::string args = submit_args(
      service->descriptor_json,
      session_document(session.ses,
                       {request.method, target.path, target.query, content_type, x.remote}),
      environment->resources_json);
  // For record services the body is replaced by its converted form before any worker sees it, and
  // the arguments gain the size of the response record.
  if (service->record) {
    // Nothing that does not fit the record reaches a worker.
    auto converted = request_record(*service->record, request.method, target.query, request.body);
    if (auto* refusal = std::get_if<RecordRefusal>(&converted)) {
      ProblemDetails details{"the request does not fit the service's record", x.request_id};
      details.errors = &refusal->errors;
      return finish(x, problem_reply(Problem::kInvalidRecord, details), respond);
    }
    request.body = std::get<std::string>(std::move(converted));
    args = with_record_length(std::move(args), service->record->service.response->size());
  }
  // Non-pooled services run as batch jobs. Their reply goes through job_reply, so the access line
  // carries the job id.
  if (!service->pooled) {
    if (!jobs_api_) return refuse_call(x, Problem::kBatchNotServed, kJobsNotServed, respond);
    NewJob job;
    job.request_id = x.request_id;
    job.environment = x.environment;
    job.service = x.service;
    job.kind = service->kind;
    job.program = service->program;
    job.content_type = service->content_type;
    job.args = std::move(args);
    job.request = std::move(request.body);
    job.time_limit = service->time_limit;
    job.maxvalue = service->maxvalue;
    return jobs_api_->submit({x.request_id, x.method, generation.settings.vnl_debug}, session,
                             generation.settings, std::move(job), job_reply(x, respond));
  }

  const Settings& settings = generation.settings;
  PooledCall call;
  call.request_id = x.request_id;
  call.environment = x.environment;
  call.service = x.service;
  call.program = service->program;
  call.args = std::move(args);
  call.request = std::move(request.body);
  call.time_limit = service->time_limit;
  // A call waits for a worker as long as it may run; one without a limit of
  // its own as long as the configuration's default limit.
  call.wait_limit = service->time_limit > 0       ? service->time_limit
                    : settings.worker_timeout > 0 ? settings.worker_timeout
                                                  : settings.res_timeout;
  // Example for the wait limit above: with time_limit 0, worker_timeout 0 and res_timeout 30, a
  // call waits 30 for a worker. The reply limit is always res_timeout.
  call.reply_limit = settings.res_timeout;
  call.received = x.received;
  // The connection's loop travels with the call, so the pool's waits and the answer run on that
  // connection's strand.
  call.loop = std::move(request.loop);

  // The callback keeps the service alive through its shared_ptr until answer runs. It also
  // captures this, so the handler must outlive every call still pending in the pools.
  pools_.submit(service->kind, std::move(call),
                [this, x = std::move(x), service, debug = settings.vnl_debug, respond](
                    CallResult result) { answer(x, *service, debug, std::move(result), respond); });
}

// queue_wait is reported only when a worker was assigned, which is when worker_pid is not 0.
void CallHandler::answer(const Exchange& x, const Service& service, bool debug, CallResult result,
                         const HttpRespond& respond) {
  const std::optional<double> queue_wait =
      result.worker_pid != 0 ? std::optional<double>(result.queue_wait) : std::nullopt;
  const auto problem = [&](Problem p, std::string_view detail, std::string_view error_id = {},
                           const Json* extra = nullptr) {
    finish(x, problem_reply(p, {detail, x.request_id, error_id, extra}), respond, result.worker_pid,
           queue_wait);
  };
  // Uses the pool's own detail when it gave one, else the fixed wording.
  const auto or_else = [&](std::string_view fallback) {
    return result.detail.empty() ? fallback : std::string_view(result.detail);
  };
  const std::string call = "call " + x.request_id + " to " + x.environment + "/" + x.service +
                           " (program " + service.program + ", worker " +
                           std::to_string(result.worker_pid) + ")";
  switch (result.outcome) {
    case CallOutcome::kReply:
      // A 200 reply of a record service is turned into JSON. Both the JSON and the HTTP status
      // come from the record conversion. If the record is invalid, it is logged under a fresh
      // error id.
      if (result.status == 200 && service.record) {
        auto converted = response_json(*service.record, result.body);
        if (auto* reply = std::get_if<RecordReply>(&converted)) {
          return finish(x, json_reply(std::move(reply->json), x.request_id, reply->status), respond,
                        result.worker_pid, queue_wait);
        }
        const std::string error_id = ids_.fresh();
        log_.error(call + ": the response record is not valid, error " + error_id + ": " +
                   record::fault_text(std::get<record::RecordFault>(converted)));
        return problem(Problem::kRecordReplyInvalid,
                       "the service's program returned a response record that is not valid",
                       error_id);
      }
      {
        // A 500 gets a fresh error id and logs the worker's body. Other statuses that are not
        // passed on are logged without an id. reply_of_worker builds the final reply in every
        // case, using the debug setting.
        std::string error_id;
        if (result.status == 500) {
          error_id = ids_.fresh();
          log_.error(call + " failed, error " + error_id + ": " + result.body);
        } else if (!is_passed_on(result.status)) {
          log_.error(call + ": the worker answered status " + std::to_string(result.status));
        }
        return finish(x,
                      reply_of_worker(result.status, std::move(result.body), service.content_type,
                                      x.request_id, error_id, debug),
                      respond, result.worker_pid, queue_wait);
      }
    case CallOutcome::kTimedOut:
      return problem(Problem::kTimedOut, or_else("the call ran past its time limit"));
    case CallOutcome::kWorkerLost:
      return problem(Problem::kWorkerLost, or_else("the worker ended during the call"));
    case CallOutcome::kQueueFull:
      return problem(Problem::kQueueFull, "every worker is busy and the queue is full");
    case CallOutcome::kWaitExpired:
      return problem(Problem::kWaitExpired, "no worker became free in time");
    case CallOutcome::kNotReady:
      return problem(Problem::kNotReady, "no worker of kind '" + service.kind + "' can take calls");
    case CallOutcome::kShuttingDown:
      return problem(Problem::kShuttingDown, "the gateway is shutting down");
  }
  // Reached only when the outcome matches none of the listed cases.
  problem(Problem::kInternalError, "the pools gave an unknown outcome");
}

// Jobs paths need both a configured BatchJobs and a valid session.
void CallHandler::answer_jobs(Exchange& x, const Generation& generation, const HttpRequest& request,
                              std::string_view rest, const HttpRespond& respond) {
  if (!jobs_api_) return refuse_call(x, Problem::kBatchNotServed, kJobsNotServed, respond);
  const std::optional<Session> session = session_of(x, generation, request, respond);
  if (!session) return;
  jobs_api_->answer({x.request_id, x.method, generation.settings.vnl_debug}, *session, rest,
                    job_reply(x, respond));
}

// Copies the exchange so the reply can arrive after handle has returned. The lambda is mutable
// because it stores the job id into its copy before finishing.
JobReply CallHandler::job_reply(const Exchange& x, const HttpRespond& respond) {
  return [this, x = x, respond](HttpResponse response, std::string job_id) mutable {
    x.job_id = std::move(job_id);
    finish(x, std::move(response), respond);
  };
}

// Unknown own paths are refused before the method check, so a POST to an unknown path gets "no
// such path". health answers without taking a pool snapshot.
void CallHandler::answer_own(const Exchange& x, std::string_view rest, const HttpRespond& respond) {
  const bool known = rest == "health" || rest == "ready" || rest == "status" || rest == "metrics";
  if (!known) return refuse_call(x, Problem::kNoSuchPath, "no such path", respond);
  if (x.method != "GET" && x.method != "HEAD") {
    return refuse_call(x, Problem::kMethodNotAllowed, "this path answers GET and HEAD only",
                       respond);
  }
  if (rest == "health") return finish(x, json_reply(R"({"status": "ok"})", x.request_id), respond);
  const std::vector<PoolSnapshot> pools = pools_.snapshot();
  // While draining, the detail gives only the shutdown reason. Otherwise it lists each unready
  // kind and any store failure. Example: kind b unready and store failure "disk" give "not ready:
  // no worker of kind 'b' is ready; the job store fails: disk".
  if (rest == "ready") {
    // A failing job store takes the node out for jobs; pooled calls that
    // still reach it are served.
    const std::optional<std::string> store = jobs_ != nullptr ? jobs_->unready() : std::nullopt;
    if (!draining_ && all_ready(pools) && !store) {
      return finish(x, json_reply(R"({"ready": true})", x.request_id), respond);
    }
    std::string detail = draining_ ? "the gateway is shutting down" : "not ready:";
    for (const PoolSnapshot& pool : pools) {
      if (!draining_ && !pool.ready) detail += " no worker of kind '" + pool.kind + "' is ready;";
    }
    if (!draining_ && store) detail += " the job store fails: " + *store + ";";
    // Drops the last separator. The draining text has none, so it stays whole.
    if (detail.back() == ';') detail.pop_back();
    return refuse_call(x, Problem::kNotReady, detail, respond);
  }
  if (rest == "status") {
    return finish(x, json_reply(status_json(pools, draining_), x.request_id), respond);
  }
  // The text holds the pool metrics and the counts of dropped log and access lines.
  std::string text = metrics_.prometheus_text(pools);
  text += log_drops_text(log_.dropped(), access_.dropped());
  // The jobs count theirs in the store, on a thread of their own.
  if (jobs_ != nullptr && jobs_->post([this, x, text, respond]() mutable {
        text += jobs_->prometheus_text();
        finish(x, metrics_reply(std::move(text), x.request_id), respond);
      })) {
    return;
  }
  finish(x, metrics_reply(std::move(text), x.request_id), respond);
}

// For requests the HTTP layer rejected. The response is returned, not sent through a responder.
// The remote address is the direct peer, with no proxy resolution. Metrics carry empty labels and
// the access line a worker pid of 0.
HttpResponse CallHandler::refuse(HttpRefusal refusal, std::string_view detail,
                                 const HttpRequest& request) {
  Exchange x;
  x.request_id = ids_.take(request.header("X-Request-Id"));
  x.method = request.method;
  x.remote = request.remote_address;
  x.received = request.received;
  const auto target = split_target(request.target);
  x.path = target ? std::string(target->path) : request.target;

  const auto or_else = [&](std::string_view fallback) {
    return detail.empty() ? fallback : detail;
  };
  HttpResponse response;
  // Only the body-too-large and handler-failed cases ignore the given detail. The body-too-large
  // case names the limit read from body_limit_.
  switch (refusal) {
    case HttpRefusal::kMalformed:
      response = problem_reply(Problem::kMalformedRequest,
                               {or_else("the request is not well-formed HTTP/1.1"), x.request_id});
      break;
    case HttpRefusal::kTooSlow:
      response = problem_reply(Problem::kRequestTimeout,
                               {or_else("the request did not arrive in time"), x.request_id});
      break;
    case HttpRefusal::kBodyTooLarge:
      response = problem_reply(Problem::kBodyTooLarge,
                               {"the request body is larger than max_request_size (" +
                                    std::to_string(body_limit_.load()) + " bytes)",
                                x.request_id});
      break;
    case HttpRefusal::kHeadersTooLarge:
      response = problem_reply(Problem::kHeadersTooLarge,
                               {or_else("the request's header is too large"), x.request_id});
      break;
    case HttpRefusal::kNotImplemented:
      response = problem_reply(
          Problem::kNotImplemented,
          {or_else("the request needs what the gateway does not implement"), x.request_id});
      break;
    case HttpRefusal::kHandlerFailed:
      response = problem_reply(Problem::kInternalError,
                               {"the gateway failed to handle the request", x.request_id});
      break;
  }
  const double duration = seconds_since(x.received);
  metrics_.record("", "", response.status, duration, std::nullopt);
  access_.write(AccessRecord{x.remote, x.method, x.path, response.status, response.body.size(),
                             duration, 0, x.request_id});
  return response;
}

}  // namespace vnl::gateway
