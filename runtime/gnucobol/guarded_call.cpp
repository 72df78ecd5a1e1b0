// Guarded runs of COBOL code.
//
// The design is simple: a run saves a jump point with sigsetjmp and calls the
// COBOL code. Every ending other than a plain return jumps back to that point
// with siglongjmp, and the run reports which ending it was:
//
//   - STOP RUN, and every other way in which libcob ends the process, passes
//     through cob_stop_run. This library defines cob_stop_run itself (see
//     libcob_binding.h): during a run on the running thread it records the
//     status and jumps back; otherwise it hands on to libcob's, which exits.
//   - A libcob runtime error (subscript out of range, a CALL that finds
//     nothing, a CANCEL of an active program...) is reported through
//     cob_runtime_error, which this library also defines: it writes the
//     message to the runtime log and keeps it for the run. libcob then calls
//     cob_stop_run, and a stop after a reported error is a runtime error.
//   - SIGSEGV, SIGBUS and SIGFPE raised on the running thread during a run
//     jump back from the signal handler. Faults on other threads, or outside
//     runs, go to the handler that was installed before ours.
//   - exit() called on the running thread (by a program through a static
//     CALL, or by C code that a program calls) jumps back from an exit
//     handler of the runtime (on_exit, so it gets the status). glibc runs
//     exit handlers latest first, with its list unlocked, before it flushes
//     stdio and ends the process, so nothing is held at the jump. What ran
//     before the handler cannot be undone: the thread's thread_local
//     destructors, which glibc runs first (this runtime keeps none), and
//     handlers registered after the runtime's, which have run and are gone. glibc drops a handler
//     once it has run, so a run registers it again when the last one was used up. exit() on other
//     threads, or outside runs, ends the process as usual. _exit() and
//     quick_exit() are not caught.
//
// The jump skips the frames of the COBOL program and of libcob, so libcob's
// view of them has to be repaired: every module on the chain from
// cob_current_module back to the one current when the run began still counts
// itself active (the next CALL or CANCEL of it would fail as recursive), and
// cob_current_module still points into the abandoned chain. The repair clears
// module_active along that chain and puts cob_current_module back.
//
// Jump buffers are saved without the signal mask, so a run costs no system
// call. A jump from the fault handler then puts back the mask of the faulting
// code, which the handler copies from its ucontext: the kernel (or a
// sanitizer's wrapper, which blocks every signal) may have changed it for
// the handler. The handler has SA_NODEFER, so without a wrapper the mask is
// already right and the restore changes nothing.
//
// Threads: one run at a time, on the thread that started it (`guard.thread`).
// `guard.active` is atomic because the fault handler, acu_shutdown and the
// takeovers read it from any thread; everything else in `guard` is written
// only by the running thread.
#include "guarded_call.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>

#include <atomic>
#include <cstdarg>

#include "libcob_binding.h"
#include "runcbl_export.h"
#include "runtime_log.h"

namespace runcbl::guarded_call {
namespace {

enum JumpCode { kJumpStopRun = 1, kJumpRuntimeError = 2, kJumpSignal = 3, kJumpExit = 4 };

constexpr size_t kMessageSize = 2048;

struct Guard {
  sigjmp_buf jump;
  std::atomic<bool> active{false};  // written by the running thread
  pthread_t thread{};
  cob_module* saved_module = nullptr;
  int stop_status = 0;
  volatile sig_atomic_t signal_number = 0;
  sigset_t fault_mask;  // the signal mask of the code that faulted
  bool error_reported = false;
  char error_text[kMessageSize] = {};
};

Guard guard;

bool on_running_thread() {
  return guard.active.load(std::memory_order_acquire) &&
         pthread_equal(pthread_self(), guard.thread) != 0;
}

// libcob's globals; null before libcob has started (cob_get_global_ptr
// itself is a fatal error then).
cob_global* libcob_globals() { return cob_is_initialized() ? cob_get_global_ptr() : nullptr; }

void repair_libcob() {
  cob_global* global = libcob_globals();
  if (global == nullptr) return;
  // The chain is the stack of modules entered during the run; the bound only
  // protects against a chain that a fault has left broken.
  int bound = 1 << 16;
  for (cob_module* module = global->cob_current_module;
       module != nullptr && module != guard.saved_module && bound-- > 0; module = module->next) {
    module->module_active = 0;
  }
  global->cob_current_module = guard.saved_module;
  global->cob_exception_code = 0;
  global->cob_got_exception = 0;
}

// "file:line: " for the statement that the current module executes, when it
// was compiled with source locations (cobc -debug or -fsource-location).
void describe_location(char* out, size_t size) {
  out[0] = '\0';
  cob_global* global = libcob_globals();
  cob_module* module = global != nullptr ? global->cob_current_module : nullptr;
  if (module == nullptr || module->module_stmt == 0 || module->module_sources == nullptr) return;
  const char* file = module->module_sources[COB_GET_FILE_NUM(module->module_stmt)];
  if (file == nullptr) return;
  snprintf(out, size, "%s:%u: ", file,
           static_cast<unsigned>(COB_GET_LINE_NUM(module->module_stmt)));
}

void record_error(const char* where, const char* text) {
  if (!on_running_thread() || guard.error_reported) return;
  // A message longer than the buffer is cut: the text matters, not all of it.
  if (snprintf(guard.error_text, sizeof guard.error_text, "%s%s", where, text) < 0) {
    guard.error_text[0] = '\0';
  }
  guard.error_reported = true;
}

[[noreturn]] void stop_run(int status) {
  if (on_running_thread()) {
    guard.stop_status = status;
    siglongjmp(guard.jump, guard.error_reported ? kJumpRuntimeError : kJumpStopRun);
  }
  libcob::real().stop_run(status);
  abort();  // libcob's cob_stop_run exits the process
}

// ---------------------------------------------------------------- fault signals

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
constexpr size_t kFaultCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

struct sigaction host_handlers[kFaultCount];  // written before ours are installed
bool handlers_installed = false;
void* own_signal_stack = nullptr;  // alternate stack installed for the COBOL thread

void hand_on_to_host(int signo, siginfo_t* info, void* ucontext) {
  for (size_t i = 0; i < kFaultCount; ++i) {
    if (kFaultSignals[i] != signo) continue;
    const struct sigaction& host = host_handlers[i];
    if ((host.sa_flags & SA_SIGINFO) != 0) {
      host.sa_sigaction(signo, info, ucontext);
      return;
    }
    if (host.sa_handler == SIG_IGN && info != nullptr && info->si_code <= 0) return;
    if (host.sa_handler != SIG_DFL && host.sa_handler != SIG_IGN) {
      host.sa_handler(signo);
      return;
    }
  }
  // Default action: a returning hardware fault would only fault again.
  struct sigaction default_action;
  memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigaction(signo, &default_action, nullptr);
  raise(signo);
}

void on_fault(int signo, siginfo_t* info, void* ucontext) {
  if (on_running_thread()) {
    guard.signal_number = signo;
    if (ucontext != nullptr) {
      memcpy(&guard.fault_mask, &static_cast<ucontext_t*>(ucontext)->uc_sigmask,
             sizeof guard.fault_mask);
    } else {
      sigemptyset(&guard.fault_mask);
    }
    siglongjmp(guard.jump, kJumpSignal);
  }
  hand_on_to_host(signo, info, ucontext);
}

// ---------------------------------------------------------------- exit()

// Whether the exit handler is registered and has not run yet. Written by the
// running thread, and by whichever thread runs the exit handlers.
std::atomic<bool> exit_handler_armed{false};

void on_process_exit(int status, void* /*unused*/) {
  exit_handler_armed.store(false, std::memory_order_relaxed);
  if (on_running_thread()) {
    guard.stop_status = status;
    siglongjmp(guard.jump, kJumpExit);
  }
}

void arm_exit_handler() {
  if (exit_handler_armed.load(std::memory_order_relaxed)) return;
  if (on_exit(on_process_exit, nullptr) == 0) {
    exit_handler_armed.store(true, std::memory_order_relaxed);
  } else {
    runtime_log::write("cannot register the exit handler: exit() in a program ends the process");
  }
}

}  // namespace

Outcome run(Body body, void* context) {
  arm_exit_handler();
  cob_global* global = libcob_globals();
  guard.saved_module = global != nullptr ? global->cob_current_module : nullptr;
  guard.thread = pthread_self();
  guard.stop_status = 0;
  guard.signal_number = 0;
  guard.error_reported = false;
  guard.error_text[0] = '\0';

  int jump_code = sigsetjmp(guard.jump, 0);
  if (jump_code == 0) {
    guard.active.store(true, std::memory_order_release);
    int result = body(context);
    guard.active.store(false, std::memory_order_release);
    return {Ending::kReturned, result, nullptr};
  }
  guard.active.store(false, std::memory_order_release);
  repair_libcob();
  switch (jump_code) {
    case kJumpStopRun:
      return {Ending::kStopRun, guard.stop_status, nullptr};
    case kJumpRuntimeError:
      return {Ending::kRuntimeError, guard.stop_status, guard.error_text};
    case kJumpExit:
      return {Ending::kExit, guard.stop_status, nullptr};
    default:
      pthread_sigmask(SIG_SETMASK, &guard.fault_mask, nullptr);
      return {Ending::kSignal, guard.signal_number, nullptr};
  }
}

bool in_progress() { return guard.active.load(std::memory_order_acquire); }

void install_fault_handlers() {
  if (handlers_installed) return;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    // Lets a stack overflow in a program come back as SIGSEGV too.
    constexpr size_t kStackSize = 64 * 1024;
    own_signal_stack = malloc(kStackSize);
    stack_t stack{};
    stack.ss_sp = own_signal_stack;
    stack.ss_size = kStackSize;
    if (own_signal_stack != nullptr && sigaltstack(&stack, nullptr) != 0) {
      free(own_signal_stack);
      own_signal_stack = nullptr;
    }
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kFaultCount; ++i) sigaction(kFaultSignals[i], &action, &host_handlers[i]);
  handlers_installed = true;
}

void restore_fault_handlers() {
  if (!handlers_installed) return;
  for (size_t i = 0; i < kFaultCount; ++i) sigaction(kFaultSignals[i], &host_handlers[i], nullptr);
  handlers_installed = false;
  if (own_signal_stack != nullptr) {
    stack_t stack{};
    stack.ss_flags = SS_DISABLE;
    if (sigaltstack(&stack, nullptr) == 0) {
      free(own_signal_stack);
      own_signal_stack = nullptr;
    }
  }
}

void fail(const char* message) {
  char where[512];
  describe_location(where, sizeof where);
  runtime_log::write("libcob: %serror: %s", where, message);
  record_error(where, message);
  stop_run(1);
}

}  // namespace runcbl::guarded_call

// -------------------------------------------------- libcob entry points taken over

using runcbl::guarded_call::describe_location;
using runcbl::guarded_call::guard;
using runcbl::guarded_call::on_running_thread;
using runcbl::guarded_call::record_error;

namespace {

// libcob's message text, cut to `size` bytes when longer.
void format_text(char* text, size_t size, const char* format, va_list args) {
  // The analyser misses the callers' va_start in C++.
  vsnprintf(text, size, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
}

}  // namespace

extern "C" {

RUNCBL_EXPORT void cob_stop_run(const int status) { runcbl::guarded_call::stop_run(status); }

RUNCBL_EXPORT void cob_runtime_error(const char* format, ...) {
  char text[runcbl::guarded_call::kMessageSize];
  va_list args;
  va_start(args, format);
  format_text(text, sizeof text, format, args);
  va_end(args);
  char where[512];
  describe_location(where, sizeof where);
  runcbl::runtime_log::write("libcob: %serror: %s", where, text);
  record_error(where, text);
}

RUNCBL_EXPORT void cob_runtime_warning(const char* format, ...) {
  char text[runcbl::guarded_call::kMessageSize];
  va_list args;
  va_start(args, format);
  format_text(text, sizeof text, format, args);
  va_end(args);
  runcbl::runtime_log::write("libcob: warning: %s", text);
}

RUNCBL_EXPORT void cob_runtime_hint(const char* format, ...) {
  char text[runcbl::guarded_call::kMessageSize];
  va_list args;
  va_start(args, format);
  format_text(text, sizeof text, format, args);
  va_end(args);
  runcbl::runtime_log::write("libcob: note: %s", text);
  // A hint explains the error just reported (e.g. the maximum subscript).
  if (on_running_thread() && guard.error_reported) {
    size_t used = strlen(guard.error_text);
    snprintf(guard.error_text + used, sizeof guard.error_text - used, " (%s)", text);
  }
}

}  // extern "C"
