/*
 * Linux versions of the platform calls, most of them thin wrappers over POSIX, glibc and
 * /proc/self that turn a failing errno into os_error. The two output paths share flush_if_free,
 * which flushes a stdio stream only when its lock can be taken at once, so a thread blocked inside
 * that stream cannot hold up an exit. write_all retries EINTR and hands back an errno instead of
 * throwing, so each caller closes its descriptor before it throws. replace_file writes a temporary
 * file beside the target, copies the old mode, syncs it and renames it over the target.
 */
#include "common/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <malloc.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/error.h"

namespace vnl::platform {

void ignore_broken_pipes() noexcept { ::signal(SIGPIPE, SIG_IGN); }

namespace {

// Writes all of `data` to `fd`; an errno value, or 0.
int write_all(int fd, std::string_view data) noexcept {
  std::size_t done = 0;
  // A short write leaves the rest for the next round, and EINTR repeats the same write.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Whether `fd` takes a write of up to PIPE_BUF bytes without waiting: a
// file or terminal always does, a pipe or socket with room for it.
bool writable_now(int fd) noexcept {
  // A zero timeout makes poll report the present state without blocking.
  pollfd item{fd, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&item, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (item.revents & POLLOUT) != 0;
}

// Flushes `stream` when its lock is free; without `wait`, only when what it
// holds fits one write the descriptor takes now.
void flush_if_free(std::FILE* stream, bool wait) noexcept {
  // A nonzero result means another thread holds the lock; the stream is left alone rather than
  // waited for. The _unlocked calls below rely on the lock taken here. Without wait, 100 pending
  // bytes on a pipe with room are flushed, while 5000 bytes, more than PIPE_BUF (4096 on Linux),
  // stay buffered.
  if (::ftrylockfile(stream) != 0) return;
  const std::size_t pending = ::__fpending(stream);
  if (pending != 0 && (wait || (pending <= PIPE_BUF && writable_now(::fileno_unlocked(stream))))) {
    ::fflush_unlocked(stream);
  }
  ::funlockfile(stream);
}

}  // namespace

void immediate_exit(int code) noexcept {
  flush_if_free(stdout, false);
  flush_if_free(stderr, false);
  // _exit skips stdio's own flush, so only what flush_if_free wrote reaches the descriptors.
  _exit(code);
}

void write_standard_output(std::string_view data, bool wait) {
  flush_if_free(stdout, wait);
  if (wait) {
    if (const int err = write_all(STDOUT_FILENO, data); err != 0) {
      throw os_error("cannot write to standard output", err);
    }
    return;
  }
  // A pipe gets a non-blocking description of its own (standard output's
  // flags are shared with other processes and stay as they are): room seen
  // by a poll could be taken by another writer before this write. A socket
  // is sent to without waiting; a file or terminal takes a write at once.
  struct stat info {};
  // When fstat fails, info stays zeroed, so both flags are false and the descriptor is handled as
  // a file or terminal, gated by writable_now.
  const bool fifo = ::fstat(STDOUT_FILENO, &info) == 0 && S_ISFIFO(info.st_mode);
  const bool socket = !fifo && S_ISSOCK(info.st_mode);
  const int fd =
      fifo ? ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC) : STDOUT_FILENO;
  if (fd < 0) return;
  while (!data.empty() && (fifo || socket || writable_now(fd))) {
    // A non-blocking pipe write of at most PIPE_BUF bytes is taken whole or refused. For example,
    // 10000 bytes go out as 4096, 4096 and 1808.
    const std::size_t chunk = std::min<std::size_t>(data.size(), PIPE_BUF);
    const ssize_t n = socket ? ::send(fd, data.data(), chunk, MSG_DONTWAIT | MSG_NOSIGNAL)
                             : ::write(fd, data.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN, EPIPE or a zero count ends the loop, and whatever is left is dropped.
    if (n <= 0) break;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Only the reopened descriptor is closed; descriptor 1 stays open.
  if (fifo) ::close(fd);
}

void pause_then_exit(int code) noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  immediate_exit(code);
}

// A padding of 0 keeps no spare memory at the top of the heap.
void release_free_memory() noexcept { ::malloc_trim(0); }

int process_id() noexcept { return static_cast<int>(::getpid()); }

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::string& value) {
  // glibc keeps every value it ever allocated for setenv and reuses one that
  // matches, so restoring the same values again and again does not grow.
  const char* current = std::getenv(name.c_str());
  if (current != nullptr && value == current) return;
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    throw os_error("cannot set environment variable '" + name + "'", errno);
  }
}

std::vector<std::string> command_line_arguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw os_error("cannot find the path of the running program", ec.value());
  return path.string();
}

std::string temp_directory() {
  std::error_code ec;
  auto path = std::filesystem::temp_directory_path(ec);
  // When the library finds no usable directory, "/tmp" is returned instead of an error.
  if (ec) return "/tmp";
  return path.string();
}

FileReadError::FileReadError(const std::string& path, int err, bool at_open)
    : OsError(std::string(at_open ? "cannot open '" : "cannot read '") + path +
                  "': " + std::strerror(err),
              err),
      at_open_(at_open) {}

std::string read_file(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileReadError(path, errno, true);
  std::string content;
  char buf[65536];
  while (content.size() < limit) {
    // This caps each read at the bytes still allowed, so with a limit of 100 a single read asks
    // for 100 bytes.
    const std::size_t want = std::min(sizeof buf, limit - content.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      const int err = errno;
      ::close(fd);
      throw FileReadError(path, err, false);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

void append_to_file(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw os_error("cannot open '" + path + "' for appending", errno);
  if (const int err = write_all(fd, data); err != 0) {
    ::close(fd);
    throw os_error("cannot write to '" + path + "'", err);
  }
  // On Linux the descriptor is released even when close reports EINTR, so that case is not an
  // error.
  if (::close(fd) != 0 && errno != EINTR) throw os_error("cannot close '" + path + "'", errno);
}

void replace_file(const std::string& path, std::string_view data) {
  std::string target = path;
  // Resolving links makes the rename replace the link's target rather than the link. When realpath
  // fails, for example because the file is missing, the path is used as given.
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  struct stat old_file {};
  const bool had_file = ::stat(target.c_str(), &old_file) == 0;

  // Created with 0666 less the file-creation mask, as any new file; an
  // existing file's permissions are then carried over.
  const std::string stem = target + ".tmp" + std::to_string(::getpid()) + ".";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = stem + std::to_string(attempt);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL refuses a leftover of the same name, so suffixes 0 to 99 are tried in turn; any other
    // error stops at once.
    if (fd < 0 && (errno != EEXIST || attempt == 99)) {
      throw os_error("cannot create a file beside '" + path + "'", errno);
    }
  }
  int err = write_all(fd, data);
  // The mask 07777 carries the permission bits and setuid, setgid and sticky, but not the owner.
  if (err == 0 && had_file && ::fchmod(fd, old_file.st_mode & 07777) != 0) err = errno;
  // Syncing before the rename puts the data on disk before the name points at it.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // A close error counts only when nothing failed before it.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    throw os_error("cannot write '" + path + "'", err);
  }
}

void restrict_file_creation_mask() { ::umask(007); }

namespace {

// Gives a directory made for the owner alone the same access for its group.
void share_with_group(const std::string& directory) {
  // The mode given to mkdir and mkdtemp is filtered by the file-creation mask, but chmod's is not,
  // so 0700 becomes 0770 here whatever the mask.
  if (::chmod(directory.c_str(), 0770) != 0) {
    throw os_error("cannot set the permissions of '" + directory + "'", errno);
  }
}

}  // namespace

std::string make_unique_directory(const std::string& parent, std::string_view prefix) {
  std::string pattern = parent;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern.append(prefix).append("XXXXXX");
  // mkdtemp rewrites the six X in place, which is why the buffer is passed writable; it creates
  // the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw os_error("cannot create a directory in '" + parent + "'", errno);
  }
  share_with_group(pattern);
  return pattern;
}

void make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    throw os_error("cannot create the directory '" + path + "'", errno);
  }
  share_with_group(path);
}

std::optional<std::string> com_code_cache_directory() { return std::nullopt; }

bool is_regular_file(const std::string& path) noexcept {
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

void change_directory(const std::string& path) {
  if (::chdir(path.c_str()) != 0)
    throw os_error("cannot enter the directory '" + path + "'", errno);
}

SharedLibrary::SharedLibrary(const std::string& path)
    : path_(path), handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* reason = ::dlerror();
    throw import_error("cannot load the library '" + path +
                       "': " + (reason != nullptr ? reason : "unknown reason"));
  }
}

void* SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  // After close_unused the handle is null, so every lookup throws.
  void* address = handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
  if (address == nullptr) {
    throw import_error(std::string("the library '") + path_ + "' has no symbol '" + name + "'");
  }
  return address;
}

void SharedLibrary::close_unused() noexcept {
  if (handle_ != nullptr) ::dlclose(handle_);
  // Nulling the handle makes a second close a no-op.
  handle_ = nullptr;
}

std::string local_time_text() {
  // The C locale object is made once, on the first call, and kept; strftime_l uses it, so "%c"
  // ignores setlocale.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[64];
  // strftime_l returns 0 when the text does not fit 64 bytes, which gives an empty string.
  const std::size_t n = ::strftime_l(buf, sizeof buf, "%c", &local, c_locale);
  return std::string(buf, n);
}

// The counter starts at 0, and non-blocking mode keeps drain from waiting when nothing was
// signalled.
Wakeup::Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw os_error("cannot create an eventfd", errno);
}

Wakeup::~Wakeup() { ::close(fd_); }

void Wakeup::signal() noexcept {
  const std::uint64_t one = 1;
  // Each write adds 1 to the counter; a failed write is ignored.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void Wakeup::drain() noexcept {
  std::uint64_t count;
  // Without EFD_SEMAPHORE one read returns the whole counter and resets it to 0, so one drain
  // clears any number of signals; on an empty counter the read fails with EAGAIN, which is
  // ignored.
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
}

}  // namespace vnl::platform
