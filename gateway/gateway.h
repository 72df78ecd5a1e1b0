// The composition root of vnl_gateway: reads the command line and the
// configuration, builds the pools, the call path and the HTTP front, prints
// the start banner, and runs until SIGTERM or SIGINT, reloading on SIGHUP
// and when the configuration or resources file changes. Runs on the main
// thread; signal handlers only write to a pipe that this thread reads.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "jobs.h"
#include "pool.h"

namespace vnl::gateway {

// The pools and the jobs get the gateway's one ServerContext, built here
// and living longer than they do.
using PoolFactory = std::function<std::unique_ptr<WorkerPools>(server::ServerContext& context,
                                                               std::vector<PoolSettings>, LogSink)>;
using JobsFactory = std::function<std::unique_ptr<BatchJobs>(
    server::ServerContext& context, const CurrentGeneration& generation, LogSink)>;

// The whole program; returns its exit status: 0 after a drained stop, 1
// when the configuration or the start fails (the reason on standard error).
// Without `make_jobs`, batch services and the jobs paths answer 501.
int gateway_main(int argc, char** argv, const PoolFactory& make_pools,
                 const JobsFactory& make_jobs = {});

}  // namespace vnl::gateway
