/*
 * Implements the server's end of one worker: the constructor makes a private directory, registers
 * a ZAP domain and binds a PAIR socket at an ipc path inside it, and start() builds the program
 * path, environment and output targets, hands them to the context's launcher and keeps the pid,
 * pidfd and output id it returns. Every wait goes through wait_ready, which polls the socket, the
 * wake-up and the pidfd together. next_until builds on it to take register, progress and traceback
 * messages and to turn the end of the process, once kEndGrace has passed, into WorkerEnded. The
 * conversation calls are loops over next_until and send_until that share pongs_owed_, so a late
 * PONG is dropped by whichever wait meets it. reap() kills the process group before a non-blocking
 * waitpid and records exit_status_, which then gates kill(), the destructor's kill and
 * carry_out_cleanup().
 */
#include "server/worker_process.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "common/bytes_literal.h"
#include "common/json_writer.h"
#include "libvnlproto.h"

// The server's own environment, copied into each worker's by start() except for the variables that
// start() sets or removes.
extern char** environ;

namespace vnl::server {

namespace fs = std::filesystem;

namespace {

// The longest path of an ipc socket (sun_path less its closing zero).
constexpr std::size_t kMaxSocketPath = 107;

// Seconds of the steady clock as a double; every deadline and end_seen_ use this clock, so they
// compare directly.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An infinite timeout (kNoLimit) stays infinite so that poll_milliseconds waits without limit; a
// timeout of 2.5 at now 100.0 gives the deadline 102.5.
double deadline_after(double timeout) { return std::isinf(timeout) ? timeout : now() + timeout; }

// Milliseconds for zmq_poll until `deadline`: -1 without one, rounded up so
// that a wait never ends before its deadline.
long poll_milliseconds(double deadline) {
  if (std::isinf(deadline)) return -1;
  const double left = deadline - now();
  // A deadline already passed still polls once without blocking, so events that are ready are
  // reported before the wait reports a timeout.
  if (left <= 0) return 0;
  // Beyond what a long holds (centuries), a wait is a wait without limit.
  const double milliseconds = std::ceil(left * 1000.0);
  // For example 0.0012 s left gives ceil(1.2) = 2 ms, not 1, so the poll cannot return just before
  // the deadline and leave the caller looping.
  return milliseconds < 9.0e15 ? static_cast<long>(milliseconds) : -1;
}

// mkdtemp replaces the XXXXXX in the pattern's own buffer, so the pattern becomes the directory's
// path; its errno goes into the OSError.
std::string make_private_directory(const std::string& parent) {
  const std::string base = parent.empty() ? platform::temp_directory() : parent;
  std::string pattern = (fs::path(base) / "vnl_srv_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw os_error("cannot create a private directory in '" + base + "'", errno);
  }
  return pattern;
}

// The file that execve runs for `name`: `name` itself when it holds a "/",
// otherwise the first executable file of that name in PATH.
std::string program_file(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The condition is <= so that a trailing ':' still yields an empty last entry: "/bin:" tries
  // /bin and then ".".
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty PATH entry, as between "::", stands for the current directory.
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    // S_ISREG keeps directories, which may carry execute bits, from matching; access() then checks
    // the execute permission.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  throw os_failure("cannot start '" + name + "': no executable file of that name in PATH");
}

// Each frame is preceded by a space and quoted, for the text of a ProtocolError.
std::string shown_frames(const Frames& frames) {
  std::string text;
  for (const auto& frame : frames) {
    text.push_back(' ');
    append_quoted_bytes(text, frame);
  }
  return text;
}

// A traceback message's field, "<kind>|<traceback text>", divided.
std::string_view before_bar(std::string_view field) {
  // The min turns npos into the whole field: "ValueError|Traceback..." gives "ValueError", and a
  // field without a bar gives the whole field here and in after_bar.
  return field.substr(0, std::min(field.find('|'), field.size()));
}
std::string_view after_bar(std::string_view field) {
  const std::size_t bar = field.find('|');
  return bar == std::string_view::npos ? field : field.substr(bar + 1);
}

bool is_pong(std::string_view message) noexcept { return message == proto::PONG; }

bool single(const Frames& frames, bool (*is)(std::string_view) noexcept) {
  return frames.size() == 1 && is(frames[0]);
}

// The job reply in `frames`, when it is one: a retcode message and a body.
// Throws ProtocolError when its status cannot be read.
std::optional<JobReply> job_reply(Frames& frames) {
  // Anything that is not exactly two frames starting with a retcode message is left for the
  // caller, with the frames untouched.
  if (frames.size() != 2 || !proto::is_retcode(frames[0])) return std::nullopt;
  std::optional<std::int64_t> status;
  try {
    status = proto::read_retcode(frames[0]);
  } catch (const std::exception&) {
  }
  if (!status) throw ProtocolError("a job reply whose retcode message is malformed", frames);
  // The body is moved out of frames[1], which the caller must not read afterwards.
  return JobReply{*status, std::move(frames[1])};
}

}  // namespace

// ---------------------------------------------------------------- results

std::string describe(const ExitStatus& status) {
  if (status.exited()) return "exit code " + std::to_string(status.code);
  // sigdescr_np gives null for a signal number it does not know.
  const char* name = ::sigdescr_np(status.signal);
  return "signal " + std::to_string(status.signal) + " (" + (name ? name : "unknown signal") + ")";
}

WorkerEnded::WorkerEnded(pid_t pid, ExitStatus status)
    : Error("WorkerEnded",
            "the worker (pid " + std::to_string(pid) + ") ended with " + describe(status)),
      status_(status) {}

WorkerTraceback::WorkerTraceback(std::string_view field)
    : Error("WorkerTraceback", std::string(after_bar(field))),
      reported_kind_(before_bar(field)),
      text_(after_bar(field)) {}

JobTimedOut::JobTimedOut(pid_t pid)
    : Error("JobTimedOut", "the worker (pid " + std::to_string(pid) +
                               ") reported that the job passed its time limit (TIMEDOUT)") {}

ProtocolError::ProtocolError(const std::string& message, Frames frames)
    : Error("ProtocolError", message + ":" + shown_frames(frames)), frames_(std::move(frames)) {}

std::string submit_arguments(const Json& service, const Json& session, const Json& resenv) {
  return json_compact(Json{{"SVC", service}, {"SES", session}, {"RES", resenv}});
}

std::string random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of canonical text and the closing zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// -------------------------------------------------------------- the unit

WorkerProcess::WorkerProcess(ServerContext& context, WorkerOptions options)
    : context_(context),
      options_(std::move(options)),
      uuid_(options_.uuid.empty() ? random_uuid() : options_.uuid),
      domain_(context.new_domain()),
      socket_(context.zmq_context(), zmq::socket_type::pair),
      io_(socket_) {
  directory_ = make_private_directory(options_.parent_directory);
  const std::string socket_path = directory_ + "/channel";
  endpoint_ = "ipc://" + socket_path;
  // Once the directory exists, every failure below removes it again and removes the domain, so a
  // failed construction leaves neither behind.
  try {
    if (socket_path.size() > kMaxSocketPath) {
      throw os_failure("the worker's socket path '" + socket_path + "' is longer than " +
                       std::to_string(kMaxSocketPath) + " bytes: give a shorter directory than '" +
                       options_.parent_directory + "'");
    }
    context_.zap().add_domain(domain_, uuid_);
    // The socket demands PLAIN credentials, checked by the context's ZAP handler under this
    // socket's own domain; a linger of 0 lets close() drop unsent messages instead of blocking.
    socket_.set(zmq::sockopt::plain_server, 1);
    socket_.set(zmq::sockopt::zap_domain, domain_);
    socket_.set(zmq::sockopt::linger, 0);
    socket_.bind(endpoint_);
  } catch (...) {
    context_.zap().remove_domain(domain_);
    std::error_code ec;
    fs::remove_all(directory_, ec);
    throw;
  }
}

WorkerProcess::~WorkerProcess() {
  // A worker not yet reaped is killed with its group and waited for with a blocking waitpid,
  // retried on EINTR, so no zombie is left.
  if (pid_ > 0 && !exit_status_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Released only after the process has been reaped, so the launcher thread hands on its last
  // output lines first.
  context_.launcher().release_output(output_id_);
  context_.zap().remove_domain(domain_);
  socket_.close();
  if (!keep_directory_) {
    std::error_code ec;
    fs::remove_all(directory_, ec);
  }
}

std::string WorkerProcess::output_path(OutputStream stream) const {
  const OutputTarget& target =
      stream == OutputStream::out ? options_.standard_output : options_.standard_error;
  // Empty for inherit, pipe and discard targets.
  if (target.kind != OutputTarget::Kind::file) return "";
  if (!target.path.empty()) return target.path;
  return directory_ + (stream == OutputStream::out ? "/worker.stdout" : "/worker.stderr");
}

void WorkerProcess::start(const std::vector<std::string>& argv,
                          const std::optional<std::string>& config_file, const Environment& extra) {
  if (pid_ > 0) throw assertion_error("the worker (pid " + std::to_string(pid_) + ") has started");
  if (argv.empty() || argv[0].empty()) throw assertion_error("no worker program to start");
  // VNL_CONFIG_FILE without a value is removed from the inherited environment; entries of `extra`
  // then replace any of the three.
  Environment vars = {
      {"VNL_0MQ_SOCKET", endpoint_}, {"VNL_0MQ_UUID", uuid_}, {"VNL_CONFIG_FILE", config_file}};
  for (const auto& [name, value] : extra) vars[name] = value;

  LaunchRequest request;
  request.program = program_file(argv[0]);
  request.arguments = argv;
  // Inherited variables are kept except those named in vars; an entry without '=' is compared as a
  // whole.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!vars.contains(std::string(entry.substr(0, entry.find('='))))) {
      request.environment.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : vars) {
    // Variables without a value are left out, which is how they are removed.
    if (value) request.environment.push_back(name + "=" + *value);
  }
  request.standard_output = options_.standard_output;
  // The path is replaced by output_path(), which fills in the private directory's default for a
  // file target without one.
  request.standard_output.path = output_path(OutputStream::out);
  request.standard_error = options_.standard_error;
  request.standard_error.path = output_path(OutputStream::err);
  request.on_output = options_.on_output;

  // launch() throws when the program cannot be executed, leaving pid_ at -1 so start() may be
  // tried again.
  const Launched launched = context_.launcher().launch(std::move(request));
  pid_ = launched.pid;
  pidfd_.reset(launched.pidfd);
  output_id_ = launched.output_id;
  context_.zap().set_pid(domain_, pid_);
}

// ---------------------------------------------------------------- waiting

WorkerProcess::Ready WorkerProcess::wait_ready(short socket_events, double deadline) {
  // Once the end has been seen the pidfd stays readable: leave it out.
  const bool watch_end = pidfd_ && !end_seen_;
  for (;;) {
    // Rebuilt on each pass because zmq_poll writes revents into the items.
    zmq_pollitem_t items[3] = {{socket_.handle(), 0, socket_events, 0},
                               {nullptr, wakeup_.fd(), ZMQ_POLLIN, 0},
                               {nullptr, pidfd_.get(), ZMQ_POLLIN, 0}};
    // With a count of 2 the pidfd item is left out, once the end has been seen or before start().
    if (zmq_poll(items, watch_end ? 3 : 2, poll_milliseconds(deadline)) < 0) {
      if (zmq_errno() == EINTR) continue;
      throw zmq::error_t();
    }
    // The socket is checked first, so a message that is ready together with the end is returned
    // before the end is reported.
    if (items[0].revents & socket_events) return Ready::socket;
    if (items[1].revents & ZMQ_POLLIN) {
      wakeup_.drain();
      return Ready::interrupted;
    }
    if (watch_end && (items[2].revents & ZMQ_POLLIN)) {
      end_seen_ = now();
      return Ready::ended;
    }
    // With an infinite deadline this never holds, and the loop polls again.
    if (now() >= deadline) return Ready::timeout;
  }
}

bool WorkerProcess::wait_event(double timeout) {
  // Once the end has been seen, a wait would return at once anyway.
  if (end_seen_) return true;
  const Ready ready = wait_ready(ZMQ_POLLIN, deadline_after(timeout));
  return ready == Ready::socket || ready == Ready::ended;
}

const std::optional<ExitStatus>& WorkerProcess::reap() {
  if (exit_status_ || pid_ <= 0) return exit_status_;
  // Until it is reaped its pid, and so its group's id, cannot be reused:
  // what its programs started is ended safely here.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t done;
  do {
    // WNOHANG returns 0 while the process still runs, and the status stays empty.
    done = ::waitpid(pid_, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return exit_status_;  // still running
  ExitStatus result;
  // When waitpid fails because something else reaped the worker, done is -1 and the result stays
  // code -1 with no signal.
  if (done == pid_ && WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (done == pid_ && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  exit_status_ = result;
  return exit_status_;
}

std::optional<ExitStatus> WorkerProcess::wait_exit(double timeout) {
  if (pid_ <= 0 || exit_status_) return exit_status_;
  // No socket events are asked for, so only the end, interrupt() or the deadline end this wait.
  if (!end_seen_ && wait_ready(0, deadline_after(timeout)) != Ready::ended) return std::nullopt;
  return reap();
}

void WorkerProcess::kill(int signal) {
  // The negative pid addresses the process group, whose id is the worker's pid.
  if (pid_ > 0 && !exit_status_) ::kill(-pid_, signal);
}

// ------------------------------------------------------------ conversation

void WorkerProcess::ignored(std::string_view what, const Frames& frames) const {
  if (options_.on_ignored) options_.on_ignored(what, frames);
}

bool WorkerProcess::drop_owed_pong(const Frames& frames) {
  if (pongs_owed_ == 0 || !single(frames, is_pong)) return false;
  --pongs_owed_;
  return true;
}

std::optional<Frames> WorkerProcess::next_until(double deadline,
                                                const ProgressHandler& on_progress) {
  for (;;) {
    // Once the end has been seen at, say, 50.0, the wait reads until 50.25 at most, or until the
    // caller's deadline if that comes first.
    const double grace_end = end_seen_ ? *end_seen_ + kEndGrace : kNoLimit;
    const Ready ready = wait_ready(ZMQ_POLLIN, std::min(deadline, grace_end));
    if (ready == Ready::ended) continue;  // what it sent before is read within the grace
    if (ready == Ready::interrupted) return std::nullopt;
    if (ready == Ready::timeout) {
      // A timeout before the grace has ended is the caller's own deadline; only one at or after
      // the grace's end means the worker is gone.
      if (now() < grace_end) return std::nullopt;
      reap();
      throw WorkerEnded(pid_, exit_status_.value_or(ExitStatus{}));
    }
    auto frames = io_.recv_multipart(0);
    if (!frames) continue;
    if (frames->size() == 1) {
      const std::string& message = frames->front();
      if (proto::is_register(message)) {
        if (auto action = read_cleanup_action(message)) {
          actions_.push_back(*action);
          if (options_.on_register) options_.on_register(actions_.back());
        } else {
          ignored("a register message without a value", *frames);
        }
        continue;
      }
      if (proto::is_progress(message)) {
        std::optional<std::int64_t> value;
        try {
          value = proto::read_progress(message);
        } catch (const std::exception&) {
        }
        if (!value) {
          ignored("a malformed progress message", *frames);
        } else if (on_progress) {
          on_progress(*value);
        }
        continue;
      }
      if (proto::is_traceback(message)) {
        // The first field of the traceback message is "<kind>|<text>".
        throw WorkerTraceback(proto::read_traceback(message)->front());
      }
    }
    return frames;
  }
}

std::optional<Frames> WorkerProcess::next(double timeout) {
  return next_until(deadline_after(timeout), options_.on_progress);
}

bool WorkerProcess::send_until(Frames frames, double deadline) {
  const int more = frames.size() > 1 ? ZMQ_SNDMORE : 0;
  for (;;) {
    // Checked on every pass: a wait_ready that reports the end sets end_seen_, so the next pass
    // fails here.
    if (end_seen_) {
      reap();
      throw WorkerEnded(pid_, exit_status_.value_or(ExitStatus{}));
    }
    // A connected socket takes the message at once, so the first try needs
    // no poll. The first frame, a short protocol word, is copied and stays
    // in place when the socket cannot take it; once it has gone in, the
    // socket takes the rest of the message.
    if (zmq_send(socket_.handle(), frames[0].data(), frames[0].size(), ZMQ_DONTWAIT | more) >= 0) {
      if (more) {
        io_.send_multipart(Frames(std::make_move_iterator(frames.begin() + 1),
                                  std::make_move_iterator(frames.end())),
                           0, false);
      }
      return true;
    }
    // EAGAIN means the socket cannot take the message now, as when no worker is connected; any
    // other error is thrown.
    if (zmq_errno() != EAGAIN) throw zmq::error_t();
    const Ready ready = wait_ready(ZMQ_POLLOUT, deadline);
    // Ready::socket or Ready::ended loops back for another try or for the WorkerEnded above.
    if (ready == Ready::interrupted || ready == Ready::timeout) return false;
  }
}

bool WorkerProcess::wait_online(double timeout) {
  // One deadline for the whole loop, so unexpected messages do not lengthen the wait.
  const double deadline = deadline_after(timeout);
  for (;;) {
    auto frames = next_until(deadline, options_.on_progress);
    if (!frames) return false;
    if (single(*frames, proto::is_online)) {
      online_ = true;
      return true;
    }
    if (!drop_owed_pong(*frames)) ignored("an unexpected message", *frames);
  }
}

bool WorkerProcess::submit(std::string arguments, std::string request, double timeout) {
  // Not from an initializer list, which would copy the request.
  Frames frames(3);
  frames[0] = proto::SUBMIT;
  frames[1] = std::move(arguments);
  frames[2] = std::move(request);
  return send_until(std::move(frames), deadline_after(timeout));
}

std::optional<JobReply> WorkerProcess::wait_reply(double timeout,
                                                  const ProgressHandler& on_progress) {
  const double deadline = deadline_after(timeout);
  // An empty handler given by the caller falls back to the options' handler.
  const ProgressHandler& progress = on_progress ? on_progress : options_.on_progress;
  for (;;) {
    auto frames = next_until(deadline, progress);
    if (!frames) return std::nullopt;
    // A job reply is tried before TIMEDOUT; a malformed reply throws ProtocolError from job_reply.
    if (auto reply = job_reply(*frames)) return reply;
    if (single(*frames, proto::is_timedout)) throw JobTimedOut(pid_);
    if (!drop_owed_pong(*frames)) ignored("an unexpected message", *frames);
  }
}

bool WorkerProcess::ping(double timeout) {
  const double deadline = deadline_after(timeout);
  if (!send_until({std::string(proto::PING)}, deadline)) return false;
  // Raised only once the PING was taken; if the wait below times out, the count stays raised and
  // the late PONG is dropped by a later wait.
  ++pongs_owed_;
  for (;;) {
    auto frames = next_until(deadline, options_.on_progress);
    if (!frames) return false;
    if (drop_owed_pong(*frames)) return true;
    ignored("an unexpected message", *frames);
  }
}

StopAnswer WorkerProcess::stop(std::string_view request, bool (*is_ack)(std::string_view) noexcept,
                               double timeout) {
  const double deadline = deadline_after(timeout);
  StopAnswer answer;
  answer.sent = send_until({std::string(request)}, deadline);
  if (!answer.sent) return answer;
  for (;;) {
    auto frames = next_until(deadline, options_.on_progress);
    if (!frames) return answer;
    // The acknowledgement ends the wait; a job reply that came before it is kept in answer.reply,
    // and the latest one wins.
    if (single(*frames, is_ack)) {
      answer.acknowledged = true;
      return answer;
    }
    if (auto reply = job_reply(*frames)) {
      answer.reply = std::move(reply);
    } else if (!drop_owed_pong(*frames)) {
      ignored("an unexpected message", *frames);
    }
  }
}

StopAnswer WorkerProcess::cancel(double timeout) {
  return stop(proto::CANCEL, proto::is_cancel_ack, timeout);
}

StopAnswer WorkerProcess::shutdown(double timeout) {
  return stop(proto::SHUTDOWN, proto::is_shutdown_ack, timeout);
}

// -------------------------------------------------------------- cleanup

std::vector<CleanupOutcome> WorkerProcess::carry_out_cleanup() {
  // Before start() pid_ is -1, so the check passes and the loop finds no actions.
  if (pid_ > 0 && !exit_status_) {
    throw assertion_error("refusing to remove what the worker (pid " + std::to_string(pid_) +
                          ") registered: it has not been seen to end");
  }
  std::vector<CleanupOutcome> outcomes;
  for (CleanupAction& action : actions_) {
    CleanupOutcome outcome;
    try {
      outcome.message = carry_out(action);
      outcome.done = true;
    } catch (const std::exception& e) {
      outcome.message = e.what();
    }
    // The action is moved into its outcome only after carry_out, and actions_ is then cleared, so
    // each action is carried out once.
    outcome.action = std::move(action);
    outcomes.push_back(std::move(outcome));
  }
  actions_.clear();
  return outcomes;
}

std::vector<RefusedHandshake> WorkerProcess::refused_handshakes() const {
  return context_.zap().refused(domain_);
}

std::uint64_t WorkerProcess::accepted_handshakes() const {
  return context_.zap().accepted(domain_);
}

// ---------------------------------------------------------------- raw frames

std::optional<std::string> WorkerProcess::recv(double timeout) { return io_.recv(timeout); }

std::optional<Frames> WorkerProcess::recv_multipart(double timeout) {
  return io_.recv_multipart(timeout);
}

void WorkerProcess::send(std::string frame) { io_.send(std::move(frame), 0, false); }

void WorkerProcess::send_multipart(Frames frames) {
  io_.send_multipart(std::move(frames), 0, false);
}

// Tracked, because only a tracked send tells a sent message from one that
// the socket did not take in time.
bool WorkerProcess::send(std::string frame, double timeout) {
  // The tracked send is what tells a sent message from one the socket did not take in time; an
  // empty result becomes false.
  return io_.send(std::move(frame), timeout, true).has_value();
}

bool WorkerProcess::send_multipart(Frames frames, double timeout) {
  return io_.send_multipart(std::move(frames), timeout, true).has_value();
}

}  // namespace vnl::server
