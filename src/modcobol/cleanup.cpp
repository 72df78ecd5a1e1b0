// The post-call cleanup: cancel the programs the runtime keeps loaded, empty
// the call's work directories, then either end the worker (a failed program
// or a failed cancel: exit code 99, after the job reply is out) or drop the
// call's runtime variables, put the process environment back, return to the
// regular response buffer and clear the buffers for the next call. Main
// thread, with the job monitor disarmed.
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
    if (!runcbl) throw Error("RuntimeError", "the COBOL runtime is not loaded");
    runcbl->acu_cancel_all();
  } catch (...) {
    log_failure(*this, "  Error in acu_cancel_all():");
    do_exit = true;
  }
  try {
    empty_temp_dir();
  } catch (...) {
    log_failure(*this, "  Error in empty_temp_dir():");
  }
  if (do_exit) platform::pause_then_exit(99);
  try {
    runcbl->ACResetUserEnvironment();
    copy_os_environ.restore();
    const std::size_t regular = linkage.capacity(LinkageArea::kResponseBuffer);
    if (last_response_size > regular) {
      runcbl->LCMfree(linkage.buffer(LinkageArea::kResponseBuffer));
      auto* buffer = static_cast<char*>(runcbl->LCMalloc(regular));
      linkage.set_response_buffer(buffer);
      if (buffer == nullptr) {
        throw Error("MemoryError", "the runtime could not allocate the response buffer of " +
                                       std::to_string(regular) + " bytes");
      }
      linkage.point(LinkageArea::kResponse, &linkage.res_ptr);
      linkage.point(LinkageArea::kResponseSize, &linkage.max_res_size);
      last_response_size = 0;
    }
    // Now, with the reply out, rather than in the next call.
    linkage.clear_after_call();
  } catch (...) {
    log_failure(*this, "Exception in CobolContext.cleanup():");
  }
}

void CobolContext::empty_temp_dir() { work_directories.empty(); }

}  // namespace vnl
