// The call path: an HTTP request becomes a route, a session, the submit
// arguments and a pooled call, and the pool's result becomes the HTTP
// answer (every status through replies.h). The gateway's own paths below
// /-/ are answered here too, at once and never queued. The handler runs on
// the HTTP server's threads and never blocks; a call's completion runs on
// the connection's strand (or the pool thread that refused the call), maps
// the result, logs, and responds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_log.h"
#include "generation.h"
#include "http_server.h"
#include "job_api.h"
#include "jobs.h"
#include "metrics.h"
#include "pool.h"
#include "replies.h"
#include "routing.h"
#include "sessions.h"

namespace vnl::gateway {

class CallHandler final : public HttpHandler {
 public:
  // Every argument must outlive the handler and every call it submitted.
  // Without `jobs`, batch services and the jobs paths answer 501.
  CallHandler(WorkerPools& pools, const CurrentGeneration& generation, Metrics& metrics,
              GatewayLog& log, AccessLog& access, BatchJobs* jobs = nullptr);

  void handle(HttpRequest request, HttpRespond respond) override;
  HttpResponse refuse(HttpRefusal refusal, std::string_view detail,
                      const HttpRequest& request) override;

  // From now on /-/ready answers 503, so load balancers turn away.
  void set_draining() { draining_ = true; }
  // The body limit the HTTP front applies, which its 413 names. Any thread.
  void set_body_limit(std::uint64_t limit) { body_limit_ = limit; }

 private:
  // What the call path carries from the request to the answer.
  struct Exchange {
    std::string request_id;
    std::string method;
    std::string path;  // the target without its query
    std::string remote;
    std::chrono::steady_clock::time_point received;
    std::string environment;  // set once the request reached a service
    std::string service;
    std::string job_id;  // set once the request named or made a job
  };

  // The steps of a call, in order; each answers through `respond` when the
  // call ends there.
  void call_service(Exchange& x, const Generation& generation, const ServicePath& where,
                    HttpRequest& request, const Target& target, const HttpRespond& respond);
  // The pool's result becomes the answer (see CallCompletion).
  void answer(const Exchange& x, const Service& service, bool debug, CallResult result,
              const HttpRespond& respond);
  void answer_own(const Exchange& x, std::string_view rest, const HttpRespond& respond);
  // The caller's session; nothing when the call was refused for want of one.
  std::optional<Session> session_of(const Exchange& x, const Generation& generation,
                                    const HttpRequest& request, const HttpRespond& respond);
  // The paths below /-/jobs, through the jobs API once the caller has a
  // session; 501 without jobs.
  void answer_jobs(Exchange& x, const Generation& generation, const HttpRequest& request,
                   std::string_view rest, const HttpRespond& respond);
  // Where the jobs API's answer goes: to `respond`, as finish() does.
  JobReply job_reply(const Exchange& x, const HttpRespond& respond);
  // The API description of the record services (docs_api.cpp):
  // /-/openapi.json, /-/openapi/<environment>.json (for a caller with a
  // session) and the page /-/docs.
  void answer_docs(const Exchange& x, const Generation& generation, const HttpRequest& request,
                   std::string_view rest, const HttpRespond& respond);
  void refuse_call(const Exchange& x, Problem problem, std::string_view detail,
                   const HttpRespond& respond);
  void finish(const Exchange& x, HttpResponse response, const HttpRespond& respond,
              int worker_pid = 0, std::optional<double> queue_wait = std::nullopt);

  WorkerPools& pools_;
  const CurrentGeneration& generation_;
  Metrics& metrics_;
  GatewayLog& log_;
  AccessLog& access_;
  BatchJobs* jobs_;
  RequestIds ids_;
  std::optional<JobApi> jobs_api_;  // set when there are jobs
  std::atomic<bool> draining_{false};  // written by the controlling thread
  std::atomic<std::uint64_t> body_limit_{0};
};

// The submit arguments of a call, compact JSON: {"SVC": <svc>, "SES":
// <ses>, "RES": <res>}, each given as its compact JSON text.
std::string submit_args(std::string_view svc, std::string_view ses, std::string_view res);

// The client's address: the peer's, or, when the peer is a trusted proxy,
// the right-most address of X-Forwarded-For that is not one.
std::string client_address(const HttpRequest& request,
                           const std::vector<std::string>& trusted_proxies);

}  // namespace vnl::gateway
