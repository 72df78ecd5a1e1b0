// The C interface of the runtime library, as the worker binds it by name:
// acu_initv, acu_cobol, acu_cancel_all, acu_shutdown, ACPutEnvironment,
// ACResetUserEnvironment, LCMalloc, LCMfree (see buffer_pages.h) and the
// trace level A_trace.
// Everything runs on the thread that called acu_initv, except acu_shutdown,
// LCMalloc and LCMfree, which any thread may call at any time. No C++
// exception leaves this file.
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <type_traits>

#include "buffer_pages.h"
#include "guarded_call.h"
#include "libcob_api.h"
#include "libcob_binding.h"
#include "modcobol/acu_records.h"
#include "program_registry.h"
#include "runcbl_export.h"
#include "runtime_log.h"
#include "runtime_options.h"
#include "user_environment.h"

namespace runcbl {
namespace {

// The state only moves forward. A fault found before libcob starts leaves kNotStarted, so
// acu_initv may be tried again. Once libcob has been entered, the runtime is either ready or shut
// down for good.
enum State { kNotStarted, kReady, kShutDown };

struct Runtime {
  // Atomic because acu_shutdown reads it from any thread.
  std::atomic<int> state{kNotStarted};  // written by the owner thread
  pthread_t owner{};                    // the thread that initialised the runtime
  bool debug = false;                   // "-d" or "-z"
  std::string exit_message;             // what the last call's exit_msg points at
  UserEnvironment environment;
};

// Never destroyed: a program may still run on another thread while the
// process ends.
Runtime& runtime = *new Runtime;

// ------------------------------------------------------------- initialisation

// What libcob's initialisation changes in the host process and the runtime
// puts back, however the initialisation ends: libcob installs handlers for
// SIGINT, SIGTERM, SIGSEGV and more and calls setlocale(LC_ALL, ""). It also
// writes configuration errors straight to file descriptor 2, which points at
// the runtime log meanwhile (the host has started no other thread yet).
class HostState {
 public:
  // Saves each signal's action (have_ stays false where sigaction refuses the number), the
  // thread's mask and the LC_ALL locale name. With a log open, it flushes stderr so buffered bytes
  // reach the old target, then keeps a copy of descriptor 2 and points 2 at the log.
  HostState() {
    for (int signo = 1; signo < NSIG; ++signo) {
      have_[signo] = sigaction(signo, nullptr, &handlers_[signo]) == 0;
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    const char* locale = setlocale(LC_ALL, nullptr);
    locale_ = locale != nullptr ? locale : "C";
    if (FILE* log = runtime_log::file()) {
      fflush(stderr);
      // If the dup fails, stderr_ stays negative and descriptor 2 is never redirected or restored.
      stderr_ = fcntl(2, F_DUPFD_CLOEXEC, 0);
      if (stderr_ >= 0) dup2(fileno(log), 2);
    }
  }
  // stderr is flushed before descriptor 2 is switched back, so libcob's buffered messages land in
  // the log. SIGKILL and SIGSTOP are skipped because sigaction refuses to set them.
  ~HostState() {
    if (stderr_ >= 0) {
      fflush(stderr);
      dup2(stderr_, 2);
      close(stderr_);
    }
    setlocale(LC_ALL, locale_.c_str());
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    for (int signo = 1; signo < NSIG; ++signo) {
      if (have_[signo] && signo != SIGKILL && signo != SIGSTOP) {
        sigaction(signo, &handlers_[signo], nullptr);
      }
    }
  }
  // A copy would restore everything twice and close the saved descriptor twice.
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

 private:
  // Indexed by signal number; slot 0 is unused.
  struct sigaction handlers_[NSIG];
  bool have_[NSIG] = {};
  sigset_t mask_;
  std::string locale_;
  int stderr_ = -1;
};

// Fits guarded_call::run's int(void*) shape. libcob sees argc 1 and argv[0] alone, never the
// runtime options.
int start_libcob(void* argv) {
  cob_init_nomain(1, static_cast<char**>(argv));
  return 0;
}

const char* ending_text(guarded_call::Ending ending) {
  switch (ending) {
    case guarded_call::Ending::kReturned:
      return "returned";
    case guarded_call::Ending::kStopRun:
      return "stop run";
    case guarded_call::Ending::kRuntimeError:
      return "runtime error";
    case guarded_call::Ending::kSignal:
      return "signal";
    case guarded_call::Ending::kExit:
      return "exit";
  }
  return "?";
}

// Returns argc, at least 1, on success. Every failure throws OptionsError, which acu_initv turns
// into -1.
int initialise(int argc, char** argv) {
  if (runtime.state.load() != kNotStarted) {
    runtime_log::write("acu_initv: the runtime is already initialised");
    return -1;
  }
  RuntimeOptions options = parse_command_line(argc, argv);
  if (options.log_file) {
    std::string error;
    // The log opens before any fault is thrown, so that fault goes to the log named on the same
    // line, when that "-e" had its file name.
    if (!runtime_log::open(*options.log_file, error)) throw OptionsError(error);
  }
  if (!options.fault.empty()) throw OptionsError(options.fault);

  // Counted for the start line only; a name repeated in the file is counted each time, and the
  // last setenv wins.
  size_t variables = 0;
  if (options.config_file) {
    // Exported before libcob starts, so that its COB_ settings apply.
    for (const ConfigVariable& variable : read_config_file(*options.config_file)) {
      setenv(variable.name.c_str(), variable.value.c_str(), 1);
      ++variables;
    }
  }
  libcob::take_over_entry_points();

  char* libcob_argv[] = {argv[0], nullptr};
  guarded_call::Outcome started;
  {
    // HostState lives only around the start, so the host's handlers, locale and descriptor 2 are
    // back however cob_init_nomain ended.
    HostState host;
    started = guarded_call::run(start_libcob, libcob_argv);
  }
  // Any ending but a return, whether STOP RUN, runtime error, signal or exit, leaves libcob
  // unusable.
  if (started.ending != guarded_call::Ending::kReturned) {
    runtime.state.store(kShutDown);  // libcob is half started; it cannot be started again
    throw OptionsError("libcob stopped while starting (" +
                       std::string(ending_text(started.ending)) +
                       (started.message != nullptr ? std::string(": ") + started.message : "") +
                       "); its configuration messages precede this line");
  }
  if (FILE* log = runtime_log::file()) {
    cob_set_runtime_option(COB_SET_RUNTIME_TRACE_FILE, log);
    cob_set_runtime_option(COB_SET_RUNTIME_DUMP_FILE, log);
  }
  // Installed after HostState has restored the host's handlers; installed inside its scope, they
  // would be overwritten.
  guarded_call::install_fault_handlers();
  // cancel_programs and shut_down compare the calling thread with this one.
  runtime.owner = pthread_self();
  runtime.debug = options.debug;
  runtime.state.store(kReady);
  runtime_log::write("runtime started: libcob %s, %zu configuration variables%s", libcob_version(),
                     variables, options.debug ? ", debug" : "");
  return argc;
}

// ---------------------------------------------------------------- program call

struct CallContext {
  // Slots beyond num_params stay null, because run_call value-initialises the array.
  programs::ProgramEntry entry;
  void* args[programs::kMaxParams];
};

// Always passes all 16 slots; a program reads only those it declares.
int call_program(void* context) {
  const CallContext& call = *static_cast<const CallContext*>(context);
  const auto& a = call.args;
  return call.entry(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
                    a[13], a[14], a[15]);
}

// Only the three fault signals get a name; any other gives "signal", and the message still carries
// the number.
const char* signal_name(int signo) {
  switch (signo) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
  }
  return "signal";
}

// Points exit_msg at `text`, kept until the next call. Bytes that
// Windows-1252 leaves undefined become '?', so the host can always decode it.
void set_exit_message(A_COBOL_INFO* info, std::string text) {
  for (char& c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D) c = '?';
  }
  runtime.exit_message = std::move(text);
  info->exit_msg = runtime.exit_message.data();
}

// A refusal never starts a program; call_error and the return code keep the zeros that acu_cobol
// set.
void refuse_call(A_COBOL_INFO* info, const std::string& reason) {
  info->exit_code = ACU_NONFATAL_ERROR;
  set_exit_message(info, reason);
  runtime_log::write("acu_cobol: %s", reason.c_str());
}

// Checks run in order: state, a program already running, the name, the parameter count. Then the
// program is found and run in a guarded call, and its ending is mapped onto exit_code.
void run_call(A_COBOL_INFO* info) {
  const char* name = info->pgm_name;
  if (runtime.state.load() != kReady) {
    return refuse_call(info, runtime.state.load() == kNotStarted
                                 ? "the runtime is not initialised (acu_initv)"
                                 : "the runtime has been shut down");
  }
  // A program that calls acu_cobol from inside its own run is refused here, rather than
  // re-entering libcob.
  if (guarded_call::in_progress()) return refuse_call(info, "a program is already running");
  if (name == nullptr || *name == '\0') return refuse_call(info, "no program name");
  // Zero parameters may come with a null params; 17 gives "program 'X': 17 parameters (at most
  // 16)".
  if (info->num_params < 0 || info->num_params > programs::kMaxParams ||
      (info->num_params > 0 && info->params == nullptr)) {
    return refuse_call(info,
                       "program '" + std::string(name) + "': " + std::to_string(info->num_params) +
                           " parameters (at most " + std::to_string(programs::kMaxParams) + ")");
  }

  // CODE_PREFIX is read afresh on each call. A miss gives call_error 1 (no file) or 2 (not
  // loadable, or no entry point).
  programs::Lookup lookup = programs::find_program(name);
  if (lookup.entry == nullptr) {
    info->exit_code = ACU_CALL_ERROR;
    info->call_error = lookup.call_error;
    set_exit_message(info, lookup.message);
    runtime_log::write("acu_cobol: %s", lookup.message.c_str());
    return;
  }

  CallContext call{lookup.entry, {}};
  for (int i = 0; i < info->num_params; ++i) call.args[i] = info->params[i].a_address;
  // Tells libcob how many of the 16 arguments are real.
  cob_get_global_ptr()->cob_call_params = info->num_params;
  guarded_call::Outcome outcome = guarded_call::run(call_program, &call);

  // Example: kSignal with value 11 on Linux gives ACU_SIGNAL, signal_number 11 and the message
  // "SIGSEGV (signal 11) in program 'PAY'".
  switch (outcome.ending) {
    case guarded_call::Ending::kReturned:
      info->exit_code = ACU_EXIT_PROGRAM;
      info->cobol_return_code = outcome.value;
      break;
    case guarded_call::Ending::kStopRun:
      info->exit_code = ACU_STOP_RUN;
      info->cobol_return_code = outcome.value;
      break;
    case guarded_call::Ending::kRuntimeError:
      info->exit_code = ACU_FATAL_ERROR;
      set_exit_message(info, outcome.message);
      runtime_log::write("acu_cobol: program '%s' ended by a runtime error", name);
      break;
    case guarded_call::Ending::kSignal:
      info->exit_code = ACU_SIGNAL;
      info->signal_number = static_cast<int>(outcome.value);
      set_exit_message(info, std::string(signal_name(info->signal_number)) + " (signal " +
                                 std::to_string(info->signal_number) + ") in program '" + name +
                                 "'");
      // Logs the stored text, after set_exit_message has replaced its undefined bytes.
      runtime_log::write("acu_cobol: %s", runtime.exit_message.c_str());
      break;
    case guarded_call::Ending::kExit:
      info->exit_code = ACU_FATAL_ERROR;
      info->cobol_return_code = outcome.value;
      set_exit_message(info, "the program called exit(" + std::to_string(outcome.value) + ")");
      runtime_log::write("acu_cobol: program '%s': %s", name, runtime.exit_message.c_str());
      break;
  }
}

// ------------------------------------------------------------ cancel, shutdown

bool off_thread_or_running() {
  // Before kReady, owner holds no thread, so callers check the state first.
  return guarded_call::in_progress() || pthread_equal(pthread_self(), runtime.owner) == 0;
}

// Before initialisation or after shutdown there is nothing to cancel, so the result is 0. The
// result is -1 for a refusal, for any failed cancel, or for an exception.
int cancel_programs() {
  if (runtime.state.load() != kReady) return 0;
  if (off_thread_or_running()) {
    runtime_log::write("acu_cancel_all: refused while a program runs or off the runtime's thread");
    return -1;
  }
  try {
    std::string message;
    if (int failures = programs::cancel_all(message); failures != 0) {
      runtime_log::write("acu_cancel_all: %d cancels failed; first: %s", failures, message.c_str());
      return -1;
    }
  } catch (const std::exception& e) {
    runtime_log::write("acu_cancel_all: %s", e.what());
    return -1;
  }
  return 0;
}

// A second call, or one made before initialisation, does nothing and returns 0.
int shut_down() {
  if (runtime.state.load() != kReady) return 0;
  // libcob is not thread-safe: while a program runs, or from another thread,
  // leave everything as it is (the host ends the process).
  if (off_thread_or_running()) {
    runtime_log::write("acu_shutdown: a program may be running; nothing torn down");
    return 0;
  }
  // Set before cob_tidy, so that the runtime counts as shut down even if tidying ends abnormally.
  // Later acu_cobol calls are then refused.
  runtime.state.store(kShutDown);
  // Guarded because tidying runs code in libcob that may stop the run; its outcome is ignored.
  guarded_call::run([](void*) { return cob_tidy(); }, nullptr);
  guarded_call::restore_fault_handlers();
  runtime_log::write("runtime shut down");
  return 0;
}

}  // namespace
}  // namespace runcbl

using runcbl::runtime;

extern "C" {

// The host sets this; any nonzero value gives each call a trace line, as "-d" does.
RUNCBL_EXPORT int A_trace = 0;

RUNCBL_EXPORT int acu_initv(int argc, char** argv) {
  try {
    return runcbl::initialise(argc, argv);
  } catch (const std::exception& e) {
    runcbl::runtime_log::write("acu_initv: %s", e.what());
  }
  return -1;
}

// Returns -1 only for a null or too-small block; every other outcome returns 0, with the result in
// exit_code. A size of 0 skips the size check.
RUNCBL_EXPORT int acu_cobol(A_COBOL_INFO* info) {
  if (info == nullptr) return -1;
  if (info->a_cobol_info_size != 0 &&
      info->a_cobol_info_size < offsetof(A_COBOL_INFO, cobol_return_code) + sizeof(long)) {
    runcbl::runtime_log::write("acu_cobol: A_COBOL_INFO of %zu bytes is too small",
                               info->a_cobol_info_size);
    return -1;
  }
  // Cleared first, so a refused or failed call shows no values left from the previous call.
  info->exit_code = 0;
  info->exit_msg = nullptr;
  info->signal_number = 0;
  info->call_error = 0;
  info->cobol_return_code = 0;
  const bool trace = A_trace != 0 || runtime.debug;
  // The clock is read only when tracing.
  auto start = trace ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  try {
    runcbl::run_call(info);
  } catch (const std::exception& e) {
    info->exit_code = ACU_NONFATAL_ERROR;
    // After an exception the host gets no message; the reason goes only to the log.
    info->exit_msg = nullptr;
    runcbl::runtime_log::write("acu_cobol: %s", e.what());
  }
  if (trace) {
    auto elapsed =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
    runcbl::runtime_log::write(
        "acu_cobol '%s' (%d parameters): exit_code %d, return code %ld, call_error %d, "
        "signal %d, %.1f us",
        info->pgm_name != nullptr ? info->pgm_name : "", info->num_params, info->exit_code,
        info->cobol_return_code, info->call_error, info->signal_number, elapsed.count());
  }
  return 0;
}

RUNCBL_EXPORT int acu_cancel_all(void) { return runcbl::cancel_programs(); }

RUNCBL_EXPORT int acu_shutdown(void) { return runcbl::shut_down(); }

// The name is taken by length, so it needs no NUL end. A null value is allowed only with length 0,
// and it then sets an empty value rather than removing the variable. flags is ignored.
RUNCBL_EXPORT int ACPutEnvironment(const char* name, unsigned long name_len, const char* value,
                                   unsigned long value_len, int /*flags*/) {
  if (name == nullptr || (value == nullptr && value_len != 0)) {
    runcbl::runtime_log::write("ACPutEnvironment: null name or value");
    return -1;
  }
  try {
    std::string error;
    if (runtime.environment.put({name, name_len}, {value != nullptr ? value : "", value_len},
                                error)) {
      return 0;
    }
    runcbl::runtime_log::write("ACPutEnvironment: %s", error.c_str());
  } catch (const std::exception& e) {
    runcbl::runtime_log::write("ACPutEnvironment: %s", e.what());
  }
  return -1;
}

// Puts back every variable changed since the last reset: each gets its earlier value again, or is
// removed if it had none.
RUNCBL_EXPORT int ACResetUserEnvironment(void) {
  try {
    runtime.environment.reset();
    return 0;
  } catch (const std::exception& e) {
    runcbl::runtime_log::write("ACResetUserEnvironment: %s", e.what());
  }
  return -1;
}

// What the buffers are like: buffer_pages.h.
RUNCBL_EXPORT void* LCMalloc(size_t size) { return runcbl::buffer_pages::allocate(size); }

RUNCBL_EXPORT void LCMfree(void* ptr) { runcbl::buffer_pages::release(ptr); }

}  // extern "C"

// The exported functions have exactly the types that the host binds.
static_assert(std::is_same_v<decltype(&acu_initv), acu_initv_fn>);
static_assert(std::is_same_v<decltype(&acu_cobol), acu_cobol_fn>);
static_assert(std::is_same_v<decltype(&acu_cancel_all), acu_cancel_all_fn>);
static_assert(std::is_same_v<decltype(&acu_shutdown), acu_shutdown_fn>);
static_assert(std::is_same_v<decltype(&ACPutEnvironment), ACPutEnvironment_fn>);
static_assert(std::is_same_v<decltype(&ACResetUserEnvironment), ACResetUserEnvironment_fn>);
static_assert(std::is_same_v<decltype(&LCMalloc), LCMalloc_fn>);
static_assert(std::is_same_v<decltype(&LCMfree), LCMfree_fn>);
