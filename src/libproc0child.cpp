/*
 * Builds the worker's channel: the constructor reads the endpoint and the password from the
 * environment, sets the PLAIN credentials, installs a handshake watch that reports the first
 * credential refusal, and only then connects.
 */
#include "libproc0child.h"

#include "common/platform.h"

namespace vnl {

namespace {

// An unset variable raises InvalidSocket for the socket variable and InvalidUUID otherwise, so a
// missing variable fails before any credential is set or connect is made.
std::string require_env(const char* name, bool socket_variable) {
  auto value = platform::get_env(name);
  if (!value) {
    if (socket_variable) throw InvalidSocket();
    throw InvalidUUID();
  }
  return *value;
}

}  // namespace

WorkerContext::WorkerContext()
    : context_(),
      zsocket_(context_, zmq::socket_type::pair),
      endpoint_(require_env("VNL_0MQ_SOCKET", true)),
      uuid_(require_env("VNL_0MQ_UUID", false)),
      io_(zsocket_) {
  zsocket_.set(zmq::sockopt::plain_username, kUserName);
  zsocket_.set(zmq::sockopt::plain_password, uuid_);
  io_.watch_handshakes(context_, [this](std::uint16_t event, std::uint32_t value) {
    // Refusals seen before on_refused_handshake sets a reporter are not counted, so a later
    // refusal can still be reported; refusal_told_ keeps the report to at most one.
    if (event != ZMQ_EVENT_HANDSHAKE_FAILED_AUTH || refusal_told_ || !report_refusal_) return;
    refusal_told_ = true;
    try {
      report_refusal_("The server refused the worker's credentials (handshake status " +
                      std::to_string(value) + ", user '" + kUserName +
                      "', password from VNL_0MQ_UUID)");
    } catch (...) {
    }
  });
  zsocket_.connect(endpoint_);
}

void WorkerContext::on_refused_handshake(std::function<void(const std::string&)> report) {
  report_refusal_ = std::move(report);
}

WorkerContext::~WorkerContext() {
  // A worker never gets here (it ends by immediate exit); in-process users
  // must not hang in the context's termination on unsent messages.
  try {
    zsocket_.set(zmq::sockopt::linger, 0);
  } catch (const zmq::error_t&) {
  }
}

void WorkerContext::disconnect() { io_.disconnect(endpoint_); }

}  // namespace vnl
