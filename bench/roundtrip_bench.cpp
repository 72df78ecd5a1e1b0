// Job round trip: SUBMIT (three frames) to job reply (two frames) through
// varnelCBL_pooled running the COBOL program BENCHECHO with the GnuCOBOL
// runtime, against the bare echo (the same frames, the same PLAIN check, the
// same ipc transport, no work), for two request sizes and two buffer sizes.
// Worker and bare echo run side by side: after a warm-up, blocks of jobs
// alternate between them (the one that goes first alternates too), so the
// machine's noise falls on both. One job is in flight at a time, as the
// server keeps it, so jobs per second is the number of jobs over the sum of
// their round trips. PING to PONG is measured the same way, to tell the
// channel's share from the job path's.
#include <iostream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "bench_support.h"

namespace {

using namespace vnl;
using namespace vnl::bench;

struct Plan {
  int warmup = 300;  // jobs per side before measuring
  int block = 100;   // jobs per block
  int rounds = 40;   // blocks per side
};

// One side's samples and what its process used for them.
struct Side {
  Summary summary;
  double cpu_us = 0;  // processor time per job, every thread of the process
  double faults = 0;  // minor page faults per job
};

struct Row {
  std::string label;
  Side worker;
  Side bare;
};

void print_row(const Row& row, const char* unit_rate) {
  const Summary& w = row.worker.summary;
  const Summary& b = row.bare.summary;
  const double worker_rate = 1e6 * static_cast<double>(w.count) / w.total;
  const double bare_rate = 1e6 * static_cast<double>(b.count) / b.total;
  std::cout << format("%-18s %9.1f %9.1f %9.0f   %9.1f %9.1f %9.0f   %6.2f  %6.2f  %s\n",
                      row.label.c_str(), w.median, w.p99, worker_rate, b.median, b.p99, bare_rate,
                      w.median / b.median, bare_rate / worker_rate, unit_rate);
  std::cout << format("%-18s %9.1f %9.2f %9s   %9.1f %9.2f\n", "  cpu us, faults", row.worker.cpu_us,
                      row.worker.faults, "", row.bare.cpu_us, row.bare.faults);
}

// Runs `one` on each peer in alternating blocks and returns the samples, µs,
// with the processor time and page faults of each peer's process per call.
template <typename One>
std::pair<Side, Side> side_by_side(const Plan& plan, Peer& worker, Peer& bare, One one) {
  for (int i = 0; i < plan.warmup; ++i) {
    one(worker);
    one(bare);
  }
  std::vector<double> samples[2];
  Usage used[2];
  Peer* peers[2] = {&worker, &bare};
  for (int round = 0; round < plan.rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const int side = (round + k) % 2;
      const Usage before = process_usage(peers[side]->pid());
      for (int i = 0; i < plan.block; ++i) samples[side].push_back(one(*peers[side]));
      const Usage after = process_usage(peers[side]->pid());
      used[side].cpu_ns += after.cpu_ns - before.cpu_ns;
      used[side].minor_faults += after.minor_faults - before.minor_faults;
    }
  }
  Side sides[2];
  for (int side = 0; side < 2; ++side) {
    const auto calls = static_cast<double>(samples[side].size());
    sides[side] = {summarize(std::move(samples[side])),
                   static_cast<double>(used[side].cpu_ns) / 1e3 / calls,
                   static_cast<double>(used[side].minor_faults) / calls};
  }
  return {sides[0], sides[1]};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Job round trip through varnelCBL_pooled against a bare PAIR echo"};
  bool quick = false;
  Plan plan;
  app.add_flag("--quick", quick, "fewer jobs (600 per side and configuration)");
  app.add_option("--block", plan.block, "jobs per block")->check(CLI::PositiveNumber);
  int only_row = 0;
  app.add_option("--row", only_row, "measure only this row of the table (1 to 4; for profiles)")
      ->check(CLI::Range(1, 4));
  CLI11_PARSE(app, argc, argv);
  if (quick) {
    plan.warmup = 100;
    plan.rounds = 6;
  }

  try {
    print_title(
        format("Job round trip (SUBMIT to job reply), worker = varnelCBL_pooled + GnuCOBOL "
               "BENCHECHO, bare = PAIR echo; %d jobs per side and row, blocks of %d, "
               "alternating",
               plan.rounds * plan.block, plan.block));
    std::cout << format("%-18s %9s %9s %9s   %9s %9s %9s   %6s  %6s\n", "request/buffers",
                        "worker:med", "p99 us", "jobs/s", "bare:med", "p99 us", "jobs/s", "ratio",
                        "rate");
    const Json session = Json{{"ses", Json{{"environ", Json{{"BENCH_USER", "bench"}}}}}};
    const Json resenv = Json{{"BENCH_RESOURCE", "bench"}};
    const std::size_t sizes[][2] = {
        {1 * kKiB, 64 * kKiB}, {64 * kKiB, 64 * kKiB}, {1 * kKiB, 1 * kMiB}, {64 * kKiB, 1 * kMiB}};
    std::optional<Row> ping;
    int row_number = 0;
    for (const auto& [request_size, buffer_size] : sizes) {
      if (++row_number != only_row && only_row != 0) continue;
      Peer worker(PeerKind::worker, buffer_size);
      Peer bare(PeerKind::bare, buffer_size);
      worker.start();
      bare.start();
      const std::string arguments =
          submit_arguments(bench_service("BENCHECHO", buffer_size), session, resenv);
      const std::string request = request_bytes(request_size);
      // Every reply of the warm-up is checked in full; the measured ones by
      // status only, so that the comparison does not weigh on the figures.
      worker.timed_job(arguments, request, &request);
      bare.timed_job(arguments, request, &request);
      const auto [w, b] = side_by_side(
          plan, worker, bare, [&](Peer& peer) { return peer.timed_job(arguments, request); });
      print_row({size_name(request_size) + " / " + size_name(buffer_size), w, b}, "");
      if (!ping) {
        const auto [wp, bp] =
            side_by_side(plan, worker, bare, [](Peer& peer) { return peer.timed_ping(); });
        ping = Row{"PING/PONG", wp, bp};
      }
      worker.shutdown();
      bare.shutdown();
    }
    print_row(*ping, "(pings/s)");
    std::cout << "   ratio = worker median / bare median; rate = bare jobs/s / worker jobs/s; "
                 "latencies in us;\n   cpu us, faults: the process's processor time (all its "
                 "threads) and minor page faults per call\n";
  } catch (const std::exception& e) {
    std::cerr << "bench_roundtrip: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
