#include "common/directory_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace vnl::platform {

DirectoryWatch::DirectoryWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void DirectoryWatch::add(const std::string& directory) {
  State& state = directories_[directory];
  state.changed = true;
  if (fd_ < 0 || state.wd >= 0) return;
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
