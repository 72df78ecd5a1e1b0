// The post-call cleanup: cancel the programs the runtime keeps loaded, empty
// the call's work directories, then either end the worker (a failed program
// or a failed cancel: exit code 99, after the job reply is out) or drop the
// call's runtime variables, put the process environment back, return to the
// regular response buffer and clear the buffers for the next call. A worker
// left without a response buffer (the runtime gave none) ends with exit code
// 99 as well. Main thread, with the job monitor disarmed.
#include "common/error.h"
#include "common/platform.h"
#include "modcobol/cobol_context.h"

namespace vnl {

namespace {

// A failure while logging a failure goes no further: the cleanup must run on.
void log_failure(CobolContext& ctx, const char* message) noexcept {
  try {
    ctx.log({message}, LogOptions::with_trace());
  } catch (...) {
  }
}

}  // namespace

void CobolContext::cleanup() noexcept {
  try {
    if (!runcbl_) throw runtime_failure("the COBOL runtime is not loaded");
    runcbl_->acu_cancel_all();
  } catch (...) {
    log_failure(*this, "  Error in acu_cancel_all():");
    do_exit_ = true;
  }
  try {
    empty_temp_dir();
  } catch (...) {
    log_failure(*this, "  Error in empty_temp_dir():");
  }
  if (do_exit_) platform::pause_then_exit(99);
  try {
    runcbl_->ACResetUserEnvironment();
    copy_os_environ_.restore();
    linkage_.restore_response();
    // Now, with the reply out, rather than in the next call.
    linkage_.clear_after_call();
  } catch (...) {
    log_failure(*this, "Exception in CobolContext.cleanup():");
  }
  // The next call would have no response buffer to write into.
  if (!linkage_.has_response_buffer()) {
    log_failure(*this, "  No response buffer for the next call: the worker ends");
    platform::pause_then_exit(99);
  }
}

void CobolContext::empty_temp_dir() { work_directories_.empty(); }

}  // namespace vnl
