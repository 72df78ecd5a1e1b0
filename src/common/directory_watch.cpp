#include "common/directory_watch.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace vnl::platform {

namespace {

// statfs f_type values (linux/magic.h) of file systems whose every change
// this kernel makes.
constexpr long kLocalFileSystems[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0x858458f6,  // ramfs
    0xF2F52010,  // f2fs
    0x2FC12FC1,  // zfs
    0x3153464a,  // jfs
    0x52654973,  // reiserfs
    0x794c7630,  // overlayfs
};

bool on_local_file_system(const std::string& directory) noexcept {
  struct statfs info {};
  return ::statfs(directory.c_str(), &info) == 0 &&
         is_local_file_system(static_cast<long>(info.f_type));
}

}  // namespace

bool is_local_file_system(long type) noexcept {
  for (const long local : kLocalFileSystems) {
    if (type == local) return true;
  }
  return false;
}

DirectoryWatch::DirectoryWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void DirectoryWatch::add(const std::string& directory) {
  refresh();  // a directory made anew: its old watch's end is read first
  State& state = directories_[directory];
  state.changed = true;
  if (fd_ < 0 || state.wd >= 0 || !on_local_file_system(directory)) return;
  // New entries, and the directory itself going away (the next listing then
  // reports it).
  state.wd = ::inotify_add_watch(fd_, directory.c_str(),
                                 IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF);
}

void DirectoryWatch::refresh() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // EAGAIN: nothing more
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      for (auto& [directory, state] : directories_) {
        if (event->mask & IN_Q_OVERFLOW) {
          state.changed = true;  // events were lost
        } else if (state.wd == event->wd) {
          state.changed = true;
          if (event->mask & IN_IGNORED) state.wd = -1;  // gone with its directory
        }
      }
    }
  }
}

bool DirectoryWatch::take(const std::string& directory) {
  const auto it = directories_.find(directory);
  if (it == directories_.end()) return true;
  const bool changed = it->second.changed || it->second.wd < 0;
  it->second.changed = false;
  return changed;
}

void DirectoryWatch::mark(const std::string& directory) { directories_[directory].changed = true; }

}  // namespace vnl::platform
