/*
 * Runs the ZAP side of a ZeroMQ context: a REP socket bound at the context's ZAP endpoint is
 * served by a thread that reads each request's frames, checks them against the registered domains,
 * records a refusal or counts an acceptance, and sends a six-frame reply. Owners add, update and
 * drop domains from other threads while that thread runs, and both sides touch domains_ and
 * refused_ only with mutex_ held.
 */
#include "server/zap_handler.h"

#include <cerrno>

namespace vnl::server {

namespace {

// Where libzmq sends the ZAP requests of a context's sockets.
constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";

// Frames of a ZAP request: version, request id, domain, address, routing
// id, mechanism, then the mechanism's credentials (for PLAIN: user name and
// password).
enum ZapFrame : std::size_t { kVersion, kRequestId, kDomain, kAddress, kRoutingId, kMechanism };

}  // namespace

ZapHandler::ZapHandler(zmq::context_t& context) : socket_(context, zmq::socket_type::rep) {
  // With linger 0, closing the socket drops any unsent reply instead of waiting for it.
  socket_.set(zmq::sockopt::linger, 0);
  socket_.bind(kZapEndpoint);
  // The thread starts last because run() uses socket_ at once, so the socket must already be
  // bound.
  thread_ = std::thread([this] { run(); });
}

ZapHandler::~ZapHandler() {
  // The order matters: the signal wakes the poll in run(), join waits for the loop to return, and
  // only then is socket_ closed, since the thread is its one user.
  stop_.signal();
  thread_.join();
  socket_.close();
}

void ZapHandler::add_domain(const std::string& domain, const std::string& password) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Adding a domain again replaces its entry, which resets pid to -1 and the accepted count to 0.
  domains_[domain] = Domain{password, -1, 0};
}

void ZapHandler::set_pid(const std::string& domain, pid_t pid) {
  std::lock_guard<std::mutex> guard(mutex_);
  // An unregistered domain is ignored, so set_pid never creates an entry.
  if (auto it = domains_.find(domain); it != domains_.end()) it->second.pid = pid;
}

void ZapHandler::remove_domain(const std::string& domain) {
  std::lock_guard<std::mutex> guard(mutex_);
  domains_.erase(domain);
}

std::vector<RefusedHandshake> ZapHandler::refused(const std::string& domain) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<RefusedHandshake> out;
  for (const auto& r : refused_) {
    // An empty domain selects every refusal; a malformed request's refusal has an empty domain, so
    // it shows only in the unfiltered list.
    if (domain.empty() || r.domain == domain) out.push_back(r);
  }
  return out;
}

std::uint64_t ZapHandler::accepted(const std::string& domain) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = domains_.find(domain);
  // The count lives in the domain's entry, so removing the domain loses it.
  return it == domains_.end() ? 0 : it->second.accepted;
}

std::string ZapHandler::check(const std::vector<std::string>& request) {
  RefusedHandshake refusal;
  refusal.when = std::chrono::system_clock::now();
  // Fewer than six frames means there is no mechanism frame: for example, 4 frames give the reason
  // "... of 4 frames" and leave the domain empty.
  if (request.size() <= kMechanism) {
    refusal.reason = "a malformed ZAP request of " + std::to_string(request.size()) + " frames";
  } else {
    refusal.domain = request[kDomain];
    refusal.mechanism = request[kMechanism];
    // PLAIN needs exactly two credential frames: kMechanism is 5, so the request has 8 frames.
    const bool plain = refusal.mechanism == "PLAIN" && request.size() == kMechanism + 3;
    if (plain) refusal.user = request[kMechanism + 1];
    // This lock covers both the lookup and the accepted increment, and it ends with the else block
    // before the lock below is taken.
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = domains_.find(refusal.domain);
    // The pid is recorded whenever the domain is registered, whatever the reason for the refusal.
    if (it != domains_.end()) refusal.pid = it->second.pid;
    // The order of these tests decides the reason given: mechanism, then domain, user, password.
    if (!plain) {
      refusal.reason = "the mechanism is not PLAIN with a user name and a password";
    } else if (it == domains_.end()) {
      refusal.reason = "no worker socket has this ZAP domain";
    } else if (refusal.user != kWorkerUser) {
      refusal.reason = "the user name is not '" + std::string(kWorkerUser) + "'";
    } else if (request[kMechanism + 2] != it->second.password) {
      refusal.reason = "the password is not the worker's UUID";
    } else {
      ++it->second.accepted;
      return "";
    }
  }
  std::lock_guard<std::mutex> guard(mutex_);
  refused_.push_back(refusal);
  // At most kKeptRefusals are kept: the 257th refusal drops the oldest.
  if (refused_.size() > kKeptRefusals) refused_.pop_front();
  return refusal.reason;
}

void ZapHandler::run() {
  for (;;) {
    zmq::pollitem_t items[2] = {{static_cast<void*>(socket_), 0, ZMQ_POLLIN, 0},
                                {nullptr, stop_.fd(), ZMQ_POLLIN, 0}};
    try {
      // A timeout of -1 blocks until the socket or the stop wakeup is readable.
      zmq::poll(items, 2, std::chrono::milliseconds(-1));
    } catch (const zmq::error_t& e) {
      if (e.num() == EINTR) continue;
      return;  // the context is gone: nobody can connect any more
    }
    // Stop is tested before the request, so a request pending at shutdown gets no reply.
    if (items[1].revents & ZMQ_POLLIN) return;
    if (!(items[0].revents & ZMQ_POLLIN)) continue;

    std::vector<std::string> request;
    zmq::message_t frame;
    do {
      // A failed receive ends the request early, and check then refuses it as too short.
      if (!socket_.recv(frame, zmq::recv_flags::none)) break;
      request.push_back(frame.to_string());
    } while (frame.more());
    const std::string reason = check(request);
    const bool ok = reason.empty();
    // Reply: version, request id, status code, status text, user id, metadata.
    const std::string reply[] = {"1.0",
                                 request.size() > kRequestId ? request[kRequestId] : "",
                                 ok ? "200" : "400",
                                 ok ? "OK" : reason,
                                 ok ? std::string(kWorkerUser) : "",
                                 ""};
    // Every frame but the last carries sndmore, so the reply goes out as one multipart message
    // before the REP socket's next receive.
    for (std::size_t i = 0; i < std::size(reply); ++i) {
      socket_.send(zmq::buffer(reply[i]),
                   i + 1 < std::size(reply) ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
  }
}

}  // namespace vnl::server
