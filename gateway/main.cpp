/*
 * Runs gateway_main on the arguments; its result is the exit status.
 */
#include "gateway.h"

int main(int argc, char** argv) {
  return vnl::gateway::gateway_main(argc, argv, vnl::gateway::make_worker_pools,
                                    vnl::gateway::make_batch_jobs);
}
