// The platform seam: everything that differs between Windows and other
// systems (file names of the runtime, line ends, file-creation mask and
// permissions, reading and writing files, the executable's path, the
// temporary directory, the process environment, dynamic loading, the local
// time, the immediate exit). The only place with #ifdef _WIN32, together with
// the job path's speed-ups beside it (page_discard, directory_watch,
// environment_snapshot). Functions are safe from any thread unless they say
// otherwise.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vnl::platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
inline constexpr std::string_view kLineEnd = "\r\n";
inline constexpr std::string_view kRuntimeExecutable = "wrun32.exe";
inline constexpr std::string_view kRuntimeLibrary = "wrun32.dll";
inline constexpr std::string_view kCtreeClientLibrary = "mtclient.dll";
#else
inline constexpr bool kWindows = false;
inline constexpr std::string_view kLineEnd = "\n";
inline constexpr std::string_view kRuntimeExecutable = "runcbl";
inline constexpr std::string_view kRuntimeLibrary = "libruncbl.so";
inline constexpr std::string_view kCtreeClientLibrary = "libmtclient.so";
#endif

// Makes writes to a pipe or socket whose reader is gone fail with EPIPE
// instead of killing the process with SIGPIPE.
void ignore_broken_pipes() noexcept;

// Ends the process at once with `code`: no destructors, no atexit handlers.
// Standard output and standard error are flushed only where that cannot
// wait: a stream whose lock another thread holds (a COBOL program blocked in
// a DISPLAY to a pipe nobody reads) or whose descriptor has no room now
// keeps its buffered bytes, which are lost.
[[noreturn]] void immediate_exit(int code) noexcept;

// Every end of a worker: a pause of 0.1 s, then immediate_exit(code).
[[noreturn]] void pause_then_exit(int code) noexcept;

// Writes `data` to standard output's descriptor at once, past the C
// library's buffer and its lock; what that buffer holds is flushed first
// when its lock is free, so the order of output is kept. With `wait` the
// write waits for room until all is written and fails with "OSError";
// without it, only what the descriptor takes at once is written and the
// rest is dropped: for a process that is ending and must not wait on a
// reader.
void write_standard_output(std::string_view data, bool wait = true);

// Gives the memory that the allocator keeps free back to the system, as far
// as it can. Costs a walk over the heap: for after a call that used much.
void release_free_memory() noexcept;

int process_id() noexcept;

// The value of an environment variable; nothing when it is not set (a
// variable set to the empty text yields an empty string).
std::optional<std::string> get_env(const char* name);

// Sets the process environment variable `name` to `value`, unless it already
// holds that value. Main thread only: the environment is process-wide.
void set_env(const std::string& name, const std::string& value);

// The command-line arguments of the process, the program name first.
std::vector<std::string> command_line_arguments();

// The absolute path of the running program's executable file.
std::string executable_path();

// The system's directory for temporary files.
std::string temp_directory();

// Restricts the process's file-creation mask so that nothing it creates
// from now on gives others any access (0o007); does nothing on Windows.
void restrict_file_creation_mask();

// Creates a new directory `<parent>/<prefix><unique suffix>` with access for
// its owner only, then (not on Windows) gives its group the same access
// (0o770). Returns its path. Fails with "OSError" naming the parent.
std::string make_unique_directory(const std::string& parent, std::string_view prefix);

// Creates the directory `path` (its parent must exist) with the same access
// as make_unique_directory gives. Fails with "OSError" naming it.
void make_directory(const std::string& path);

// The directory in which the COM support layer of the process caches
// generated code, when the platform has one (Windows); nothing elsewhere.
std::optional<std::string> com_code_cache_directory();

// Whether `path` names a regular file (a link to one counts). A path with a
// NUL byte names no file: handed to the system it would be cut short at the
// NUL and name another one.
bool is_regular_file(const std::string& path) noexcept;

// Changes the process's current directory. Fails with "OSError" naming it.
void change_directory(const std::string& path);

// A file that could not be read: the errno value, and whether it could not
// even be opened. Kind "OSError"; the message is "cannot open '<path>': ..."
// or "cannot read '<path>': ...". Callers that name the file their own way
// catch it and use error_number().
class FileReadError : public OsError {
 public:
  FileReadError(const std::string& path, int err, bool at_open);
  bool at_open() const noexcept { return at_open_; }

 private:
  bool at_open_;
};

// Reads the file at `path` whole, or its first `limit` bytes (nothing is
// read beyond them). Fails with FileReadError.
inline constexpr std::size_t kWholeFile = static_cast<std::size_t>(-1);
std::string read_file(const std::string& path, std::size_t limit = kWholeFile);

// Appends `data` to the file at `path`, creating it when missing (mode 0666
// less the file-creation mask): open, write, close. Fails with "OSError"
// naming the path.
void append_to_file(const std::string& path, std::string_view data);

// Replaces the whole content of the file at `path` with `data`, so that a
// reader finds the old content or the new, never a part: the data goes to a
// new file in the same directory, which then takes the old one's place. A
// symbolic link at `path` is followed and its target replaced; the new file
// keeps the old one's permissions. Fails with "OSError" naming the path, the
// old file left as it was.
void replace_file(const std::string& path, std::string_view data);

// A shared library opened by path, every symbol bound at once and none
// shared with other libraries (RTLD_NOW|RTLD_LOCAL on POSIX). Never closed
// once opened: what was loaded may have left exit handlers or threads behind
// that point into it. Failures are "ImportError" naming the path and, for a
// lookup, the symbol.
class SharedLibrary {
 public:
  explicit SharedLibrary(const std::string& path);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of the function or variable `name`.
  void* symbol(const char* name) const;
  const std::string& path() const noexcept { return path_; }
  // Closes it again; only for a library none of whose code has run.
  void close_unused() noexcept;

 private:
  std::string path_;
  void* handle_ = nullptr;
};

// The local time now as strftime's "%c" writes it in the C locale, whatever
// locale the process has set.
std::string local_time_text();

// A level-triggered wake-up that a poll can wait on beside a socket:
// signal() makes fd() readable until drain(). signal() is safe from any
// thread and from a signal handler.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  int fd() const noexcept { return fd_; }
  void signal() noexcept;
  void drain() noexcept;

 private:
  int fd_;
};

}  // namespace vnl::platform
