// vnl_gateway with the scripted pools in place of worker processes: the
// program the HTTP-level tests start.
#include "gateway.h"
#include "scripted_pools.h"

int main(int argc, char** argv) {
  return vnl::gateway::gateway_main(argc, argv, vnl::gateway::test::make_scripted_pools);
}
