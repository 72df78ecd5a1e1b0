// The COBOL runtime library bound by path: every function of its C interface,
// and its trace level variable, looked up by name once through the platform
// seam's SharedLibrary. Main thread, except acu_shutdown, which the job
// monitor may call while a program runs.
#pragma once

#include <string>

#include "common/platform.h"
#include "modcobol/acu_records.h"

namespace vnl {

class AcuRuntime {
 public:
  // Loads the library at `path`. Fails with "ImportError" naming the path
  // and, for a missing function, the symbol; the library is closed again.
  explicit AcuRuntime(const std::string& path);
  // The library stays in the process (see platform::SharedLibrary).
  ~AcuRuntime() = default;
  AcuRuntime(const AcuRuntime&) = delete;
  AcuRuntime& operator=(const AcuRuntime&) = delete;

  const std::string& path() const noexcept { return library_.path(); }

  acu_initv_fn acu_initv = nullptr;
  acu_cobol_fn acu_cobol = nullptr;
  acu_cancel_all_fn acu_cancel_all = nullptr;
  acu_shutdown_fn acu_shutdown = nullptr;
  ACPutEnvironment_fn ACPutEnvironment = nullptr;
  ACResetUserEnvironment_fn ACResetUserEnvironment = nullptr;
  LCMalloc_fn LCMalloc = nullptr;
  LCMfree_fn LCMfree = nullptr;
  int* A_trace = nullptr;

 private:
  platform::SharedLibrary library_;
};

}  // namespace vnl
