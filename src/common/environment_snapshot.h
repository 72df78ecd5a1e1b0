// A job-path speed-up of the platform seam: the process environment at one
// moment, and a way back to it that costs one pass over the environment's
// entry pointers when nothing has changed (the usual case after a call).
// Main thread only, like every change of the environment.
//
// Why it is safe: restore() skips its work only when the environment holds
// the same number of entries as it held after the snapshot or the last
// restore, each at the same position either at the same address or with the
// same text. An entry is compared by address alone when its address is
// unchanged: glibc's setenv and putenv give a changed value an entry of its
// own, at another address. The one writer that rewrites entries' text in
// place is the runtime's user environment (values that ACPutEnvironment
// puts into buffers it keeps), and the cleanup has the runtime reset those
// (ACResetUserEnvironment) before it restores the snapshot.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vnl::platform {

// A copy of the whole process environment.
std::map<std::string, std::string> environment_snapshot();

class EnvironmentSnapshot {
 public:
  // An empty snapshot; take() fills it.
  EnvironmentSnapshot() = default;
  static EnvironmentSnapshot take();

  const std::map<std::string, std::string>& variables() const noexcept { return variables_; }

  // Puts the environment back: every variable of the snapshot with its value
  // there (set again when it was removed), and no other variable.
  void restore();

 private:
  bool unchanged() const noexcept;
  void remember_entries();

  std::map<std::string, std::string> variables_;
  std::vector<std::string> entries_;    // the environment's entries as last seen, in order
  std::vector<const char*> addresses_;  // where each of them was
};

}  // namespace vnl::platform
