// A job of about 150 ms: the time from the end of the COBOL program to the
// arrival of the job reply. BUSYWAIT spins until a deadline 150 ms after the
// SUBMIT and answers with the wall-clock moment it ended; the harness takes
// the wall clock as soon as the reply has arrived. The bare echo spins and
// answers the same way, for the transport's share. Both clocks are the
// machine's CLOCK_REALTIME. The same split of the shortest job (a deadline
// already passed) divides the round trip into its half before the program's
// end (SUBMIT, reception, preparation, call) and its half after it (the
// disarming, the reply's send, the transport).
#include <array>
#include <charconv>
#include <iostream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "bench_support.h"

namespace {

using namespace vnl;
using namespace vnl::bench;

struct Sample {
  double before_us;  // from SUBMIT to the program's end
  double after_us;   // from the program's end to the reply's arrival
};

// One BUSYWAIT job that ends at `deadline` (wall clock µs; one in the past
// makes the shortest job).
Sample busy_job(Peer& peer, const std::string& arguments, std::int64_t deadline) {
  const std::string request = format("BUSY%020lld", static_cast<long long>(deadline));
  const std::int64_t start = wall_micros();
  const Reply reply = peer.job(arguments, request);
  const std::int64_t arrival = wall_micros();
  std::int64_t end = 0;
  if (reply.status != 200 || reply.body.size() != 20 ||
      std::from_chars(reply.body.data(), reply.body.data() + 20, end).ec != std::errc()) {
    throw std::runtime_error(std::string(peer.name()) + ": unexpected reply " +
                             std::to_string(reply.status) + " " + reply.body.substr(0, 200));
  }
  return {static_cast<double>(end - start), static_cast<double>(arrival - end)};
}

// Alternating blocks of `block` jobs, `rounds` per side; `length` µs from
// the SUBMIT to the deadline (0: a deadline in the past).
std::array<std::vector<Sample>, 2> run(Peer* peers[2], const std::string& arguments,
                                       std::int64_t length, int rounds, int block) {
  std::array<std::vector<Sample>, 2> samples;
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      const int side = (i + k) % 2;
      for (int j = 0; j < block; ++j) {
        const std::int64_t deadline = length > 0 ? wall_micros() + length : 1;
        samples[side].push_back(busy_job(*peers[side], arguments, deadline));
      }
    }
  }
  return samples;
}

Summary summarize_part(const std::vector<Sample>& samples, double Sample::*part) {
  std::vector<double> values;
  for (const Sample& s : samples) values.push_back(s.*part);
  return summarize(std::move(values));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Time from the end of a 150 ms COBOL program to the job reply's arrival"};
  bool quick = false;
  int jobs = 20;
  app.add_flag("--quick", quick, "10 jobs per side");
  app.add_option("--jobs", jobs, "jobs per side")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  if (quick) jobs = 10;
  constexpr std::int64_t kLength = 150000;  // µs

  try {
    print_title(
        format("Job of 150 ms (BUSYWAIT): program's end to reply's arrival; %d jobs per "
               "side, alternating",
               jobs));
    Peer worker(PeerKind::worker, 64 * kKiB);
    Peer bare(PeerKind::bare, 64 * kKiB);
    worker.start();
    bare.start();
    const std::string arguments = submit_arguments(bench_service("BUSYWAIT", 64 * kKiB),
                                                   Json{{"ses", Json::object()}}, Json::object());
    Peer* peers[2] = {&worker, &bare};
    for (Peer* peer : peers) busy_job(*peer, arguments, wall_micros() + 1000);
    const auto long_jobs = run(peers, arguments, kLength, jobs, 1);
    std::cout << format("%-8s %16s %10s %18s\n", "", "end->reply: med", "max us",
                        "SUBMIT->end: med ms");
    for (int side = 0; side < 2; ++side) {
      const Summary after = summarize_part(long_jobs[side], &Sample::after_us);
      const Summary before = summarize_part(long_jobs[side], &Sample::before_us);
      std::cout << format("%-8s %16.0f %10.0f %18.1f\n", peers[side]->name(), after.median,
                          after.max, before.median / 1000);
    }

    // The same split for the shortest job: the round trip's two halves.
    const int rounds = quick ? 3 : 10;
    const int block = 100;
    for (int i = 0; i < 100; ++i) {
      for (Peer* peer : peers) busy_job(*peer, arguments, 1);
    }
    const auto short_jobs = run(peers, arguments, 0, rounds, block);
    std::cout << format(
        "-- shortest BUSYWAIT job (deadline passed), %d jobs per side, blocks of "
        "%d, alternating: the round trip's two halves, us\n",
        rounds * block, block);
    std::cout << format("%-8s %16s %10s %16s %10s\n", "", "SUBMIT->end: med", "p99",
                        "end->reply: med", "p99");
    for (int side = 0; side < 2; ++side) {
      const Summary before = summarize_part(short_jobs[side], &Sample::before_us);
      const Summary after = summarize_part(short_jobs[side], &Sample::after_us);
      std::cout << format("%-8s %16.0f %10.0f %16.0f %10.0f\n", peers[side]->name(), before.median,
                          before.p99, after.median, after.p99);
    }
    worker.shutdown();
    bare.shutdown();
  } catch (const std::exception& e) {
    std::cerr << "bench_reply: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
