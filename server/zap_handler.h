// The ZAP handler of a server context: it checks the PLAIN credentials of
// every connection to a worker socket of the context and keeps a record of
// the handshakes it refused. Each worker socket has a ZAP domain of its own,
// registered here with the one password (the worker's UUID) it accepts,
// together with the user name "roraza".
//
// The handler answers on a thread of its own, which blocks while nobody
// connects. Every public member may be called from any thread; the records
// are under one mutex, written by the handler thread and by the domains'
// owners.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "common/platform.h"

namespace vnl::server {

// The PLAIN user name of every worker.
inline constexpr std::string_view kWorkerUser = "roraza";

// One handshake the handler refused.
struct RefusedHandshake {
  std::chrono::system_clock::time_point when;
  std::string domain;     // the ZAP domain of the socket it tried
  pid_t pid = -1;         // the process started for that domain then, -1 when none
  std::string mechanism;  // the security mechanism the peer used
  std::string user;       // the PLAIN user name it gave ("" for other mechanisms)
  std::string reason;     // why it was refused; never holds the password given
};

class ZapHandler {
 public:
  // How many refused handshakes are kept, the newest: a worker with a wrong
  // password retries for as long as it runs.
  static constexpr std::size_t kKeptRefusals = 256;

  // Binds the ZAP endpoint of `context` and starts the handler's thread.
  // Must come before any PLAIN server socket of the context binds.
  explicit ZapHandler(zmq::context_t& context);
  // Stops the thread and closes the handler's socket.
  ~ZapHandler();
  ZapHandler(const ZapHandler&) = delete;
  ZapHandler& operator=(const ZapHandler&) = delete;

  // A ZAP domain and the one password it accepts (with kWorkerUser). A
  // connection to a socket whose domain is not registered is refused.
  void add_domain(const std::string& domain, const std::string& password);
  // The process started for the domain, named in later refusals.
  void set_pid(const std::string& domain, pid_t pid);
  void remove_domain(const std::string& domain);

  // The refused handshakes kept, oldest first; of one domain when `domain`
  // is given.
  std::vector<RefusedHandshake> refused(const std::string& domain = "") const;
  // The handshakes accepted for a registered domain so far; 0 for others.
  std::uint64_t accepted(const std::string& domain) const;

 private:
  struct Domain {
    std::string password;
    pid_t pid = -1;
    std::uint64_t accepted = 0;
  };

  void run();
  // Checks one ZAP request's frames; the reason when refused, "" when
  // accepted. Records the outcome.
  std::string check(const std::vector<std::string>& request);

  zmq::socket_t socket_;  // used by the handler thread alone once it runs
  platform::Wakeup stop_;
  std::thread thread_;
  mutable std::mutex mutex_;               // guards domains_ and refused_
  std::map<std::string, Domain> domains_;  // written by the owners; accepted by the handler thread
  std::deque<RefusedHandshake> refused_;   // written by the handler thread
};

}  // namespace vnl::server
