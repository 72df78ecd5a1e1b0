// The way COBOL is usually put behind HTTP, against the worker: per request
// a CGI-style fork and exec of cgi_echo (CGIMAIN with the same service,
// BENCHECHO, compiled with cobc -x), which reads the request from standard
// input (CONTENT_LENGTH bytes) and writes a CGI header and the response to
// standard output; the harness writes the request, reads everything to the
// end and reaps the child. Against the same job through varnelCBL_pooled
// with 64 KiB buffers, in alternating blocks.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "bench_support.h"

extern char** environ;

namespace {

using namespace vnl;
using namespace vnl::bench;

constexpr std::string_view kCgiHeader = "Content-Type: application/octet-stream\r\n\r\n";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// One CGI request: fork, exec with CONTENT_LENGTH and REQUEST_METHOD in the
// environment and pipes on standard input and output, write the request,
// read the output to its end, wait for the child. Returns the output.
std::string cgi_request(const std::string& request, const std::vector<std::string>& base_env) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  std::vector<std::string> env = base_env;
  env.push_back("CONTENT_LENGTH=" + std::to_string(request.size()));
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = kCgiEchoExe;
  char* argv[] = {path.data(), nullptr};

  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec.
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) ::_exit(127);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);

  // Write and read together, so that neither side can block the other.
  std::string output;
  std::size_t written = 0;
  int to_child = in[1];
  if (request.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
    if (::poll(fds, to_child >= 0 ? 2 : 1, 10000) <= 0) fail("poll on the CGI program's pipes");
    if (to_child >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(to_child, request.data() + written, request.size() - written);
      if (n < 0 && errno != EINTR) fail("write to the CGI program");
      if (n > 0) written += static_cast<std::size_t>(n);
      if (written == request.size()) {
        ::close(to_child);
        to_child = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno != EINTR) fail("read from the CGI program");
      if (n == 0) break;
      if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (to_child >= 0) ::close(to_child);
  ::close(out[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) fail("waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the CGI program ended with status " + std::to_string(status));
  }
  return output;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"CGI-style fork and exec of the same COBOL program against varnelCBL_pooled"};
  bool quick = false;
  int rounds = 10;
  int block = 20;
  app.add_flag("--quick", quick, "fewer requests (60 per side and size)");
  CLI11_PARSE(app, argc, argv);
  if (quick) rounds = 3;

  try {
    print_title(
        format("CGI-style fork+exec of cobc -x cgi_echo (CGIMAIN + BENCHECHO) per request "
               "vs the worker (64 KiB buffers); %d requests per side and size, blocks of "
               "%d, alternating",
               rounds * block, block));
    std::cout << format("%-10s %10s %10s %8s   %10s %10s %8s   %8s\n", "request", "cgi:med",
                        "p99 us", "req/s", "worker:med", "p99 us", "jobs/s", "cgi/worker");
    std::vector<std::string> base_env;
    for (char** e = environ; *e != nullptr; ++e) base_env.emplace_back(*e);
    base_env.emplace_back("REQUEST_METHOD=POST");
    base_env.emplace_back("CONTENT_TYPE=application/octet-stream");

    Peer worker(PeerKind::worker, 64 * kKiB);
    worker.start();
    const Json session = Json{{"ses", Json{{"environ", Json{{"BENCH_USER", "bench"}}}}}};
    const std::string arguments =
        submit_arguments(bench_service("BENCHECHO", 64 * kKiB), session, Json::object());
    for (const std::size_t size : {1 * kKiB, 64 * kKiB}) {
      const std::string request = request_bytes(size);
      if (cgi_request(request, base_env) != std::string(kCgiHeader) + request) {
        throw std::runtime_error("the CGI program did not answer with its header and the request");
      }
      worker.timed_job(arguments, request, &request);
      for (int i = 0; i < 5; ++i) {
        cgi_request(request, base_env);
        worker.timed_job(arguments, request);
      }
      std::vector<double> cgi;
      std::vector<double> jobs;
      for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < block; ++i) {
          const auto begin = Clock::now();
          cgi_request(request, base_env);
          cgi.push_back(micros_since(begin));
        }
        for (int i = 0; i < block; ++i) jobs.push_back(worker.timed_job(arguments, request));
      }
      const Summary c = summarize(cgi);
      const Summary w = summarize(jobs);
      std::cout << format("%-10s %10.1f %10.1f %8.0f   %10.1f %10.1f %8.0f   %8.1f\n",
                          size_name(size).c_str(), c.median, c.p99, 1e6 * c.count / c.total,
                          w.median, w.p99, 1e6 * w.count / w.total, c.median / w.median);
    }
    worker.shutdown();
    std::cout << "   cgi/worker = CGI median / worker median; latencies in us\n";
  } catch (const std::exception& e) {
    std::cerr << "bench_cgi: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
