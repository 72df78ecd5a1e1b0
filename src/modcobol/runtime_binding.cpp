#include "modcobol/runtime_binding.h"

#include <dlfcn.h>

#include "common/error.h"

namespace vnl {

namespace {

void* open_library(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    throw Error("ImportError", "cannot load the library '" + path +
                                   "': " + (reason != nullptr ? reason : "unknown reason"));
  }
  return handle;
}

void* find_symbol(void* handle, const std::string& path, const char* name) {
  ::dlerror();
  void* address = ::dlsym(handle, name);
  if (address == nullptr) {
    throw Error("ImportError",
                std::string("the library '") + path + "' has no symbol '" + name + "'");
  }
  return address;
}

template <typename Fn>
void bind(Fn& fn, void* handle, const std::string& path, const char* name) {
  fn = reinterpret_cast<Fn>(find_symbol(handle, path, name));
}

}  // namespace

AcuRuntime::AcuRuntime(const std::string& path) : path_(path), handle_(open_library(path)) {
  try {
    bind(acu_initv, handle_, path_, "acu_initv");
    bind(acu_cobol, handle_, path_, "acu_cobol");
    bind(acu_cancel_all, handle_, path_, "acu_cancel_all");
    bind(acu_shutdown, handle_, path_, "acu_shutdown");
    bind(ACPutEnvironment, handle_, path_, "ACPutEnvironment");
    bind(ACResetUserEnvironment, handle_, path_, "ACResetUserEnvironment");
    bind(LCMalloc, handle_, path_, "LCMalloc");
    bind(LCMfree, handle_, path_, "LCMfree");
    A_trace = static_cast<int*>(find_symbol(handle_, path_, "A_trace"));
  } catch (...) {
    ::dlclose(handle_);  // nothing of it has run yet
    throw;
  }
}

SharedLibrary::SharedLibrary(const std::string& path) : path_(path), handle_(open_library(path)) {}

void* SharedLibrary::symbol(const char* name) const { return find_symbol(handle_, path_, name); }

}  // namespace vnl
