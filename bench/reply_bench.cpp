// A job of about 150 ms: the time from the end of the COBOL program to the
// arrival of the job reply. BUSYWAIT spins until a deadline 150 ms after the
// SUBMIT and answers with the wall-clock moment it ended; the harness takes
// the wall clock as soon as the reply has arrived. The bare echo spins and
// answers the same way, for the transport's share. Both clocks are the
// machine's CLOCK_REALTIME.
#include <charconv>
#include <iostream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "bench_support.h"

namespace {

using namespace vnl;
using namespace vnl::bench;

struct Sample {
  double delay_us;  // from the program's end to the reply's arrival
  double job_ms;    // from SUBMIT to the reply's arrival
};

Sample busy_job(Peer& peer, const std::string& arguments, std::int64_t length_us) {
  const std::int64_t start = wall_micros();
  const std::string request = format("BUSY%020lld", static_cast<long long>(start + length_us));
  const Reply reply = peer.job(arguments, request);
  const std::int64_t arrival = wall_micros();
  std::int64_t end = 0;
  if (reply.status != 200 || reply.body.size() != 20 ||
      std::from_chars(reply.body.data(), reply.body.data() + 20, end).ec != std::errc()) {
    throw std::runtime_error(std::string(peer.name()) + ": unexpected reply " +
                             std::to_string(reply.status) + " " + reply.body.substr(0, 200));
  }
  return {static_cast<double>(arrival - end), static_cast<double>(arrival - start) / 1000.0};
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
    busy_job(worker, arguments, 1000);
    busy_job(bare, arguments, 1000);
    std::vector<double> delays[2];
    std::vector<double> lengths[2];
    Peer* peers[2] = {&worker, &bare};
    for (int i = 0; i < jobs; ++i) {
      for (int k = 0; k < 2; ++k) {
        const int side = (i + k) % 2;
        const Sample s = busy_job(*peers[side], arguments, kLength);
        delays[side].push_back(s.delay_us);
        lengths[side].push_back(s.job_ms);
      }
    }
    std::cout << format("%-8s %14s %14s %16s\n", "", "end->reply med", "max (us)",
                        "job median (ms)");
    for (int side = 0; side < 2; ++side) {
      const Summary d = summarize(delays[side]);
      const Summary l = summarize(lengths[side]);
      std::cout << format("%-8s %14.0f %14.0f %16.1f\n", peers[side]->name(), d.median, d.max,
                          l.median);
    }
    worker.shutdown();
    bare.shutdown();
  } catch (const std::exception& e) {
    std::cerr << "bench_reply: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
