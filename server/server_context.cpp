#include "server/server_context.h"

#include <signal.h>

#include <memory>

namespace vnl::server {

namespace {

// Blocks every signal on the calling thread for its lifetime, so that the
// threads started meanwhile inherit the full mask.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

ServerContext::ServerContext(int io_threads) : context_(io_threads) {
  const AllSignalsBlocked blocked;
  zap_ = std::make_unique<ZapHandler>(context_);
  launcher_ = std::make_unique<ProcessLauncher>();
}

ServerContext::~ServerContext() {
  launcher_.reset();
  zap_.reset();
}

std::string ServerContext::new_domain() { return "vnl-worker-" + std::to_string(++domains_made_); }

}  // namespace vnl::server
