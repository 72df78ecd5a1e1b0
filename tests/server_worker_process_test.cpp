// The server end on its own: credentials checked per worker socket, the
// conversation with real workers on the scripted runtime and with a peer
// in this process that sends what a worker must not, the end of a worker
// (its signal, its process group, the death of the server), its output,
// and the cleanup of what it registered.
#include "server/worker_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "libvnlproto.h"
#include "server/server_context.h"
#include "worker_config.h"

namespace vnl::server {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using test::eventually;
using test::kLimit;

// Waits for the end of a process that is not this one's child any more but
// was handed to it as a subreaper; its wait status, or -1 on time-out.
int wait_orphan(pid_t pid) {
  // A pidfd becomes readable when the process ends, so poll waits at most kLimit seconds; if
  // pidfd_open fails, there is no wait and only the immediate check below decides.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd item{fd, POLLIN, 0};
    ::poll(&item, 1, static_cast<int>(kLimit * 1000));
    ::close(fd);
  }
  int status = 0;
  // With WNOHANG, a process that has not ended yet gives -1. Reaping it works only because the
  // test made this process a subreaper, so the orphan was handed here.
  return ::waitpid(pid, &status, WNOHANG) == pid ? status : -1;
}

// A peer in this process that connects as a worker does, to send what a
// real worker never would.
class FakeWorker {
 public:
  // By default the peer uses "roraza" and the server's own UUID, which the handshake accepts;
  // tests pass other credentials to provoke a refusal.
  explicit FakeWorker(const WorkerProcess& server, const std::string& user = "roraza",
                      const std::string& password = "")
      : socket_(context_, zmq::socket_type::pair) {
    socket_.set(zmq::sockopt::plain_username, user);
    // An empty password falls back to the server's UUID, so the empty password itself cannot be
    // sent through this peer.
    socket_.set(zmq::sockopt::plain_password, password.empty() ? server.uuid() : password);
    // A linger of 0 lets the destructor drop unsent messages instead of blocking on a server that
    // is gone or refused the peer.
    socket_.set(zmq::sockopt::linger, 0);
    socket_.connect(server.endpoint());
  }
  void send(std::vector<std::string> frames) {
    // Every frame except the last is sent with sndmore, so all of them arrive as a single
    // multipart message.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      socket_.send(zmq::buffer(frames[i]),
                   i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
  }
  std::string recv() {
    zmq::message_t message;
    // Blocks with no time limit; a failed receive is recorded as a test failure and returns an
    // empty string.
    EXPECT_TRUE(socket_.recv(message));
    return message.to_string();
  }

 private:
  zmq::context_t context_;
  zmq::socket_t socket_;
};

TEST(ServerZap, EachSocketAcceptsRorazaWithItsOwnUuidAndRecordsEveryRefusal) {
  ServerContext context;
  WorkerProcess first(context);
  WorkerProcess second(context);
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    const char* reason;  // nullptr: accepted
  };
  // A single accepted case, then two refused ones: the right user with the other socket's UUID,
  // and another user with the right UUID.
  const Case cases[] = {
      {"its own UUID", "roraza", first.uuid(), nullptr},
      {"the other socket's UUID", "roraza", second.uuid(), "the password is not the worker's UUID"},
      {"another user", "someone", first.uuid(), "the user name is not 'roraza'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case, destroyed at the end of the iteration, so a refused peer stops
    // retrying before the next case.
    FakeWorker peer(first, c.user, c.password);
    if (c.reason == nullptr) {
      peer.send({std::string(proto::ONLINE)});
      EXPECT_TRUE(first.wait_online(kLimit));
      // Later cases still expect 1, because refused handshakes never raise the accepted count.
      EXPECT_EQ(first.accepted_handshakes(), 1u);
      continue;
    }
    // The peer retries as long as it lives: each try is one record.
    std::optional<RefusedHandshake> refused;
    // Refusals are recorded asynchronously while the peer retries, so the test polls until one
    // with this user and reason shows up.
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : first.refused_handshakes()) {
        if (r.user == c.user && r.reason == c.reason) refused = r;
      }
      return refused.has_value();
    }));
    EXPECT_EQ(refused->domain, first.zap_domain());
    EXPECT_EQ(refused->mechanism, "PLAIN");
    EXPECT_EQ(refused->pid, -1);  // no process started for the socket
    EXPECT_EQ(first.accepted_handshakes(), 1u);
  }
  EXPECT_TRUE(second.refused_handshakes().empty());
  EXPECT_EQ(second.accepted_handshakes(), 0u);
  // second saw no refusals, so the context holding every refusal from both sockets has exactly as
  // many as first.
  EXPECT_EQ(context.refused_handshakes().size(), first.refused_handshakes().size());
}

TEST(ServerZap, TwoRealWorkersInOneContextComeOnlineEachWithItsOwnUuid) {
  ServerContext context;
  test::WorkerConfig config_a(VNL_FAKE_VCBL_DIR);
  test::WorkerConfig config_b(VNL_FAKE_VCBL_DIR);
  WorkerProcess a(context);
  WorkerProcess b(context);
  WorkerProcess impostor(context);
  a.start({VNL_POOLED_EXE}, config_a.config_file());
  b.start({VNL_BATCH_EXE}, config_b.config_file());
  // A worker that presents another worker's UUID is refused.
  impostor.start({VNL_POOLED_EXE}, config_a.config_file(), {{"VNL_0MQ_UUID", a.uuid()}});
  EXPECT_TRUE(a.wait_online(kLimit));
  EXPECT_TRUE(b.wait_online(kLimit));
  // The impostor's refusal is recognised by its pid: the socket's own process started it, so the
  // record carries that pid instead of -1.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : impostor.refused_handshakes()) {
      if (r.pid == impostor.pid()) return true;
    }
    return false;
  }));
  EXPECT_FALSE(impostor.online());
  for (WorkerProcess* w : {&a, &b}) {
    EXPECT_EQ(w->accepted_handshakes(), 1u);
    EXPECT_TRUE(w->refused_handshakes().empty());
    // An acknowledged shutdown must be followed by a normal exit, with code 0 and no signal.
    EXPECT_TRUE(w->shutdown(kLimit).acknowledged);
    EXPECT_EQ(w->wait_exit(kLimit), (ExitStatus{0, 0}));
  }
}

TEST(ServerConversation, AJobFromOnlineToCleanupOnABatchWorker) {
  ServerContext context;
  test::WorkerConfig config(VNL_FAKE_VCBL_DIR);
  std::vector<CleanupAction> noted;
  WorkerOptions options;
  options.on_register = [&](const CleanupAction& action) { noted.push_back(action); };
  WorkerProcess worker(context, options);
  worker.start({VNL_BATCH_EXE}, config.config_file());
  ASSERT_TRUE(worker.wait_online(kLimit));
  // Coming online already registers two entries, a file to delete and a tree to delete, in that
  // order.
  ASSERT_EQ(worker.cleanup_actions().size(), 2u);
  EXPECT_EQ(worker.cleanup_actions()[0].kind, "delete");
  EXPECT_EQ(worker.cleanup_actions()[1].kind, "deltree");

  // SW_TEMP makes the job open an alternate work directory, registered
  // while it runs; the progress counter reaches the handler.
  Json service = test::service_descriptor("PROGRESS");
  const Json resenv = {{"SW_TEMP", config.path_temp()}};
  const Json session = {{"ses", Json::object()}};
  ASSERT_TRUE(worker.submit(submit_arguments(service, session, resenv), "5,9;200", kLimit));
  std::vector<std::int64_t> progress;
  const auto reply = worker.wait_reply(kLimit, [&](std::int64_t v) { progress.push_back(v); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 5);
  EXPECT_EQ(progress.back(), 9);  // the final value, sent before the reply
  // The third registration is the alternate work directory that the job opened under path_temp.
  ASSERT_EQ(worker.cleanup_actions().size(), 3u);
  EXPECT_EQ(worker.cleanup_actions()[2].kind, "deltree");
  EXPECT_EQ(noted.size(), 3u);
  EXPECT_TRUE(worker.ping(kLimit));

  // Nothing is removed while the worker may still use it.
  EXPECT_THROW(worker.carry_out_cleanup(), Error);
  for (const auto& action : worker.cleanup_actions()) EXPECT_TRUE(fs::exists(action.path));

  const StopAnswer answer = worker.shutdown(kLimit);
  // The shutdown was sent and acknowledged, and no job reply came with it, since no job was
  // running.
  EXPECT_TRUE(answer.sent && answer.acknowledged && !answer.reply);
  EXPECT_EQ(worker.wait_exit(kLimit), (ExitStatus{0, 0}));
  const auto outcomes = worker.carry_out_cleanup();
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& outcome : outcomes) {
    EXPECT_TRUE(outcome.done) << outcome.message;
    EXPECT_EQ(outcome.message, "removed");
    EXPECT_FALSE(fs::exists(outcome.action.path));
  }
  // The alternate work directory was inside path_temp, so its removal leaves path_temp empty.
  EXPECT_TRUE(fs::is_empty(config.path_temp()));
  EXPECT_TRUE(worker.cleanup_actions().empty());
  EXPECT_TRUE(worker.carry_out_cleanup().empty());  // each once
}

TEST(ServerConversation, HowAJobEndsWithoutAReply) {
  struct Case {
    const char* name;
    double worker_timeout;
    void (*act)(WorkerProcess&);  // while the job runs
    ExitStatus end;
  };
  // A 0.3-second job limit ends the worker with code 84; a SIGKILL from outside ends it by signal;
  // an interrupt followed by a cancel also ends it with code 84.
  const Case cases[] = {
      {"time limit", 0.3, [](WorkerProcess&) {}, {84, 0}},
      {"killed from outside", 0, [](WorkerProcess& w) { ::kill(w.pid(), SIGKILL); }, {-1, SIGKILL}},
      {"interrupted, then cancelled",
       0,
       [](WorkerProcess& w) {
         // The interrupt runs on another thread, joined at once. After it, even an unlimited
         // wait_reply must return no reply.
         std::thread([&w] { w.interrupt(); }).join();
         EXPECT_FALSE(w.wait_reply(kNoLimit));
         const StopAnswer answer = w.cancel(kLimit);
         EXPECT_TRUE(answer.acknowledged);
       },
       {84, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerContext context;
    test::WorkerConfig config(VNL_FAKE_VCBL_DIR);
    WorkerProcess worker(context);
    worker.start({VNL_POOLED_EXE}, config.config_file());
    ASSERT_TRUE(worker.wait_online(kLimit));
    Json service = test::service_descriptor("SPIN");
    // Only the time-limit case sets a nonzero limit; the other cases set 0.
    service["worker-timeout"] = c.worker_timeout;
    ASSERT_TRUE(worker.submit(submit_arguments(service, {{"ses", Json::object()}}, Json::object()),
                              "", kLimit));
    // A ping is answered while the job is running, so the act below always hits a running job.
    ASSERT_TRUE(worker.ping(kLimit));  // the job runs: its monitor answers
    c.act(worker);
    // A reply counts as a failure. JobTimedOut is accepted only for a case that expects code 84;
    // WorkerEnded must carry exactly the expected status.
    try {
      const auto reply = worker.wait_reply(kLimit);
      ADD_FAILURE() << "a reply or nothing: " << (reply ? reply->body : "(none)");
    } catch (const JobTimedOut&) {
      EXPECT_EQ(c.end, (ExitStatus{84, 0}));
    } catch (const WorkerEnded& e) {
      EXPECT_EQ(e.status(), c.end);
      EXPECT_EQ(e.kind(), "WorkerEnded");
    }
    EXPECT_EQ(worker.wait_exit(kLimit), c.end);
    // The status returned by wait_exit is kept, so exit_status() reports the same value
    // afterwards.
    EXPECT_EQ(worker.exit_status(), c.end);
    // Once the worker has ended, a ping throws and does not just return false.
    EXPECT_THROW(worker.ping(kLimit), WorkerEnded);
  }
}

TEST(ServerConversation, AFailingStartIsReportedWithTheWorkersTraceback) {
  ServerContext context;
  WorkerProcess worker(context);
  // Without a config file the worker reports a traceback; wait_online raises it as WorkerTraceback
  // and does not wait for ONLINE.
  worker.start({VNL_POOLED_EXE});  // no VNL_CONFIG_FILE
  try {
    worker.wait_online(kLimit);
    ADD_FAILURE() << "no traceback";
  } catch (const WorkerTraceback& e) {
    EXPECT_EQ(e.reported_kind(), "AssertionError");
    EXPECT_EQ(e.text(), "AssertionError: Missing config file name (VNL_CONFIG_FILE)");
  }
  // After reporting the traceback, the worker still exits with code 0.
  EXPECT_EQ(worker.wait_exit(kLimit), (ExitStatus{0, 0}));
}

TEST(ServerConversation, MessagesAWorkerMustNotSendAreSetAsideInOrder) {
  ServerContext context;
  std::vector<std::string> ignored;
  WorkerOptions options;
  // Records the reason and the frame count of each message that is set aside, so the order of the
  // reasons can be compared.
  options.on_ignored = [&](std::string_view what, const Frames& frames) {
    ignored.push_back(std::string(what) + ": " + std::to_string(frames.size()));
  };
  WorkerProcess server(context, options);
  FakeWorker peer(server);

  const std::string reg(proto::REGISTER_TEMPLATE);
  // Sent before ONLINE: a PONG nobody asked for, a register without a value, a progress without a
  // number, a valid register whose path holds '|', and then ONLINE.
  for (const std::string& message :
       {std::string(proto::PONG), reg + "delete", std::string(proto::PROGRESS_TEMPLATE) + "x",
        reg + "deltree|/tmp/a|b", std::string(proto::ONLINE)}) {
    peer.send({message});
  }
  ASSERT_TRUE(server.wait_online(kLimit));
  // Only the three bad messages are set aside, in the order they were sent; the valid register is
  // kept.
  EXPECT_EQ(ignored, (std::vector<std::string>{"an unexpected message: 1",
                                               "a register message without a value: 1",
                                               "a malformed progress message: 1"}));
  ASSERT_EQ(server.cleanup_actions().size(), 1u);
  EXPECT_EQ(server.cleanup_actions()[0].path, "/tmp/a|b");

  // A ping nobody answers in time; its PONG, when it comes, is dropped.
  EXPECT_FALSE(server.ping(0.2));
  EXPECT_EQ(peer.recv(), proto::PING);
  ignored.clear();
  // The late PONG is dropped without a record. A retcode carrying three frames is set aside as
  // unexpected, progress 7 reaches the handler, and the two-frame retcode 401 becomes the reply.
  peer.send({std::string(proto::PONG)});
  peer.send({proto::create_retcode(200), "three", "frames"});
  peer.send({proto::create_progress(7)});
  peer.send({proto::create_retcode(401), "body"});
  std::vector<std::int64_t> values;
  const auto reply = server.wait_reply(kLimit, [&](std::int64_t v) { values.push_back(v); });
  EXPECT_EQ(reply, (JobReply{401, "body"}));
  EXPECT_EQ(values, std::vector<std::int64_t>{7});
  EXPECT_EQ(ignored, std::vector<std::string>{"an unexpected message: 3"});

  // A retcode whose status is not a number makes wait_reply throw ProtocolError and not set the
  // message aside.
  peer.send({std::string(proto::RETCODE_TEMPLATE) + "2x0", "body"});
  EXPECT_THROW(server.wait_reply(kLimit), ProtocolError);
  // The traceback text keeps its newline and its '|', so the text is not split at either.
  peer.send({proto::create_traceback("KeyError", {"KeyError: 'SVC'\nline | two"})});
  try {
    server.next(kLimit);
    ADD_FAILURE() << "no traceback";
  } catch (const WorkerTraceback& e) {
    EXPECT_EQ(e.reported_kind(), "KeyError");
    EXPECT_EQ(e.text(), "KeyError: 'SVC'\nline | two");
  }
}

// A shell whose background child prints its pid: the worker's process
// group outlives the shell unless the server ends it.
TEST(ServerProcess, TheWorkersProcessGroupEndsWithIt) {
  // Becoming a subreaper makes the orphaned background sleep a child of this process, so
  // wait_orphan can reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* name;
    const char* script;
    bool kill;
    ExitStatus end;
  };
  const Case cases[] = {
      {"killed", "sleep 600 & echo $!; wait", true, {-1, SIGKILL}},
      {"ended by itself", "sleep 600 & echo $!; read x; exit 3", false, {3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerContext context;
    std::mutex mutex;
    std::condition_variable lines_came;
    std::vector<std::string> lines;
    WorkerOptions options;
    // Standard output goes to a pipe, so the shell's echo of $! reaches on_output.
    options.standard_output = OutputTarget::pipe();
    // The callback shares lines with the wait below under mutex and wakes that wait each time it
    // adds a line.
    options.on_output = [&](pid_t, OutputStream, std::string_view line) {
      std::lock_guard<std::mutex> guard(mutex);
      lines.emplace_back(line);
      lines_came.notify_all();
    };
    WorkerProcess worker(context, options);
    worker.start({"sh", "-c", c.script});
    pid_t child = -1;
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(lines_came.wait_for(lock, std::chrono::duration<double>(kLimit),
                                      [&] { return !lines.empty(); }));
      // The first line is the pid of the background sleep, which belongs to the worker's process
      // group.
      child = std::stoi(lines[0]);
    }
    // Standard input is /dev/null: "read" ends at once, and so does the shell.
    if (c.kill) worker.kill();
    // In both cases the worker's end is expected as an event within kLimit.
    EXPECT_TRUE(worker.wait_event(kLimit));
    EXPECT_EQ(worker.wait_exit(kLimit), c.end);
    const int status = wait_orphan(child);
    // The sleep is killed with SIGKILL in both cases, including when the shell exited on its own
    // with code 3.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
}

TEST(ServerProcess, OutputPipesAreReadLineByLineToTheLastLine) {
  ServerContext context;
  std::vector<std::pair<OutputStream, std::string>> lines;
  std::vector<pid_t> pids;
  WorkerOptions options;
  options.standard_output = OutputTarget::pipe();
  options.standard_error = OutputTarget::pipe();
  options.on_output = [&](pid_t pid, OutputStream stream, std::string_view line) {
    pids.push_back(pid);
    lines.emplace_back(stream, line);
  };
  // Kept in an optional so the worker can be destroyed before the collected lines are checked.
  std::optional<WorkerProcess> worker;
  worker.emplace(context, options);
  // More than a pipe holds, so that only continuous reading lets the
  // program end; then a last line without a line end.
  worker->start(
      {"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x; echo; echo err >&2; printf last"});
  // The 200000 bytes are more than a pipe holds, so the exit can only come because the output was
  // read the whole time.
  EXPECT_EQ(worker->wait_exit(kLimit), (ExitStatus{0, 0}));
  const pid_t pid = worker->pid();
  worker.reset();  // hands on what the pipes still hold
  // Each stream in its own order; the two streams may interleave any way.
  std::vector<std::string> out;
  std::vector<std::string> err;
  for (const auto& [stream, line] : lines)
    (stream == OutputStream::out ? out : err).push_back(line);
  EXPECT_EQ(err, std::vector<std::string>{"err"});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "last");
  out.pop_back();
  std::string xs;
  for (const std::string& line : out) xs += line;
  EXPECT_EQ(xs, std::string(200000, 'x'));
  // Pieces of at most kMaxLine: the long line needs several.
  EXPECT_GE(out.size(), 200000 / ProcessLauncher::kMaxLine);
  // Every call to on_output carried the worker's pid.
  EXPECT_EQ(std::count(pids.begin(), pids.end(), pid), static_cast<long>(pids.size()));
}

TEST(ServerProcess, AProgramThatCannotRunIsNamed) {
  ServerContext context;
  // A missing path, a name found in no search directory, and a directory that cannot be executed
  // each give their own message.
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/worker", "cannot start '/nonexistent/worker': No such file or directory"},
      {"no-such-worker-program", "cannot start 'no-such-worker-program': no executable file"},
      {"/tmp", "cannot start '/tmp': Permission denied"},
  };
  for (const auto& [program, message] : cases) {
    WorkerProcess worker(context);
    try {
      worker.start({program});
      ADD_FAILURE() << program << " started";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "OSError");
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    // After a failed start, no pid is set and there is no exit status to wait for.
    EXPECT_EQ(worker.pid(), -1);
    EXPECT_FALSE(worker.wait_exit(0));
  }
}

TEST(ServerProcess, NoWorkerOutlivesAServerKilledWithSigkill) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string dir =
      fs::temp_directory_path() / ("vnl_srv_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The pipe carries the worker's pid from the forked server back to the test.
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  // The forked child plays the server; catch(...) and _exit(1) make sure it never returns into the
  // test framework.
  if (server == 0) {
    // The server: it starts a worker, says its pid and waits to be killed.
    ::close(pids[0]);
    try {
      ServerContext context;
      WorkerOptions options;
      options.parent_directory = dir;
      WorkerProcess worker(context, options);
      worker.start({"sleep", "600"});
      const pid_t pid = worker.pid();
      // The pid is written, then pause blocks until the SIGKILL from the test arrives.
      [[maybe_unused]] auto n = ::write(pids[1], &pid, sizeof pid);
      ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(pids[1]);
  pid_t worker = -1;
  ASSERT_EQ(::read(pids[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(pids[0]);
  ::kill(server, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  status = wait_orphan(worker);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vnl::server
