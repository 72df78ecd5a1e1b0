/*
 * Binds the COBOL runtime library when an AcuRuntime is built: each named symbol is looked up once
 * and stored in its member, and any failed lookup closes the library before the failure passes on.
 */
#include "modcobol/runtime_binding.h"

namespace vnl {

namespace {

template <typename Fn>
void bind(Fn& fn, const platform::SharedLibrary& library, const char* name) {
  // Fn is deduced from the member, so the symbol's address takes that member's function-pointer
  // type.
  fn = reinterpret_cast<Fn>(library.symbol(name));
}

}  // namespace

AcuRuntime::AcuRuntime(const std::string& path) : library_(path) {
  try {
    bind(acu_initv, library_, "acu_initv");
    bind(acu_cobol, library_, "acu_cobol");
    bind(acu_cancel_all, library_, "acu_cancel_all");
    bind(acu_shutdown, library_, "acu_shutdown");
    bind(ACPutEnvironment, library_, "ACPutEnvironment");
    bind(ACResetUserEnvironment, library_, "ACResetUserEnvironment");
    bind(LCMalloc, library_, "LCMalloc");
    bind(LCMfree, library_, "LCMfree");
    // A_trace is a variable rather than a function, so it is cast to an object pointer.
    A_trace = static_cast<int*>(library_.symbol("A_trace"));
  } catch (...) {
    library_.close_unused();  // nothing of it has run yet
    throw;
  }
}

}  // namespace vnl
