// A job-path speed-up of the platform seam: tells whether new entries may
// have appeared in a directory since it was last looked at, so that emptying
// the work directories after a call need not list a directory nobody wrote
// to. Main thread only.
//
// Why it is safe: an entry appears in a directory only by being created in
// it or moved into it, and the kernel reports both (inotify IN_CREATE,
// IN_MOVED_TO). Every doubt counts as "changed": a directory that cannot be
// watched, one removed or moved away, every directory after the event queue
// overflowed, and one whose emptying left an entry behind (mark()). Events
// that arrive after refresh() are kept for the next one. The kernel sees
// only what happens on this machine: a directory on a file system that
// others may write to as well (NFS, SMB, FUSE, any type not known to be
// local) is never watched and so counts as changed every time.
#pragma once

#include <map>
#include <string>

namespace vnl::platform {

// Whether a file system of this statfs f_type is known to be local, so that
// every change of its directories goes through this kernel.
bool is_local_file_system(long type) noexcept;

class DirectoryWatch {
 public:
  DirectoryWatch();
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Starts watching `directory` (again, when it was made anew); it counts as
  // changed until the next take().
  void add(const std::string& directory);
  // Reads what happened since the last refresh(); take() then answers.
  void refresh();
  // Whether `directory` may have new entries since the previous take() for
  // it (or since add()), as of the last refresh(); looking resets it. A
  // directory never added, or no longer watched, counts as changed.
  bool take(const std::string& directory);
  // Makes `directory` count as changed at its next take().
  void mark(const std::string& directory);

 private:
  struct State {
    int wd = -1;  // -1: not watched
    bool changed = true;
  };

  int fd_ = -1;
  std::map<std::string, State> directories_;
};

}  // namespace vnl::platform
