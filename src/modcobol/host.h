// The host operations through which the message loop and the job monitor
// drive the single runtime context of the process (CTX). Called from the
// main thread, except cobol_ctx_shutdown and cobol_ctx_log, which the job
// monitor also calls.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.h"
#include "modcobol/worker_log.h"

namespace vnl {

class WorkerContext;

// What a program call returns: 200, 400, 401 or 500 and the body bytes.
struct JobResult {
  int status = 0;
  std::string body;
};

// Builds CTX with this mode and channel unless it exists, then starts the job
// monitor unless it runs. Sends the cleanup-action registrations. A failure
// passes out and leaves no context.
void cobol_ctx_init(bool isbatch = false, WorkerContext* zmqctx = nullptr);

bool cobol_ctx_exists() noexcept;

// Runs one job. Never fails: every failure becomes a 500 result. Arms the job
// monitor at its start and disarms it before it returns. With
// `record_length` (a record service) a 200 body is exactly that many bytes
// of the response buffer, zero bytes included; without it the body ends at
// the buffer's first zero byte.
JobResult cobol_worker(const Json& service, const Json& session, std::string_view request,
                       const Json& resenv,
                       std::optional<std::size_t> record_length = std::nullopt) noexcept;

// Returns the context to a clean state after a job reply has gone out, or
// ends the process with exit code 99. Does nothing without a context.
void cobol_ctx_cleanup() noexcept;

// Shuts the COBOL runtime down; failures are logged, never passed on. Does
// nothing without a context. Safe on the monitor thread during a call.
void cobol_ctx_shutdown() noexcept;

// Writes a worker log entry through CTX; does nothing at all without one.
void cobol_ctx_log(std::initializer_list<LogItem> messages, const LogOptions& options = {});

// The batch progress counter of CTX (0 without a context). Read it only when
// no call runs.
std::uint16_t cobol_ctx_batch_progress() noexcept;

}  // namespace vnl
