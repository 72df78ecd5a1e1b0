// Start-up: from the fork and exec of varnelCBL_pooled (GnuCOBOL runtime)
// to its ONLINE, against the bare echo's, which is the floor of an exec, a
// ZeroMQ context and a PLAIN handshake. Also the time to the first frame (a
// worker's first register message, sent once the runtime is loaded and
// initialised) and the first job after ONLINE, which loads the COBOL
// program. Starts alternate between worker and bare echo; each start gets a
// fresh server end and ends with SHUTDOWN before the next.
#include <iostream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "bench_support.h"

namespace {

using namespace vnl;
using namespace vnl::bench;

struct Samples {
  std::vector<double> first_frame;
  std::vector<double> online;
  std::vector<double> first_job;
};

void print_line(const char* what, const std::vector<double>& worker,
                const std::vector<double>& bare) {
  const Summary w = summarize(worker);
  const Summary b = summarize(bare);
  if (b.count > 0) {
    std::cout << format("%-26s %9.2f %9.2f %9.2f   %9.2f %9.2f %9.2f\n", what, w.median / 1000,
                        w.p99 / 1000, w.max / 1000, b.median / 1000, b.p99 / 1000, b.max / 1000);
  } else {
    std::cout << format("%-26s %9.2f %9.2f %9.2f   %9s %9s %9s\n", what, w.median / 1000,
                        w.p99 / 1000, w.max / 1000, "-", "-", "-");
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Start-up of varnelCBL_pooled to ONLINE against the bare echo"};
  bool quick = false;
  int starts = 30;
  app.add_flag("--quick", quick, "10 starts per side");
  app.add_option("--starts", starts, "starts per side")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  if (quick) starts = 10;

  try {
    print_title(
        format("Start-up from exec, varnelCBL_pooled + GnuCOBOL vs bare echo; %d starts "
               "per side, alternating; ms",
               starts));
    std::cout << format("%-26s %9s %9s %9s   %9s %9s %9s\n", "", "worker:med", "p99", "max",
                        "bare:med", "p99", "max");
    Peer worker(PeerKind::worker, 64 * kKiB);
    Peer bare(PeerKind::bare, 64 * kKiB);
    const Json session = Json{{"ses", Json::object()}};
    const std::string arguments =
        submit_arguments(bench_service("BENCHECHO", 64 * kKiB), session, Json::object());
    const std::string request = request_bytes(1 * kKiB);
    Samples samples[2];
    Peer* peers[2] = {&worker, &bare};
    // One start each first, unmeasured: the page cache, the dynamic loader's.
    for (Peer* peer : peers) {
      peer->start();
      peer->timed_job(arguments, request, &request);
      peer->shutdown();
    }
    for (int i = 0; i < starts; ++i) {
      for (int k = 0; k < 2; ++k) {
        const int side = (i + k) % 2;
        Peer& peer = *peers[side];
        const StartTimes times = peer.start();
        if (peer.kind() == PeerKind::worker)
          samples[side].first_frame.push_back(times.first_frame_us);
        samples[side].online.push_back(times.online_us);
        samples[side].first_job.push_back(peer.timed_job(arguments, request, &request));
        peer.shutdown();
      }
    }
    print_line("exec to first register", samples[0].first_frame, samples[1].first_frame);
    print_line("exec to ONLINE", samples[0].online, samples[1].online);
    print_line("first job after ONLINE", samples[0].first_job, samples[1].first_job);
  } catch (const std::exception& e) {
    std::cerr << "bench_startup: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
