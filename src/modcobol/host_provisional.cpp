// Provisional bodies of the host operations, so that the message loop runs
// before the runtime host exists: no context, and a job echoes its request
// with status 200. Replaced by the runtime context, program call and cleanup.
#include "modcobol/host.h"

namespace vnl {

void cobol_ctx_init(bool /*isbatch*/, WorkerContext* /*zmqctx*/) {}

bool cobol_ctx_exists() noexcept { return false; }

JobResult cobol_worker(const Json& /*service*/, const Json& /*session*/, std::string_view request,
                       const Json& /*resenv*/) noexcept {
  return {200, std::string(request)};
}

void cobol_ctx_cleanup() noexcept {}

void cobol_ctx_shutdown() noexcept {}

void cobol_ctx_log(std::initializer_list<LogItem> /*messages*/, const LogOptions& /*options*/) {}

std::uint16_t cobol_ctx_batch_progress() noexcept { return 0; }

}  // namespace vnl
