// The server's end of one worker process, from its start to its cleanup:
// the PAIR socket it connects to (an ipc endpoint in a private directory),
// the credentials it must present, the process itself, and the conversation
// with it: ONLINE, jobs with their progress, PING, CANCEL and SHUTDOWN, and
// the register messages whose files and directories are removed once the
// worker has ended. vnl_gateway keeps one per worker slot; vnl_dispatch,
// the tests and the benchmarks use it the same way.
//
// Design. The socket is bound at construction, in a fresh directory below
// the one the owner gives, with a ZAP domain of its own under which the
// context's ZAP handler accepts only the user "roraza" with this worker's
// UUID (a fresh random one unless the owner names it). start() has the
// context's launcher thread fork and execute the worker with
// VNL_0MQ_SOCKET, VNL_0MQ_UUID and VNL_CONFIG_FILE in its environment, in a
// process group of its own and with a death signal that ends it with the
// server. Every wait polls three things at once: the socket, a pidfd that
// becomes readable when the process ends, and a wake-up that interrupt()
// signals; so a wait ends as soon as the worker answers, ends, or the owner
// needs the thread back, and an idle owner uses no processor time.
//
// Messages the worker may send at any moment are handled inside every wait
// of the conversation: a register message is noted as a cleanup action
// (and handed to on_register), a progress message goes to the progress
// handler, a PONG owed for an earlier ping is dropped, and a traceback
// message ends the wait with WorkerTraceback. Anything else that the wait
// did not ask for goes to on_ignored. When the process has ended, what it
// sent before is still read (for up to kEndGrace after the end is seen);
// then the wait fails with WorkerEnded. Once it has ended the process
// group is killed, so nothing its programs started outlives it, and the
// process is reaped.
//
// Results: the expected absence of an answer (the time ran out, or
// interrupt() was called) is an empty optional or false; failures throw:
// WorkerEnded, WorkerTraceback, JobTimedOut, ProtocolError (below), and
// Error "OSError" or zmq::error_t from the system.
//
// Threads: one thread at a time uses a WorkerProcess, its owner; it may be
// handed to another thread with the usual synchronisation. interrupt() is
// the exception: any thread, or a signal handler, may call it. The
// handlers on_register, on_progress and on_ignored run on the owner's
// thread inside the call that read the message; on_output runs on the
// context's launcher thread and must not call into this library.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zmq.hpp>

#include "common/error.h"
#include "common/json_value.h"
#include "common/platform.h"
#include "libproc0common.h"
#include "server/cleanup_actions.h"
#include "server/process_launcher.h"
#include "server/server_context.h"
#include "server/unique_fd.h"

namespace vnl::server {

// A time limit that never runs out: waits as long as it takes.
inline constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// How long a wait still reads the socket after the process has ended.
inline constexpr double kEndGrace = 0.25;

// How a worker process ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // exit code when exited
  int signal = 0;  // signal number when killed
  bool exited() const noexcept { return signal == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// "exit code 99", "signal 9 (Killed)".
std::string describe(const ExitStatus& status);

// The answer to a job: the status of the retcode message and the body.
struct JobReply {
  std::int64_t status = 0;
  std::string body;
  bool operator==(const JobReply&) const = default;
};

// What came back for CANCEL or SHUTDOWN.
struct StopAnswer {
  bool sent = false;              // the socket took the request in time
  bool acknowledged = false;      // the acknowledgement came in time
  std::optional<JobReply> reply;  // a job reply the worker had sent before it got the request
};

// What carry_out_cleanup() did with one registered action.
struct CleanupOutcome {
  CleanupAction action;
  bool done = false;    // removed, or already gone
  std::string message;  // "removed", "already gone", or the failure's traceback text
};

// The process ended (exit code or signal) while an answer was awaited.
class WorkerEnded : public Error {
 public:
  WorkerEnded(pid_t pid, ExitStatus status);
  const ExitStatus& status() const noexcept { return status_; }

 private:
  ExitStatus status_;
};

// The worker reported a failure of its own in a traceback message; it ends
// with exit code 0 right after.
class WorkerTraceback : public Error {
 public:
  // `field`: the traceback message's field, "<kind>|<traceback text>".
  explicit WorkerTraceback(std::string_view field);
  // The error kind name the worker gave, and its traceback text.
  const std::string& reported_kind() const noexcept { return reported_kind_; }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string reported_kind_;
  std::string text_;
};

// The worker reported TIMEDOUT: the job passed its time limit, and the
// worker ends with exit code 84.
class JobTimedOut : public Error {
 public:
  explicit JobTimedOut(pid_t pid);
};

// The worker sent a job reply that cannot be read.
class ProtocolError : public Error {
 public:
  ProtocolError(const std::string& message, Frames frames);
  const Frames& frames() const noexcept { return frames_; }

 private:
  Frames frames_;
};

// The second frame of a job submission: compact JSON with the members
// "SVC" (service descriptor), "SES" (session document) and "RES"
// (resource environment).
std::string submit_arguments(const Json& service, const Json& session, const Json& resenv);

// A fresh random UUID in canonical form.
std::string random_uuid();

// Handlers of what arrives during the waits.
using RegisterHandler = std::function<void(const CleanupAction& action)>;
using ProgressHandler = std::function<void(std::int64_t value)>;
// `what` says why the message was not used: "an unexpected message", "a
// register message without a value", "a malformed progress message".
using IgnoredHandler = std::function<void(std::string_view what, const Frames& frames)>;

struct WorkerOptions {
  // The private directory (socket, output files) is made below this one;
  // the system's directory for temporary files when empty. The socket's
  // path must stay within 107 bytes.
  std::string parent_directory;
  // The password the worker must present; a fresh random UUID when empty.
  std::string uuid;
  // A file target without a path means "worker.stdout" or "worker.stderr"
  // in the private directory.
  OutputTarget standard_output = OutputTarget::file();
  OutputTarget standard_error = OutputTarget::inherit();
  OutputHandler on_output;  // for pipe targets, on the launcher thread
  RegisterHandler on_register;
  ProgressHandler on_progress;  // wait_reply() may name one of its own
  IgnoredHandler on_ignored;
};

class WorkerProcess {
 public:
  // Variables set (or, without a value, removed) on top of the environment
  // that the worker inherits from the server.
  using Environment = std::map<std::string, std::optional<std::string>>;

  // Makes the private directory, registers the ZAP domain and binds the
  // socket. Fails with "OSError" when the directory cannot be made or the
  // socket path is too long, with zmq::error_t when the bind fails.
  explicit WorkerProcess(ServerContext& context, WorkerOptions options = {});
  // Kills a process that still runs (its group) and reaps it, closes the
  // socket and removes the private directory unless keep_directory() was
  // called. Registered cleanup actions not yet carried out stay undone.
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  const std::string& endpoint() const noexcept { return endpoint_; }
  const std::string& uuid() const noexcept { return uuid_; }
  const std::string& directory() const noexcept { return directory_; }
  const std::string& zap_domain() const noexcept { return domain_; }
  void keep_directory() noexcept { keep_directory_ = true; }

  // ----------------------------------------------------------------- start

  // Starts the program `argv[0]` (a path, or a name looked up in PATH; no
  // shell) with the arguments `argv`, VNL_0MQ_SOCKET and VNL_0MQ_UUID set
  // to this end's endpoint and UUID, VNL_CONFIG_FILE to `config_file` (unset
  // without one), and `extra` on top, which may also change or remove the
  // first three. Once per WorkerProcess. Fails with "OSError" when the
  // program cannot be executed.
  void start(const std::vector<std::string>& argv,
             const std::optional<std::string>& config_file = std::nullopt,
             const Environment& extra = {});
  // The process id; -1 before start().
  pid_t pid() const noexcept { return pid_; }
  // Where standard output or error goes when its target is a file.
  std::string output_path(OutputStream stream) const;

  // ---------------------------------------------------------- conversation
  // Time limits are in seconds (kNoLimit: none); each of these may throw
  // WorkerEnded or WorkerTraceback.

  // Waits for ONLINE; false when it did not come in time. The register
  // messages before it are noted.
  bool wait_online(double timeout);
  bool online() const noexcept { return online_; }

  // Sends the three frames of a job (SUBMIT, the submit arguments, the
  // request) as one message; false when the socket could not take it in
  // time (no worker connected). Checks nothing about the job.
  bool submit(std::string arguments, std::string request, double timeout);

  // Waits for the job reply, handing each progress message to
  // `on_progress` (the options' handler when empty). Nothing when the time
  // ran out. Throws JobTimedOut when the worker reports TIMEDOUT and
  // ProtocolError for a reply whose status cannot be read.
  std::optional<JobReply> wait_reply(double timeout, const ProgressHandler& on_progress = {});

  // PING, and the wait for PONG; false when none came in time (or the
  // socket could not take the PING). A PONG that comes later is dropped.
  bool ping(double timeout);

  // CANCEL or SHUTDOWN, and the wait for its acknowledgement. `timeout`
  // covers both the send and the wait.
  StopAnswer cancel(double timeout);
  StopAnswer shutdown(double timeout);

  // The next message that the wait's handling above does not take (a job
  // reply, ONLINE, an acknowledgement, ...); nothing when the time ran out.
  // The operations above are made of it.
  std::optional<Frames> next(double timeout);

  // ------------------------------------------------------------------ end

  // Waits for the process to end and reaps it; nothing when it still runs
  // after `timeout`, or before start().
  std::optional<ExitStatus> wait_exit(double timeout);
  // How it ended, once a wait has seen it. Code -1 and no signal when
  // something else in the server process reaped it first.
  const std::optional<ExitStatus>& exit_status() const noexcept { return exit_status_; }
  // When a wait first saw that the process had ended (seconds of the
  // steady clock); what it sent before is read until kEndGrace after that.
  const std::optional<double>& end_seen() const noexcept { return end_seen_; }
  // Sends `signal` to the worker's process group: the worker and whatever
  // its programs started. Nothing once the worker has been reaped.
  void kill(int signal = SIGKILL);

  // The cleanup actions registered so far, in order, not yet carried out.
  const std::vector<CleanupAction>& cleanup_actions() const noexcept { return actions_; }
  // Carries out the registered actions, each once, and says what became of
  // each. Refuses ("AssertionError", nothing touched) while the process may
  // still run: call it after wait_exit() has seen the end.
  std::vector<CleanupOutcome> carry_out_cleanup();

  // Refused handshakes of this worker's socket, oldest first, and the
  // number accepted: a worker that never came online either never
  // connected or was refused, and these say which.
  std::vector<RefusedHandshake> refused_handshakes() const;
  std::uint64_t accepted_handshakes() const;

  // ------------------------------------------- waiting with other events

  // The socket, for zmq_pollitem_t::socket (ZMQ_POLLIN: a message waits),
  // and the pidfd (-1 before start), readable once the process has ended.
  // Read with next() or the operations above, never with zmq calls.
  void* socket_handle() noexcept { return socket_.handle(); }
  int exit_fd() const noexcept { return pidfd_.get(); }
  // Waits until a message waits or the process has ended (true), or the
  // time ran out or interrupt() was called (false). Reads nothing.
  bool wait_event(double timeout);
  // Ends the current wait of the owner's thread, or the next one, at once:
  // it returns as if its time had run out. Any thread; async-signal-safe.
  void interrupt() noexcept { wakeup_.signal(); }

  // -------------------------------------------------------------- raw frames
  // The channel as it is, for tests and tools that must send or read
  // particular bytes: no handling, no look at the process, not
  // interruptible. Time limits as in the operations above, except that 0
  // means "without a readiness wait" (a receive then blocks until a frame
  // comes).

  std::optional<std::string> recv(double timeout);
  std::optional<Frames> recv_multipart(double timeout);
  // Blocks until the socket takes the frames.
  void send(std::string frame);
  void send_multipart(Frames frames);
  // False when the socket could not take them in time.
  bool send(std::string frame, double timeout);
  bool send_multipart(Frames frames, double timeout);

 private:
  // What ended a poll: the socket's events, the end of the process (told
  // once), interrupt(), or the deadline.
  enum class Ready { socket, ended, interrupted, timeout };

  // Polls the socket for `socket_events`, the pidfd and the wake-up until
  // `deadline` (seconds of the steady clock).
  Ready wait_ready(short socket_events, double deadline);
  // The next message, after the handling of register, progress and
  // traceback messages; throws WorkerEnded after the grace.
  std::optional<Frames> next_until(double deadline, const ProgressHandler& on_progress);
  // Sends one whole message within the deadline.
  bool send_until(Frames frames, double deadline);
  bool drop_owed_pong(const Frames& frames);
  void ignored(std::string_view what, const Frames& frames) const;
  StopAnswer stop(std::string_view request, bool (*is_ack)(std::string_view) noexcept,
                  double timeout);
  // Reaps the process when it has ended (after killing its group); the
  // exit status then.
  const std::optional<ExitStatus>& reap();

  ServerContext& context_;
  WorkerOptions options_;
  std::string uuid_;
  std::string directory_;
  std::string endpoint_;
  std::string domain_;
  bool keep_directory_ = false;
  zmq::socket_t socket_;
  LockedSocket io_;
  platform::Wakeup wakeup_;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::uint64_t output_id_ = 0;
  std::optional<ExitStatus> exit_status_;
  std::optional<double> end_seen_;  // when a wait first saw the process ended (steady clock)
  bool online_ = false;
  int pongs_owed_ = 0;
  std::vector<CleanupAction> actions_;
};

}  // namespace vnl::server
