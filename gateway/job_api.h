// The jobs API: a batch service's call becomes a stored job (202 with its
// Location), and the paths below /-/jobs list, follow, cancel and read the
// caller's jobs. A job belongs to the session's owner; a job of another
// owner is answered 404 like one that does not exist, so ids cannot be
// probed. The call path checks the request and its session on its HTTP
// thread and hands the rest here; what needs the store runs as work posted
// to the jobs' own threads (BatchJobs::post), which hand the answer to the
// reply. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "gateway_log.h"
#include "http_server.h"
#include "jobs.h"
#include "sessions.h"
#include "settings.h"

namespace vnl::gateway {

// What the jobs API needs to know of a request.
struct JobRequest {
  std::string request_id;
  std::string method;
  bool debug = false;  // vnl_debug: a failed program's reply reaches its owner
};

// Takes the answer to a jobs request and the id of the job that it named
// or made ("" for none), once, on any thread.
using JobReply = std::function<void(HttpResponse response, std::string job_id)>;

class JobApi {
 public:
  // `jobs`, `log` and `ids` must outlive the API and every reply.
  JobApi(BatchJobs& jobs, GatewayLog& log, RequestIds& ids) : jobs_(jobs), log_(log), ids_(ids) {}

  // Stores `job` as the session owner's: 202 with its id and Location; 403
  // for a session that may own nothing; 503 when its worker kind cannot
  // run batch jobs or the store cannot take it; 429 past a limit of
  // batch_limits.scheduled.
  void submit(const JobRequest& request, const Session& session, const Settings& settings,
              NewJob job, const JobReply& reply);
  // `rest`: "jobs", "jobs/<id>" or "jobs/<id>/result" (or another path
  // below "jobs/", answered 404).
  void answer(const JobRequest& request, const Session& session, std::string_view rest,
              const JobReply& reply);

 private:
  // On a thread of the jobs.
  void answer_from_store(const JobRequest& request, const std::string& user, std::string_view rest,
                         const JobReply& reply);

  BatchJobs& jobs_;
  GatewayLog& log_;
  RequestIds& ids_;
};

}  // namespace vnl::gateway
