// Guarded runs of COBOL code: how every ending of a COBOL program comes back
// to the caller instead of ending the process. Used by acu_cobol (the program
// itself), acu_cancel_all (cancel entries) and initialisation and shutdown
// (libcob's own start and tidy). Runs happen on one thread at a time; only
// in_progress() may be asked from any thread.
#pragma once

namespace runcbl::guarded_call {

enum class Ending {
  kReturned,      // the body returned (GOBACK, EXIT PROGRAM); value: its result
  kStopRun,       // STOP RUN or another cob_stop_run; value: the status passed
  kRuntimeError,  // libcob reported an error and stopped; message: its text
  kSignal,        // SIGSEGV, SIGBUS or SIGFPE on the running thread; value: the signal
  kExit,          // the C library's exit() called on the running thread; value: its status
};

struct Outcome {
  Ending ending = Ending::kReturned;
  long value = 0;
  const char* message = nullptr;  // kRuntimeError only; valid until the next run
};

using Body = int (*)(void* context);

// Runs body(context) so that STOP RUN, libcob runtime errors, the fault
// signals and calls of exit() return here as an Outcome, with libcob made ready for the next
// run. `body` must hold no object with a destructor across the COBOL code it
// calls: the return from those endings skips its frame. Not reentrant: the
// caller checks in_progress() first.
Outcome run(Body body, void* context);

// True while a guarded run is in progress on any thread.
bool in_progress();

// Installs the fault handlers for SIGSEGV, SIGBUS and SIGFPE (and an
// alternate signal stack for the calling thread when it has none), keeping
// the host's handlers for faults outside guarded runs. restore puts the
// host's handlers back.
void install_fault_handlers();
void restore_fault_handlers();

// Writes the ending of a guarded run as a runtime error message, for the
// takeover of cob_resolve_cobol, then stops the run: never returns when a
// guarded run is in progress on this thread.
[[noreturn]] void fail(const char* message);

}  // namespace runcbl::guarded_call
