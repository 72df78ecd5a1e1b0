// bench_bare_echo: the floor that the worker is measured against. It
// connects to its server exactly as a worker does (a PAIR socket, PLAIN with
// the user name "roraza" and VNL_0MQ_UUID as password, VNL_0MQ_SOCKET as
// endpoint, no other socket option), sends ONLINE and then answers, with
// blocking receives and no readiness waits:
// - SUBMIT and its two frames: the two frames of a job reply, retcode 200
//   and the request's bytes, handed back without a copy and without looking
//   at the submit arguments. A request "BUSY<20 digits>" is the one job with
//   a body: it spins until that moment (microseconds since the epoch, wall
//   clock) and answers with the moment it ended, as BUSYWAIT does in COBOL.
// - PING: PONG. SHUTDOWN: SHUTDOWN_ACK, then the end after 0.1 s.
// Anything else is ignored. One thread; it runs until SHUTDOWN or a failure.
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <zmq.hpp>

#include "libvnlproto.h"

namespace {

using namespace vnl;

std::int64_t wall_micros() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The answer to a BUSY request, or nothing for any other request.
bool busy_answer(std::string_view request, std::string& answer) {
  constexpr std::string_view kBusy = "BUSY";
  if (request.size() != kBusy.size() + 20 || request.substr(0, kBusy.size()) != kBusy) return false;
  std::int64_t deadline = 0;
  const char* digits = request.data() + kBusy.size();
  if (std::from_chars(digits, digits + 20, deadline).ec != std::errc()) return false;
  std::int64_t now = wall_micros();
  while (now < deadline) now = wall_micros();
  char text[21];
  std::snprintf(text, sizeof text, "%020lld", static_cast<long long>(now));
  answer = text;
  return true;
}

void send(zmq::socket_t& socket, std::string_view frame,
          zmq::send_flags flags = zmq::send_flags::none) {
  socket.send(zmq::const_buffer(frame.data(), frame.size()), flags);
}

int run() {
  const char* endpoint = std::getenv("VNL_0MQ_SOCKET");
  const char* uuid = std::getenv("VNL_0MQ_UUID");
  if (endpoint == nullptr || uuid == nullptr) {
    std::fprintf(stderr, "bench_bare_echo: VNL_0MQ_SOCKET and VNL_0MQ_UUID must be set\n");
    return 2;
  }
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::pair);
  socket.set(zmq::sockopt::plain_username, "roraza");
  socket.set(zmq::sockopt::plain_password, uuid);
  socket.connect(endpoint);
  send(socket, proto::ONLINE);

  const std::string retcode = proto::create_retcode(200);
  std::string answer;
  for (;;) {
    zmq::message_t message;
    if (!socket.recv(message, zmq::recv_flags::none)) continue;
    const std::string_view text = message.to_string_view();
    if (proto::is_submit(text)) {
      zmq::message_t arguments;
      zmq::message_t request;
      if (!socket.recv(arguments, zmq::recv_flags::none)) continue;
      if (!socket.recv(request, zmq::recv_flags::none)) continue;
      send(socket, retcode, zmq::send_flags::sndmore);
      if (busy_answer(request.to_string_view(), answer)) {
        send(socket, answer);
      } else {
        socket.send(request, zmq::send_flags::none);
      }
    } else if (proto::is_ping(text)) {
      send(socket, proto::PONG);
    } else if (proto::is_shutdown(text)) {
      send(socket, proto::SHUTDOWN_ACK);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::fflush(stdout);
      ::_exit(0);
    }
  }
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_bare_echo: %s\n", e.what());
    return 1;
  }
}
