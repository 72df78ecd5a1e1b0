// Starts the worker processes of a server context and reads their standard
// output and error. WorkerProcess::start calls launch(); an owner never
// needs this class directly.
//
// The design is simple: one long-lived thread, the launcher thread, does
// every fork and exec and reads every output pipe. A child asks the kernel
// to kill it (SIGKILL) when its parent dies, and that death signal follows
// the thread that forked, not the process: a worker forked by a short-lived
// thread would be killed when that thread ends. Forking on a thread that
// lives as long as the context keeps the workers alive exactly as long as
// the context, and gone when the process ends in any way, SIGKILL included.
// The child checks that its parent is still there after asking, so a parent
// that died in between leaves no orphan either.
//
// Each child runs in a process group of its own (its pid), with standard
// input from /dev/null, the signal mask and ignored signals reset, and no
// descriptor of the server's but the three standard ones. The launcher
// thread waits in poll() on its wake-up descriptor and the open pipes, so
// it costs nothing while nothing happens.
//
// Threads: launch() and release_output() may be called from any thread; they
// hand their work to the launcher thread and wait for it. Output handlers
// run on the launcher thread and must call neither.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/platform.h"

namespace vnl::server {

// Which standard stream a line of output came from.
enum class OutputStream { out, err };

// Where a standard stream of a worker goes.
struct OutputTarget {
  enum class Kind {
    inherit,  // the server's own stream
    file,     // a file, created or emptied (path empty: WorkerProcess chooses)
    pipe,     // a pipe that the launcher thread reads, handing each line to a handler
    discard,  // /dev/null
  };
  Kind kind = Kind::inherit;
  std::string path;  // for file

  static OutputTarget inherit() { return {Kind::inherit, ""}; }
  static OutputTarget file(std::string path = "") { return {Kind::file, std::move(path)}; }
  static OutputTarget pipe() { return {Kind::pipe, ""}; }
  static OutputTarget discard() { return {Kind::discard, ""}; }
};

// Receives a worker's output one line at a time, without its line end; a
// line longer than kMaxLine comes in pieces of that size, and the last line
// before the end of the stream comes even without a line end.
using OutputHandler = std::function<void(pid_t pid, OutputStream stream, std::string_view line)>;

struct LaunchRequest {
  std::string program;                   // the file to execute
  std::vector<std::string> arguments;    // the argument vector, its name first
  std::vector<std::string> environment;  // "NAME=value", the whole environment
  OutputTarget standard_output;
  OutputTarget standard_error;
  OutputHandler on_output;  // for pipe targets
};

// A started process.
struct Launched {
  pid_t pid = -1;
  int pidfd = -1;               // readable once the process has ended; the caller closes it
  std::uint64_t output_id = 0;  // for release_output(); 0 when no stream is a pipe
};

class ProcessLauncher {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  ProcessLauncher();
  // Stops the launcher thread; every child still running gets its SIGKILL.
  ~ProcessLauncher();
  ProcessLauncher(const ProcessLauncher&) = delete;
  ProcessLauncher& operator=(const ProcessLauncher&) = delete;

  // Forks and executes the request on the launcher thread and returns once
  // the program runs. Fails with "OSError" naming the program when it cannot
  // be executed (no child is then left), or an output file or pipe cannot
  // be made.
  Launched launch(LaunchRequest request);

  // Hands on what the pipes of `output_id` still hold, then closes them; no
  // handler call for it after this returns. Call it once the process has
  // ended, so that its last lines are read.
  void release_output(std::uint64_t output_id);

 private:
  struct Pending {
    LaunchRequest request;
    Launched result;
    std::exception_ptr failure;
    bool done = false;
  };
  struct Release {
    std::uint64_t output_id = 0;
    bool done = false;
  };
  struct Pipe {
    int fd = -1;
    OutputStream stream = OutputStream::out;
    std::string partial;  // bytes after the last line end
  };
  struct Reader {
    pid_t pid = -1;
    OutputHandler handler;
    std::vector<Pipe> pipes;
  };

  void run();
  void start_one(Pending& pending);
  // Reads from a pipe and hands on its complete lines: once, or until
  // nothing is left with `drain`. False at the pipe's end, which is then
  // closed.
  bool read_pipe(Reader& reader, Pipe& pipe, bool drain);
  void deliver(Reader& reader, OutputStream stream, std::string_view line);

  platform::Wakeup wakeup_;
  std::mutex mutex_;                  // guards the queues, the done flags in them, and stopping_
  std::condition_variable finished_;  // a request in a queue is done
  std::deque<Pending*> launches_;     // written by launch(), taken by the launcher thread
  std::deque<Release*> releases_;     // written by release_output(), taken by the launcher thread
  bool stopping_ = false;
  // Launcher thread only.
  std::map<std::uint64_t, Reader> readers_;
  std::uint64_t next_output_id_ = 1;
  std::thread thread_;
};

}  // namespace vnl::server
