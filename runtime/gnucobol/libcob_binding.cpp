/*
 * Makes this library's versions of selected libcob entry points the ones the dynamic linker picks,
 * and keeps libcob's originals for them to hand work on to. Both this library and libcob are found
 * through an address inside each and reopened as already-loaded objects. For every taken-over
 * name, the global lookup must return this library's definition. real() only yields bound pointers
 * once take_over_entry_points has returned.
 */
#include "libcob_binding.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace runcbl::libcob {
namespace {

// Zero-initialised, so every pointer is null until take_over_entry_points binds it.
RealEntryPoints real_entry_points{};

// The entry points that the runtime defines itself; each must win symbol
// lookup for the takeover to hold.
constexpr const char* kTakenOver[] = {
    "cob_stop_run",      "cob_runtime_error", "cob_runtime_warning", "cob_runtime_hint",
    "cob_resolve_cobol", "cob_call_field",    "cob_resolve_func",    "cob_resolve",
    "cob_set_cancel",    "cob_cancel",
};

void* open_loaded_object(const void* address, int extra_flags) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    throw std::runtime_error("cannot find the shared object that holds a runtime symbol");
  }
  // RTLD_NOLOAD returns a handle only for an object already loaded; the extra flags change that
  // object's flags, such as adding it to the global scope.
  void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | extra_flags);
  if (handle == nullptr) {
    throw std::runtime_error(std::string("cannot reopen '") + info.dli_fname + "': " + dlerror());
  }
  return handle;
}

template <class Fn>
Fn bind(void* handle, const char* name) {
  // Looking up through libcob's handle gives libcob's own definition even where this library's
  // wins global lookup.
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) throw std::runtime_error(std::string("libcob lacks ") + name);
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

void take_over_entry_points() {
  static int anchor;  // any object of this library, to find the library by
  // Joining the global scope here, before the check below, is what lets this library's definitions
  // be the ones RTLD_DEFAULT finds.
  void* self = open_loaded_object(&anchor, RTLD_GLOBAL | RTLD_NODELETE);
  void* cob = open_loaded_object(reinterpret_cast<const void*>(&cob_init_nomain), 0);

  for (const char* name : kTakenOver) {
    void* ours = dlsym(self, name);
    void* seen = dlsym(RTLD_DEFAULT, name);
    // A name this library lacks fails too, since ours is then null.
    if (ours == nullptr || ours != seen) {
      throw std::runtime_error(std::string("cannot take over libcob's ") + name +
                               ": another definition comes first in the global symbol scope "
                               "(is libcob linked into the host program?)");
    }
  }
  real_entry_points.stop_run = bind<void (*)(int)>(cob, "cob_stop_run");
  real_entry_points.resolve_cobol =
      bind<void* (*)(const char*, int, int)>(cob, "cob_resolve_cobol");
  real_entry_points.call_field =
      bind<void* (*)(const cob_field*, const cob_call_struct*, unsigned int, int)>(
          cob, "cob_call_field");
  real_entry_points.resolve_func = bind<void* (*)(const char*)>(cob, "cob_resolve_func");
  real_entry_points.resolve = bind<void* (*)(const char*)>(cob, "cob_resolve");
}

const RealEntryPoints& real() { return real_entry_points; }

}  // namespace runcbl::libcob
