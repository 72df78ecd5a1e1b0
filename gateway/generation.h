// One generation of the gateway's configuration: everything a call reads,
// built from the configuration at start and at every reload, then published
// whole. A call takes the current generation once and uses it to its end, so
// a reload never changes what a running call sees. A Generation is
// immutable but for its descriptor cache, which guards itself; the
// CurrentGeneration may be read and replaced from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "environments.h"
#include "routing.h"
#include "sessions.h"
#include "settings.h"

namespace vnl {
class VarnelConfig;
}

namespace vnl::gateway {

struct Generation {
  std::shared_ptr<const VarnelConfig> config;  // a copy of the loaded configuration
  Settings settings;
  Environments environments;
  std::shared_ptr<const Authenticator> authenticator;  // who calls
  std::unique_ptr<DescriptorCache> descriptors;
};

// Checks the loaded configuration `config` and reads its resources file;
// fails with the first fault, its message naming the key or file.
std::shared_ptr<const Generation> make_generation(const VarnelConfig& config, double slow_call);

class CurrentGeneration {
 public:
  std::shared_ptr<const Generation> get() const {
    const std::lock_guard lock(mutex_);
    return current_;
  }
  void set(std::shared_ptr<const Generation> generation) {
    const std::lock_guard lock(mutex_);
    current_ = std::move(generation);
  }

 private:
  mutable std::mutex mutex_;  // guards current_
  std::shared_ptr<const Generation> current_;
};

}  // namespace vnl::gateway
