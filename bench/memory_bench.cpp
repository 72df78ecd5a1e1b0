// Memory: the resident set (VmRSS) of varnelCBL_pooled (GnuCOBOL runtime,
// 64 KiB buffers, BENCHECHO with 1 KiB requests) after start, after 1,000
// jobs and on to 100,000 jobs whose session variables (the session's
// environ) and resource environment carry values that differ in every job,
// in content and in length. A second worker gets the same jobs with values
// that never change, in alternating blocks, so that growth that comes from
// the changing values stands apart from growth per job.
#include <iostream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "bench_support.h"

namespace {

using namespace vnl;
using namespace vnl::bench;

// The submit arguments of job `i`; the same for every i when not `changing`.
std::string job_arguments(const Json& service, std::uint64_t i, bool changing) {
  if (!changing) i = 0;
  // A token whose length runs from 8 to 71 characters.
  std::string token;
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t n = 8 + i % 64; token.size() < n;) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    token += "0123456789abcdef"[x & 15];
  }
  const Json environ = Json{{"BENCH_USER", "user-" + std::to_string(i)}, {"BENCH_TOKEN", token}};
  const Json resenv = Json{{"BENCH_RESOURCE", "resource-" + std::to_string(i * 7919 % 100003)},
                           {"DEFAULT_HOST", "host-" + std::to_string(i % 97)}};
  return submit_arguments(service, Json{{"ses", Json{{"environ", environ}}}}, resenv);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Resident set of varnelCBL_pooled over 100,000 jobs with changing variables"};
  bool quick = false;
  app.add_flag("--quick", quick, "20,000 jobs instead of 100,000");
  CLI11_PARSE(app, argc, argv);
  const std::vector<int> checkpoints =
      quick ? std::vector<int>{1000, 5000, 10000, 20000}
            : std::vector<int>{1000, 10000, 25000, 50000, 75000, 100000};
  const int block = 1000;

  try {
    print_title(
        format("Memory (VmRSS, KiB) of varnelCBL_pooled + GnuCOBOL, 64 KiB buffers, 1 KiB "
               "requests; changing vs constant variable values, blocks of %d%s",
               block, quick ? " (--quick: 20,000 jobs, not 100,000)" : ""));
    Peer changing(PeerKind::worker, 64 * kKiB);
    Peer constant(PeerKind::worker, 64 * kKiB);
    changing.start();
    constant.start();
    const Json service = bench_service("BENCHECHO", 64 * kKiB);
    const std::string request = request_bytes(1 * kKiB);
    std::cout << format("%-14s %12s %12s\n", "jobs", "changing", "constant");
    std::cout << format("%-14s %12lld %12lld\n", "after start",
                        static_cast<long long>(rss_kib(changing.pid())),
                        static_cast<long long>(rss_kib(constant.pid())));
    std::int64_t at_first[2] = {0, 0};
    std::int64_t at_last[2] = {0, 0};
    std::uint64_t done = 0;
    for (const int checkpoint : checkpoints) {
      while (done < static_cast<std::uint64_t>(checkpoint)) {
        for (std::uint64_t i = done; i < done + block; ++i) {
          changing.timed_job(job_arguments(service, i, true), request, &request);
        }
        const std::string same = job_arguments(service, 0, false);
        for (int i = 0; i < block; ++i) constant.timed_job(same, request, &request);
        done += block;
      }
      const std::int64_t rss[2] = {rss_kib(changing.pid()), rss_kib(constant.pid())};
      if (checkpoint == checkpoints.front()) std::copy(rss, rss + 2, at_first);
      std::copy(rss, rss + 2, at_last);
      std::cout << format("%-14s %12lld %12lld\n", format("after %d", checkpoint).c_str(),
                          static_cast<long long>(rss[0]), static_cast<long long>(rss[1]));
    }
    std::cout << format("%-14s %12lld %12lld\n", "peak (VmHWM)",
                        static_cast<long long>(hwm_kib(changing.pid())),
                        static_cast<long long>(hwm_kib(constant.pid())));
    std::cout << format("%-14s %+12lld %+12lld   (KiB, from %d to %d jobs)\n", "growth",
                        static_cast<long long>(at_last[0] - at_first[0]),
                        static_cast<long long>(at_last[1] - at_first[1]), checkpoints.front(),
                        checkpoints.back());
    changing.shutdown();
    constant.shutdown();
  } catch (const std::exception& e) {
    std::cerr << "bench_memory: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
