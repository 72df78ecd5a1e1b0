// How this runtime sits between libcob and the COBOL modules. The runtime
// defines its own versions of a few libcob entry points (see
// take_over_entry_points) and keeps pointers to libcob's originals here, so
// the takeovers can hand on what they do not handle. Main thread, except
// real(), which any thread may read once initialisation has returned.
#pragma once

#include "libcob_api.h"

namespace runcbl::libcob {

// libcob's own definitions of the entry points that the runtime takes over.
struct RealEntryPoints {
  void (*stop_run)(int status);  // never returns
  void* (*resolve_cobol)(const char* name, int fold_case, int errind);
  void* (*call_field)(const cob_field* field, const struct cob_call_struct* contained,
                      unsigned int errind, int fold_case);
  void* (*resolve_func)(const char* name);
  void* (*resolve)(const char* name);
};

// Makes this library's definitions of cob_stop_run, cob_runtime_error,
// cob_runtime_warning, cob_runtime_hint, the resolvers of dynamic calls
// (cob_resolve_cobol, cob_call_field, cob_resolve_func, cob_resolve),
// cob_set_cancel and cob_cancel the ones that libcob and every COBOL module
// loaded from now on call: the library joins the global symbol scope (and is never unloaded, since
// libcob and the modules keep pointers into it). Binds libcob's originals for real(). Throws
// std::runtime_error naming the entry point when the dynamic linker would still pick another
// definition (libcob reached the global scope first, e.g. because the host links it).
void take_over_entry_points();

// Valid after take_over_entry_points() has returned.
const RealEntryPoints& real();

}  // namespace runcbl::libcob
