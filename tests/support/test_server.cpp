/*
 * TestServer plays the server end for a worker: in a private mkdtemp directory it binds a PLAIN
 * PAIR socket on an ipc endpoint and answers ZAP requests with a REP socket on its own thread.
 * That thread records every handshake under zap_mutex_ and accepts only "roraza" with the expected
 * UUID. The ZAP socket is bound before the server socket, and start forks and execs the worker
 * with its variables and standard output redirected into the directory. Frames go through the
 * LockedSocket io_; wait_exit polls waitpid and caches the result. The destructor kills a worker
 * that was never reaped, stops and joins the ZAP thread, closes both sockets and removes the
 * directory.
 */
#include "test_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "common/platform.h"

// start copies the inherited environment from here.
extern char** environ;

namespace vnl::test {

namespace fs = std::filesystem;

std::string random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of canonical text plus the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

namespace {

std::string make_private_directory() {
  std::string pattern = (fs::path(platform::temp_directory()) / "vnl_srv_XXXXXX").string();
  // mkdtemp creates the directory with mode 0700, so only this user can reach the socket inside
  // it; on failure, errno goes into the thrown error.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw os_error("cannot create a private directory", errno);
  return pattern;
}

}  // namespace

// endpoint_ is built from directory_, which works because directory_ is declared, and so
// initialised, before it in the class.
TestServer::TestServer(std::string uuid)
    : uuid_(uuid.empty() ? random_uuid() : std::move(uuid)),
      directory_(make_private_directory()),
      endpoint_("ipc://" + directory_ + "/channel"),
      context_(),
      zap_socket_(context_, zmq::socket_type::rep),
      socket_(context_, zmq::socket_type::pair),
      io_(socket_) {
  // The ZAP handler must be bound before any PLAIN server socket binds.
  zap_socket_.bind("inproc://zeromq.zap.01");
  // The handler thread runs before the server socket binds, so the worker's first handshake always
  // gets an answer.
  zap_thread_ = std::thread([this] { zap_loop(); });
  socket_.set(zmq::sockopt::plain_server, 1);
  socket_.set(zmq::sockopt::linger, 0);
  socket_.bind(endpoint_);
}

TestServer::~TestServer() {
  // A worker that was already reaped through wait_exit is left alone; any other started worker is
  // killed and reaped with a blocking waitpid.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  zap_run_ = false;
  // The loop checks zap_run_ at least every 50 ms, so the join returns soon after. The thread uses
  // zap_socket_, so that socket is closed only after the join.
  zap_thread_.join();
  socket_.close();
  zap_socket_.close();
  if (!keep_directory_) {
    std::error_code ec;
    fs::remove_all(directory_, ec);
  }
}

void TestServer::zap_loop() {
  // Requests: version, request id, domain, address, identity, mechanism,
  // then the mechanism's credentials (user name and password for PLAIN).
  while (zap_run_) {
    zmq::pollitem_t item{static_cast<void*>(zap_socket_), 0, ZMQ_POLLIN, 0};
    // The short timeout is what lets the loop notice zap_run_ turning false.
    if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) == 0) continue;
    std::vector<std::string> request;
    zmq::message_t frame;
    do {
      // A failed receive stops collecting, and the frames received so far are handled as the
      // request.
      if (!zap_socket_.recv(frame, zmq::recv_flags::none)) break;
      request.push_back(frame.to_string());
    } while (frame.more());
    ZapAttempt attempt;
    // Frame 5 is the mechanism and frames 6 and 7 are the user and password; any shorter or
    // non-PLAIN request is recorded as refused with empty credentials.
    if (request.size() >= 8 && request[5] == "PLAIN") {
      attempt.user = request[6];
      attempt.password = request[7];
      attempt.accepted = attempt.user == "roraza" && attempt.password == uuid_;
    }
    {
      std::lock_guard<std::mutex> guard(zap_mutex_);
      zap_attempts_.push_back(attempt);
    }
    // The request id is echoed back so the library can match the reply to its request; it is empty
    // when the request was too short to have one.
    const std::string request_id = request.size() > 1 ? request[1] : "";
    // The reply is six frames: version, request id, status 200 or 400, status text, the user id
    // only on success, and empty metadata.
    zap_socket_.send(zmq::buffer(std::string("1.0")), zmq::send_flags::sndmore);
    zap_socket_.send(zmq::buffer(request_id), zmq::send_flags::sndmore);
    zap_socket_.send(zmq::buffer(std::string(attempt.accepted ? "200" : "400")),
                     zmq::send_flags::sndmore);
    zap_socket_.send(zmq::buffer(std::string(attempt.accepted ? "OK" : "Invalid credentials")),
                     zmq::send_flags::sndmore);
    zap_socket_.send(zmq::buffer(attempt.accepted ? attempt.user : std::string()),
                     zmq::send_flags::sndmore);
    zap_socket_.send(zmq::buffer(std::string()), zmq::send_flags::none);
  }
}

std::vector<ZapAttempt> TestServer::zap_attempts() const {
  std::lock_guard<std::mutex> guard(zap_mutex_);
  return zap_attempts_;
}

void TestServer::start(const std::string& program,
                       const std::map<std::string, std::optional<std::string>>& env) {
  // Defaults point the worker at this server and leave VNL_CONFIG_FILE unset; entries in env
  // override them, and an entry with no value removes the variable.
  std::map<std::string, std::optional<std::string>> vars = {
      {"VNL_0MQ_SOCKET", endpoint_}, {"VNL_0MQ_UUID", uuid_}, {"VNL_CONFIG_FILE", std::nullopt}};
  for (const auto& [name, value] : env) vars[name] = value;

  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // An inherited entry whose name is in vars is dropped, so each such variable is either
    // replaced below or stays removed. An entry without '=' uses its whole text as the name.
    if (!vars.contains(name)) entries.push_back(entry);
  }
  for (const auto& [name, value] : vars) {
    if (value) entries.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // envp points into entries, so entries must live and stay unchanged until execve, which runs in
  // the same call.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // fork and exec rather than posix_spawn: the child asks to be killed when
  // this process ends, so a crashed test never leaves an idle worker behind.
  const std::string out = stdout_path();
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  // Taken before the fork, so the child can tell whether the parent that started it has already
  // ended.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw os_error("cannot start '" + program + "'", errno);
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between the fork and the prctl, the death signal would never come, so the
    // child gives up with code 127.
    if (::getppid() != parent) ::_exit(127);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The output file is truncated on each start and becomes the child's standard output.
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(127);
    ::close(fd);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  pid_ = child;
  // Clears the status of any earlier child, so wait_exit waits for this one.
  exit_status_.reset();
}

std::string TestServer::stdout_text() const {
  std::ifstream in(stdout_path(), std::ios::binary);
  std::ostringstream text;
  // Reads the output file whole, byte for byte; a file that cannot be opened gives an empty
  // string.
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> TestServer::recv(double timeout) { return io_.recv(timeout); }

std::optional<Frames> TestServer::recv_multipart(double timeout) {
  return io_.recv_multipart(timeout);
}

// Untracked with timeout 0.
void TestServer::send(std::string frame) { io_.send(std::move(frame), 0, false); }

void TestServer::send_multipart(Frames frames) { io_.send_multipart(std::move(frames), 0, false); }

// Tracked, because only a tracked send tells a sent message from one that
// the socket did not take in time.
bool TestServer::send(std::string frame, double timeout) {
  // The result holds a value only when the socket took the frame within the timeout.
  return io_.send(std::move(frame), timeout, true).has_value();
}

bool TestServer::send_multipart(Frames frames, double timeout) {
  return io_.send_multipart(std::move(frames), timeout, true).has_value();
}

std::optional<std::string> TestServer::recv_until(bool (*accept)(std::string_view), double timeout,
                                                  std::vector<std::string>* skipped) {
  using clock = std::chrono::steady_clock;
  // A single deadline covers all frames: each receive gets only the time left, so skipped frames
  // cannot stretch the wait beyond timeout.
  const auto deadline = clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - clock::now()).count();
    if (left <= 0) return std::nullopt;
    auto frame = io_.recv(left);
    if (!frame) return std::nullopt;
    if (accept(*frame)) return frame;
    // Without a skipped vector, rejected frames are discarded.
    if (skipped != nullptr) skipped->push_back(std::move(*frame));
  }
}

std::optional<ExitStatus> TestServer::wait_exit(double timeout) {
  // The cached status is returned again, because the pid can be reaped only once; a pid of 0 or
  // less means no worker was started.
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    int status = 0;
    // Polled every 5 ms with WNOHANG; a timeout of 0 still gives one check. Without WUNTRACED, a
    // stopped worker is not reported.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ExitStatus result;
      if (WIFEXITED(status)) {
        // A kill by SIGKILL gives {-1, 9}, because code keeps its default of -1 when the worker
        // did not exit.
        result.code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
      }
      exit_status_ = result;
      return exit_status_;
    }
    if (clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vnl::test
