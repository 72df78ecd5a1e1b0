/*
 * Starts worker processes on a thread of its own and passes their piped output to a handler, one
 * line at a time. launch and release_output put a request that lives on the caller's stack into a
 * queue under mutex_, signal wakeup_, and wait on finished_ until the thread marks the request
 * done. Each round of run takes both queues, forks and execs the new workers, reads out and drops
 * the readers of released outputs, and marks those requests done. It then polls the wake-up
 * descriptor and every open pipe. The destructor stops the thread, joins it, and closes the pipes
 * that were never released.
 */
#include "server/process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/error.h"
#include "server/unique_fd.h"

namespace vnl::server {

namespace {

// `fd` moved above the three standard descriptors, so that the child's
// dup2 calls onto them never overwrite one another's source.
UniqueFd above_standard(UniqueFd fd) {
  // A descriptor at 0..2, which open can return when the server's own standard streams are closed,
  // is copied to the lowest free number above 2.
  if (fd.get() > STDERR_FILENO) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved) throw os_error("cannot duplicate a descriptor", errno);
  return moved;
}

UniqueFd open_or_fail(const std::string& path, int flags, const std::string& what) {
  // The mode 0644 only takes effect when O_CREAT creates the file.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!fd) throw os_error("cannot open " + what + " '" + path + "'", errno);
  return above_standard(std::move(fd));
}

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

PipeEnds make_pipe(const std::string& what) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error("cannot make a pipe for " + what, errno);
  return {above_standard(UniqueFd(fds[0])), above_standard(UniqueFd(fds[1]))};
}

// The descriptor a child's standard stream becomes: -1 to keep the
// server's. A pipe's read end goes to `read_end`.
UniqueFd target_fd(const OutputTarget& target, const char* name, UniqueFd& read_end) {
  switch (target.kind) {
    case OutputTarget::Kind::inherit:
      return UniqueFd();
    case OutputTarget::Kind::file:
      return open_or_fail(target.path, O_WRONLY | O_CREAT | O_TRUNC,
                          std::string("the file for the worker's ") + name);
    case OutputTarget::Kind::discard:
      return open_or_fail("/dev/null", O_WRONLY, "");
    case OutputTarget::Kind::pipe: {
      PipeEnds ends = make_pipe(std::string("the worker's ") + name);
      read_end = std::move(ends.read);
      return std::move(ends.write);
    }
  }
  return UniqueFd();
}

// The child's part, between fork and exec: async-signal-safe calls only.
// Writes errno to `report` and ends when something fails.
[[noreturn]] void become_worker(pid_t parent, int in, int out, int err, int report,
                                const char* program, char* const* argv, char* const* envp) {
  // The parent reads a whole int from the report pipe only on this path. After a successful exec
  // it reads end of file instead.
  const auto fail = [report] {
    const int code = errno;
    [[maybe_unused]] auto n = ::write(report, &code, sizeof code);
    ::_exit(127);
  };
  if (::setpgid(0, 0) != 0) fail();
  // The kernel sends SIGKILL to the worker when its parent goes away, so no worker outlives the
  // server.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  // If the parent died before prctl ran, no signal would ever come, so the child checks that its
  // parent is still the one that forked it.
  if (::getppid() != parent) ::_exit(127);  // the server died before the request took
  // All sources sit above 2 (see above_standard), so one dup2 cannot overwrite another's source.
  if (::dup2(in, STDIN_FILENO) < 0) fail();
  if (out >= 0 && ::dup2(out, STDOUT_FILENO) < 0) fail();
  if (err >= 0 && ::dup2(err, STDERR_FILENO) < 0) fail();
  // Ignored signals stay ignored across exec; the launcher thread's mask of
  // blocked signals would stay too.
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  // Calls for SIGKILL, SIGSTOP and numbers that cannot be set just fail; their results are
  // ignored.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &by_default, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Every other descriptor of the server closes at exec, `report` included.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program, argv, envp);
  // This is reached only when execve returned, that is, when it failed.
  fail();
  ::_exit(127);
}

}  // namespace

ProcessLauncher::ProcessLauncher() {
  thread_ = std::thread([this] { run(); });
}

ProcessLauncher::~ProcessLauncher() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The flag is set under the mutex, so a caller either queues its request before this point or
    // sees stopping_ and never waits.
    stopping_ = true;
  }
  wakeup_.signal();
  thread_.join();
  for (auto& [id, reader] : readers_) {
    for (Pipe& pipe : reader.pipes) {
      if (pipe.fd >= 0) ::close(pipe.fd);
    }
  }
}

Launched ProcessLauncher::launch(LaunchRequest request) {
  // The thread keeps only a pointer to `pending`. The caller stays in finished_.wait until done is
  // set, so the pointer stays valid while the thread uses it.
  Pending pending{std::move(request), {}, nullptr, false};
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    throw os_failure("cannot start '" + pending.request.program +
                     "': the server context is ending");
  }
  launches_.push_back(&pending);
  wakeup_.signal();
  finished_.wait(lock, [&] { return pending.done; });
  if (pending.failure) std::rethrow_exception(pending.failure);
  return pending.result;
}

void ProcessLauncher::release_output(std::uint64_t output_id) {
  if (output_id == 0) return;
  Release release{output_id, false};
  std::unique_lock<std::mutex> lock(mutex_);
  // Once stopping, nothing is queued. The destructor closes any pipes still open.
  if (stopping_) return;
  releases_.push_back(&release);
  wakeup_.signal();
  finished_.wait(lock, [&] { return release.done; });
}

void ProcessLauncher::start_one(Pending& pending) {
  const LaunchRequest& r = pending.request;
  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  for (const std::string& a : r.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : r.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const UniqueFd in = open_or_fail("/dev/null", O_RDONLY, "");
  UniqueFd out_read;
  UniqueFd err_read;
  UniqueFd out = target_fd(r.standard_output, "standard output", out_read);
  UniqueFd err = target_fd(r.standard_error, "standard error", err_read);
  // The write end is close-on-exec in the child, so a successful exec closes it and the read below
  // sees end of file.
  PipeEnds report = make_pipe("the start report");

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw os_error("cannot start '" + r.program + "'", errno);
  if (pid == 0) {
    become_worker(parent, in.get(), out.get(), err.get(), report.write.get(), r.program.c_str(),
                  argv.data(), envp.data());
  }
  // Both sides set the group, so it exists whichever runs first; after the
  // exec the child's own call has happened and this one may fail.
  ::setpgid(pid, pid);
  // The parent's copies of the write ends are closed so that end of file can arrive once the
  // child's copies close, at exec for the report pipe and at exit for the output pipes.
  report.write.reset();
  out.reset();
  err.reset();

  int code = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  // A full int is the child's errno from fail(). The child is reaped so it does not stay a zombie.
  if (n == sizeof code) {
    ::waitpid(pid, nullptr, 0);
    throw os_error("cannot start '" + r.program + "'", code);
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int error = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw os_error("cannot watch the process of '" + r.program + "'", error);
  }

  Launched launched;
  launched.pid = pid;
  if (out_read || err_read) {
    Reader reader;
    reader.pid = pid;
    reader.handler = r.on_output;
    for (auto* end : {&out_read, &err_read}) {
      if (!*end) continue;
      // Non-blocking on this side only, so a release can read what is left.
      ::fcntl(end->get(), F_SETFL, ::fcntl(end->get(), F_GETFL) | O_NONBLOCK);
      reader.pipes.push_back(
          Pipe{end->release(), end == &out_read ? OutputStream::out : OutputStream::err, ""});
    }
    launched.output_id = next_output_id_++;
    readers_.emplace(launched.output_id, std::move(reader));
  }
  launched.pidfd = pidfd.release();
  pending.result = launched;
}

void ProcessLauncher::deliver(Reader& reader, OutputStream stream, std::string_view line) {
  // Without a handler the lines are dropped, but the pipes are still read, so the worker's writes
  // are not held up.
  if (!reader.handler) return;
  try {
    reader.handler(reader.pid, stream, line);
  } catch (...) {
    // A handler that fails loses its line; the reader goes on.
  }
}

bool ProcessLauncher::read_pipe(Reader& reader, Pipe& pipe, bool drain) {
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(pipe.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    // At end of file or on an error, the unterminated rest is delivered, the pipe is closed, and
    // false tells the caller it is gone.
    if (n <= 0) {
      if (!pipe.partial.empty()) deliver(reader, pipe.stream, pipe.partial);
      pipe.partial.clear();
      ::close(pipe.fd);
      pipe.fd = -1;
      return false;
    }
    pipe.partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // If partial is "ab\ncd", "ab" is delivered, start becomes 3, and "cd" waits for more input.
    for (std::size_t end; (end = pipe.partial.find('\n', start)) != std::string::npos;
         start = end + 1) {
      deliver(reader, pipe.stream, std::string_view(pipe.partial).substr(start, end - start));
    }
    // A run of kMaxLine bytes or more without a line end goes out in kMaxLine pieces. A rest of
    // 2*kMaxLine+3 bytes sends two pieces and keeps 3 bytes.
    for (; pipe.partial.size() - start >= kMaxLine; start += kMaxLine) {
      deliver(reader, pipe.stream, std::string_view(pipe.partial).substr(start, kMaxLine));
    }
    pipe.partial.erase(0, start);
    // Without drain, a pipe gets one read per poll event, so one busy pipe cannot starve the
    // others.
    if (!drain) return true;
  }
}

void ProcessLauncher::run() {
  for (;;) {
    std::deque<Pending*> launches;
    std::deque<Release*> releases;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // The queues are swapped out so that forks and reads run without holding the mutex.
      launches.swap(launches_);
      releases.swap(releases_);
      stopping = stopping_;
    }
    for (Pending* p : launches) {
      try {
        // Requests still in the queue when the stop came fail rather than start a worker.
        if (stopping) {
          throw os_failure("cannot start '" + p->request.program +
                           "': the server context is ending");
        }
        start_one(*p);
      } catch (...) {
        p->failure = std::current_exception();
      }
    }
    for (Release* r : releases) {
      const auto it = readers_.find(r->output_id);
      // An id with no reader, such as one already released, is just marked done.
      if (it == readers_.end()) continue;
      for (Pipe& pipe : it->second.pipes) {
        if (pipe.fd < 0) continue;
        // What is left, the last line even without its line end.
        if (read_pipe(it->second, pipe, true)) {
          if (!pipe.partial.empty()) deliver(it->second, pipe.stream, pipe.partial);
          ::close(pipe.fd);
          pipe.fd = -1;
        }
      }
      readers_.erase(it);
    }
    if (!launches.empty() || !releases.empty()) {
      std::lock_guard<std::mutex> guard(mutex_);
      for (Pending* p : launches) p->done = true;
      for (Release* r : releases) r->done = true;
      finished_.notify_all();
    }
    // The thread returns only after answering everything it took. The destructor then closes the
    // remaining pipes.
    if (stopping) return;

    // The poll set: the wake-up, then every open pipe.
    std::vector<pollfd> fds = {{wakeup_.fd(), POLLIN, 0}};
    // owners runs parallel to fds. Entry 0 stands for the wake-up descriptor.
    std::vector<std::pair<Reader*, Pipe*>> owners = {{nullptr, nullptr}};
    for (auto& [id, reader] : readers_) {
      for (Pipe& pipe : reader.pipes) {
        if (pipe.fd < 0) continue;
        fds.push_back({pipe.fd, POLLIN, 0});
        owners.emplace_back(&reader, &pipe);
      }
    }
    // On a poll failure, such as EINTR, the round starts over.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
    if (fds[0].revents & POLLIN) wakeup_.drain();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      // Any event, POLLHUP or POLLERR included, leads to a read, which ends in closing the pipe at
      // end of file.
      if (fds[i].revents != 0) read_pipe(*owners[i].first, *owners[i].second, false);
    }
  }
}

}  // namespace vnl::server
