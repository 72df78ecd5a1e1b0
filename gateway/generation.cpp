/*
 * Builds one configuration generation from a private copy of the loaded configuration, deriving
 * settings first and then the resources and sessions those settings name.
 */
#include "generation.h"

#include "libconfig.h"

namespace vnl::gateway {

std::shared_ptr<const Generation> make_generation(const VarnelConfig& config, double slow_call) {
  auto generation = std::make_shared<Generation>();
  auto copy = std::make_shared<VarnelConfig>(config);
  copy->logger = nullptr;  // the copy only serves reads
  generation->config = copy;
  generation->settings = settings_from_config(*copy, slow_call);
  // Reads the file named by the settings, so settings must already be built.
  generation->environments = Environments::from_file(generation->settings.resources_file);
  generation->sessions =
      SessionVerifier(generation->settings.jwt_public_keys, generation->settings.session_min_iat,
                      generation->settings.devel_session, generation->settings.jwt_issuers);
  // The cache shares ownership of the copy, keeping that configuration alive as long as the cache.
  generation->descriptors = std::make_unique<DescriptorCache>(copy);
  return generation;
}

}  // namespace vnl::gateway
