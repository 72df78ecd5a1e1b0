// What every worker channel of a server process shares: the ZeroMQ context,
// the ZAP handler that checks each worker's PLAIN credentials, and the
// launcher thread that starts the worker processes and reads their output.
// A server (vnl_gateway, vnl_dispatch, the tests, the benchmarks) makes one
// at start and hands it to every WorkerProcess.
//
// Threads: any thread may use a context. It owns two threads of its own,
// the ZAP handler's and the launcher's; both start with every signal
// blocked, so signals of the process reach the server's own threads, and
// both block while nothing happens. A context must outlive every
// WorkerProcess made with it; when it ends, any worker that still runs is
// killed (SIGKILL), as it is when the server process ends in any way.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "server/process_launcher.h"
#include "server/zap_handler.h"

namespace vnl::server {

class ServerContext {
 public:
  // `io_threads`: libzmq's I/O threads, which move the bytes of every
  // worker socket of the context.
  explicit ServerContext(int io_threads = 1);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  zmq::context_t& zmq_context() noexcept { return context_; }
  ZapHandler& zap() noexcept { return *zap_; }
  const ZapHandler& zap() const noexcept { return *zap_; }
  ProcessLauncher& launcher() noexcept { return *launcher_; }

  // The refused handshakes of every worker socket, oldest first: why a
  // worker never came online.
  std::vector<RefusedHandshake> refused_handshakes() const { return zap_->refused(); }

  // A ZAP domain that no other socket of this context has.
  std::string new_domain();

 private:
  zmq::context_t context_;
  // Made with every signal blocked; see the constructor.
  std::unique_ptr<ZapHandler> zap_;
  std::unique_ptr<ProcessLauncher> launcher_;
  std::atomic<std::uint64_t> domains_made_{0};
};

}  // namespace vnl::server
