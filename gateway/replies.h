// Every status the gateway answers, made in one place: the problems with
// their status, title, extra headers and application/problem+json body
// ({"type", "title", "status", "detail", "request_id"}, and "error_id" for a
// failure whose details went to the gateway log), the worker's replies, and
// the operations endpoints' bodies. Every reply carries X-Request-Id. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/json_value.h"
#include "common/json_writer.h"
#include "http_server.h"

namespace vnl::gateway {

enum class Problem {
  kMalformedRequest,    // 400: not HTTP the gateway understands
  kNotUtf8,             // 400: a part of the request that must be text is not UTF-8
  kInvalidRecord,       // 400: a record service's request does not fit its record ("errors")
  kUnauthorized,        // 401: no session
  kForbidden,           // 403: the token is not meant for the service
  kNoSuchPath,          // 404: a path that cannot name a service
  kNoSuchEnvironment,   // 404
  kNoSuchService,       // 404
  kNoSuchJob,           // 404: no job of the caller's with that id
  kMethodNotAllowed,    // 405: the gateway's own paths take GET and HEAD
  kRequestTimeout,      // 408: the request did not arrive in time
  kJobConflict,         // 409: a job's result before its end, a cancel after it
  kBodyTooLarge,        // 413: over max_request_size
  kTooManyJobs,         // 429: past a batch_limits.scheduled limit
  kHeadersTooLarge,     // 431
  kDescriptorError,     // 500: the service's descriptor file is not valid
  kWorkerFailure,       // 500: the program failed; the worker's reply went to the log
  kInternalError,       // 500: a fault of the gateway itself
  kRecordReplyInvalid,  // 500: a response record field does not hold what its PICTURE says
  kBatchNotServed,      // 501: a batch service
  kNotImplemented,      // 501: a method or transfer coding the gateway does not implement
  kWorkerLost,          // 502: the worker died or went silent during the call
  kWorkerReplyInvalid,  // 502: the worker answered a status the gateway does not pass on
  kQueueFull,           // 503: no idle worker and the queue is full
  kWaitExpired,         // 503: no worker freed up in time
  kNotReady,            // 503: no worker of the kind can take calls
  kShuttingDown,        // 503: the gateway stops
  kTimedOut,            // 504: the call ran past its time limit
};

// Problem details: the client's view of a failure.
struct ProblemDetails {
  std::string_view detail{};  // what happened, for the client
  std::string_view request_id{};
  std::string_view error_id{};  // set when the log holds more under this id
  const Json* debug = nullptr;  // with vnl_debug only: added as "debug"
  std::string_view allow{};     // a 405's Allow value when not "GET, HEAD"
  // The faults of a record service's request: added as "errors".
  const Json* errors = nullptr;
};

// The status a problem answers with.
int problem_status(Problem problem);

HttpResponse problem_reply(Problem problem, const ProblemDetails& details);

// Whether a worker's reply of `status` reaches the client as it is (200,
// 400 and 401); any other status is a failure of the call.
constexpr bool is_passed_on(int status) { return status == 200 || status == 400 || status == 401; }

// A worker's reply passed on: 200 with the descriptor's content type, or
// 400 and 401 with the worker's JSON body.
HttpResponse worker_reply(int status, std::string body, std::string_view content_type,
                          std::string_view request_id);

// A failed program's reply as it may reach a client with vnl_debug: its
// JSON, or the text when it is not JSON.
Json debug_body(const std::string& body);

// A worker's job reply as the client of a call or the owner of a job gets
// it: passed on as it is (200, 400, 401), or 500 when the program failed
// (its reply is in the gateway log under `error_id`, and with `debug` in
// the problem body) and 502 for any other status.
HttpResponse reply_of_worker(int status, std::string body, std::string_view content_type,
                             std::string_view request_id, std::string_view error_id, bool debug);

// A JSON body answered by the gateway itself (200 unless said otherwise).
HttpResponse json_reply(std::string body, std::string_view request_id, int status = 200);

// A page for people (HTML), 200.
HttpResponse page_reply(std::string body, std::string_view request_id);

// The Prometheus text of /-/metrics.
HttpResponse metrics_reply(std::string body, std::string_view request_id);

}  // namespace vnl::gateway
