// The work directories of the runtime context: the worker's own (wrkpath),
// created once; the alternate ones, one per SW_TEMP value a call names
// (altwrkpath), created by the first call that names the value; and the
// current one of a call (curwrkpath), which the call enters and the cleanup
// empties. Every directory stays until the server removes it after the
// worker has ended; only their entries are removed here. Main thread only:
// the current directory is process-wide.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/directory_watch.h"

namespace vnl {

class WorkerLog;

class WorkDirectories {
 public:
  // `log` must outlive the object.
  explicit WorkDirectories(WorkerLog& log) : log_(log) {}
  WorkDirectories(const WorkDirectories&) = delete;
  WorkDirectories& operator=(const WorkDirectories&) = delete;

  // Creates the work directory: "tmp_" and a unique suffix inside
  // `path_temp` (absolute, as the configuration gives it), with access for
  // owner and group only. Fails with "OSError" naming the parent.
  void create(const std::string& path_temp);

  // The call's current work directory, and whether it was made just now
  // (the caller then registers it with the server).
  struct Choice {
    const std::string& directory;
    bool created;
  };
  // Chooses the call's current work directory: the work directory when
  // `sw_temp` is absent, otherwise the alternate directory kept for that
  // value, exactly as received. The first call with a value makes a new
  // directory "vnl_" and a unique suffix inside the directory it names (a
  // relative one, the empty one included, inside the system's directory for
  // temporary files); a kept directory that has gone from outside is logged
  // and made anew. Fails with "OSError" when the directory cannot be made.
  Choice choose(const std::optional<std::string>& sw_temp);
  // Makes the current work directory the process's current directory. The
  // worker's own, when something outside removed it (a cleaner of old
  // temporary files), is logged and made again at the same path, which the
  // server and the runtime's variables know. Fails with "OSError" naming it.
  void enter();

  // Removes every entry but the runtime's two files ("runcbl.cbc",
  // "runcbl.log", exact names) from the current work directory, which is then
  // no longer current, and from the work directory. Links are removed, never
  // what they point to. A failure to remove one entry is logged (with trace)
  // and passed over; a failure to list a directory passes out, leaving the
  // current work directory current.
  void empty();

  const std::string& wrkpath() const noexcept { return wrkpath_; }
  // SW_TEMP value as received -> its directory; it only grows.
  const std::map<std::string, std::string>& altwrkpath() const noexcept { return altwrkpath_; }
  const std::optional<std::string>& curwrkpath() const noexcept { return curwrkpath_; }

 private:
  // Lists `directory` only when the watch says entries may have appeared.
  void empty_directory(const std::string& directory, bool closing_colon);
  // Removes one listed entry unless kept; a failure is logged and marks
  // `directory` for the next emptying.
  void remove_entry(const std::filesystem::directory_entry& entry, const std::string& directory,
                    bool closing_colon);

  WorkerLog& log_;
  std::string wrkpath_;
  std::map<std::string, std::string> altwrkpath_;
  std::optional<std::string> curwrkpath_;
  platform::DirectoryWatch watch_;  // wrkpath and the alternate directories
};

}  // namespace vnl
