// The program call: the body of cobol_worker for one job, run by
// CobolContext::call on the main thread. It works on the context's parts
// (runtime, linkage area, work directories, job monitor, log) and lives no
// longer than the call; the design note is in program_call.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.h"
#include "modcobol/acu_records.h"
#include "modcobol/host.h"

namespace vnl {

class CobolContext;

class ProgramCall {
 public:
  // The arguments must outlive the object. With `record_length` the
  // response is a record of exactly that many bytes.
  ProgramCall(CobolContext& ctx, const Json& service, const Json& session, std::string_view request,
              const Json& resenv, std::optional<std::size_t> record_length = std::nullopt) noexcept;

  // Runs the steps in order and returns the job result: 200, 401, 400, or
  // 500 with the COBOL failure reply. A failure in any step passes out; the
  // context turns it into the exception reply and disarms the monitor.
  JobResult run();

 private:
  void arm_monitor();
  void log_debug_start();
  // The default, resource and session variables, then CODE_PREFIX.
  void put_variables();
  // Chooses the call's work directory, puts AC_WRKDIR_FORCE_VISION, SGD_DIR,
  // LTEMPDIR and RTEMPDIR, and enters it.
  void enter_work_directory();
  void put_default_host();
  // The session's compact JSON, then 401 or 400 when the session or the
  // request does not fit its buffer: before anything else is done for the
  // call, so that an oversized one costs no more than reading it.
  std::optional<JobResult> measure_inputs();
  // Copies the session and the request into their buffers.
  void load_buffers();
  // An enlarged response buffer when the descriptor asks for more than the
  // regular size.
  void size_response();
  int call_program();
  JobResult map_outcome(int result);
  Json failure_reply(int result) const;
  void put(const std::string& name, const std::string& value);

  CobolContext& ctx_;
  const Json& service_;
  const Json& session_;
  const std::string_view request_;
  const Json& resenv_;
  const std::optional<std::size_t> record_length_;
  std::string program_;  // the descriptor's "program", as the runtime gets it
  A_COBOL_INFO info_{};
  double start_time_ = 0;  // with the cobol debug flag: when the call began
};

}  // namespace vnl
