/*
 * Maps each Problem to its status, title and optional extra header through one table. Every reply
 * is built by one helper that sets Content-Type and X-Request-Id. problem_reply builds the
 * problem+json body from a table row and the caller's details, adding error_id, errors and debug
 * only when they are given, and splits the row's extra header at ": ". reply_of_worker chooses
 * between passing a worker's reply on, a 500 for a failed program and a 502 for any other status.
 */
#include "replies.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

#include <utility>

namespace vnl::gateway {

namespace {

// One row per Problem; row_of finds a row by a linear scan.
struct ProblemRow {
  Problem problem;
  int status;
  std::string_view title;
  // When non-empty it must hold ": ", since problem_reply splits it there; every non-empty header
  // in the table does.
  std::string_view header;  // an extra header, "Name: value", or ""
};

// Retry-After: a full queue or a busy pool frees up within a second or so;
// a pool without ready workers or a stopping gateway needs longer.
constexpr ProblemRow kProblems[] = {
    {Problem::kMalformedRequest, 400, "Bad Request", ""},
    {Problem::kNotUtf8, 400, "Bad Request", ""},
    {Problem::kInvalidRecord, 400, "Bad Request", ""},
    {Problem::kUnauthorized, 401, "Unauthorized", "WWW-Authenticate: Bearer"},
    {Problem::kForbidden, 403, "Forbidden", ""},
    {Problem::kNoSuchPath, 404, "Not Found", ""},
    {Problem::kNoSuchEnvironment, 404, "Not Found", ""},
    {Problem::kNoSuchService, 404, "Not Found", ""},
    {Problem::kNoSuchJob, 404, "Not Found", ""},
    {Problem::kMethodNotAllowed, 405, "Method Not Allowed", "Allow: GET, HEAD"},
    {Problem::kRequestTimeout, 408, "Request Timeout", ""},
    {Problem::kJobConflict, 409, "Conflict", ""},
    {Problem::kBodyTooLarge, 413, "Content Too Large", ""},
    {Problem::kTooManyJobs, 429, "Too Many Requests", "Retry-After: 5"},
    {Problem::kHeadersTooLarge, 431, "Request Header Fields Too Large", ""},
    {Problem::kDescriptorError, 500, "Internal Server Error", ""},
    {Problem::kWorkerFailure, 500, "Internal Server Error", ""},
    {Problem::kInternalError, 500, "Internal Server Error", ""},
    {Problem::kRecordReplyInvalid, 500, "Internal Server Error", ""},
    {Problem::kBatchNotServed, 501, "Not Implemented", ""},
    {Problem::kNotImplemented, 501, "Not Implemented", ""},
    {Problem::kWorkerLost, 502, "Bad Gateway", ""},
    {Problem::kWorkerReplyInvalid, 502, "Bad Gateway", ""},
    {Problem::kQueueFull, 503, "Service Unavailable", "Retry-After: 1"},
    {Problem::kWaitExpired, 503, "Service Unavailable", "Retry-After: 1"},
    {Problem::kNotReady, 503, "Service Unavailable", "Retry-After: 5"},
    {Problem::kShuttingDown, 503, "Service Unavailable", "Retry-After: 5"},
    {Problem::kTimedOut, 504, "Gateway Timeout", ""},
};

// A Problem with no row answers as kInternalError; the recursion ends because kInternalError has a
// row.
const ProblemRow& row_of(Problem problem) {
  for (const ProblemRow& row : kProblems) {
    if (row.problem == problem) return row;
  }
  return row_of(Problem::kInternalError);
}

HttpResponse response(int status, std::string_view content_type, std::string body,
                      std::string_view request_id) {
  HttpResponse r;
  r.status = status;
  // Content-Type comes first and X-Request-Id second; any extra header is appended after them.
  r.headers.push_back({"Content-Type", std::string(content_type)});
  r.headers.push_back({"X-Request-Id", std::string(request_id)});
  r.body = std::move(body);
  return r;
}

}  // namespace

int problem_status(Problem problem) { return row_of(problem).status; }

HttpResponse problem_reply(Problem problem, const ProblemDetails& details) {
  const ProblemRow& row = row_of(problem);
  Json body = Json::object();
  // "type" is always about:blank, so the title and status carry the meaning.
  body["type"] = "about:blank";
  body["title"] = std::string(row.title);
  body["status"] = row.status;
  body["detail"] = std::string(details.detail);
  body["request_id"] = std::string(details.request_id);
  // An empty error_id is left out rather than sent as "".
  if (!details.error_id.empty()) body["error_id"] = std::string(details.error_id);
  // errors and debug are copied into the body, so the pointed-to values only need to live for this
  // call.
  if (details.errors != nullptr) body["errors"] = *details.errors;
  if (details.debug != nullptr) body["debug"] = *details.debug;

  HttpResponse r =
      response(row.status, "application/problem+json", json_compact(body), details.request_id);
  if (!row.header.empty()) {
    // For example, "Retry-After: 5" splits into the name Retry-After and the value 5.
    const std::size_t colon = row.header.find(": ");
    const std::string_view name = row.header.substr(0, colon);
    std::string_view value = row.header.substr(colon + 2);
    // Only the Allow header takes the caller's value; for every other header details.allow is
    // ignored.
    if (name == "Allow" && !details.allow.empty()) value = details.allow;
    r.headers.push_back({std::string(name), std::string(value)});
  }
  return r;
}

HttpResponse worker_reply(int status, std::string body, std::string_view content_type,
                          std::string_view request_id) {
  // Only a 200 gets the descriptor's content type; the bodies of 400 and 401 are labelled
  // application/json.
  return response(status, status == 200 ? content_type : "application/json", std::move(body),
                  request_id);
}

Json debug_body(const std::string& body) {
  try {
    // A body that does not parse as JSON is kept whole as a JSON string instead.
    return json_parse(body);
  } catch (const Error&) {
    return Json(body);
  }
}

HttpResponse reply_of_worker(int status, std::string body, std::string_view content_type,
                             std::string_view request_id, std::string_view error_id, bool debug) {
  // 200, 400 and 401 reach the client unchanged.
  if (is_passed_on(status)) return worker_reply(status, std::move(body), content_type, request_id);
  if (status == 500) {
    // The worker's body goes into the reply only with debug; `failure` outlives problem_reply,
    // which copies it, so the pointer stays valid.
    const Json failure = debug ? debug_body(body) : Json();
    return problem_reply(Problem::kWorkerFailure, {"the service's program failed", request_id,
                                                   error_id, debug ? &failure : nullptr});
  }
  // Any other status, such as a 503 from the worker, becomes a 502 whose detail reads "the worker
  // answered status 503".
  return problem_reply(Problem::kWorkerReplyInvalid,
                       {"the worker answered status " + std::to_string(status), request_id});
}

HttpResponse json_reply(std::string body, std::string_view request_id, int status) {
  return response(status, "application/json", std::move(body), request_id);
}

HttpResponse page_reply(std::string body, std::string_view request_id) {
  return response(200, "text/html; charset=utf-8", std::move(body), request_id);
}

HttpResponse metrics_reply(std::string body, std::string_view request_id) {
  // version=0.0.4 names the Prometheus text exposition format.
  return response(200, "text/plain; version=0.0.4; charset=utf-8", std::move(body), request_id);
}

}  // namespace vnl::gateway
