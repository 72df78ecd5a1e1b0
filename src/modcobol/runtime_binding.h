// The COBOL runtime library bound by path: opened with RTLD_NOW|RTLD_LOCAL
// and every function of its C interface, and its trace level variable,
// looked up by name once. Main thread, except acu_shutdown, which the job
// monitor may call while a program runs.
#pragma once

#include <string>

#include "modcobol/acu_records.h"

namespace vnl {

class AcuRuntime {
 public:
  // Loads the library at `path`. Fails with "ImportError" naming the path
  // and, for a missing function, the symbol; the library is closed again.
  explicit AcuRuntime(const std::string& path);
  // The library stays in the process: the runtime may have left exit
  // handlers or threads behind that point into it.
  ~AcuRuntime() = default;
  AcuRuntime(const AcuRuntime&) = delete;
  AcuRuntime& operator=(const AcuRuntime&) = delete;

  const std::string& path() const noexcept { return path_; }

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
  std::string path_;
  void* handle_ = nullptr;
};

// A shared library opened by path, for the c-tree client: symbols are looked
// up on demand. Never closed, for the same reason as the runtime.
class SharedLibrary {
 public:
  explicit SharedLibrary(const std::string& path);
  // The address of `symbol`; fails with "ImportError" naming path and symbol.
  void* symbol(const char* name) const;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
};

}  // namespace vnl
