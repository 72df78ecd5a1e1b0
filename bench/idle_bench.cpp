// Idle cost: the processor time (utime + stime of all threads, from
// /proc/<pid>/stat) and the context switches (wake-ups, from each thread's
// status) of an online varnelCBL_pooled that has served a few jobs and then
// waits, over a stretch of 10 s; the bare echo idles alongside over the
// same stretch. A clock tick is 1/CLK_TCK s, so time below a tick per
// thread may not show: the context switches do.
#include <chrono>
#include <iostream>
#include <map>
#include <stdexcept>
#include <thread>

#include <CLI/CLI.hpp>

#include "bench_support.h"

namespace {

using namespace vnl;
using namespace vnl::bench;

struct Reading {
  std::int64_t ticks = 0;
  std::vector<ThreadReading> threads;
};

Reading read_peer(const Peer& peer) {
  return {process_ticks(peer.pid()), thread_readings(peer.pid())};
}

void print_peer(const Peer& peer, const Reading& before, const Reading& after, double seconds) {
  const auto labels = thread_labels(peer);
  const long hz = clock_ticks_per_second();
  const std::int64_t ticks = after.ticks - before.ticks;
  std::int64_t switches = 0;
  std::map<pid_t, const ThreadReading*> earlier;
  for (const auto& t : before.threads) earlier[t.tid] = &t;
  std::string detail;
  for (const auto& t : after.threads) {
    const auto it = earlier.find(t.tid);
    const std::int64_t s = it == earlier.end() ? t.switches : t.switches - it->second->switches;
    const std::int64_t k = it == earlier.end() ? t.ticks : t.ticks - it->second->ticks;
    switches += s;
    const auto label = labels.find(t.tid);
    detail += format("%s%s %lld/%lld", detail.empty() ? "" : ", ",
                     label != labels.end() ? label->second.c_str() : t.name.c_str(),
                     static_cast<long long>(k), static_cast<long long>(s));
  }
  std::cout << format("%-8s %6lld ticks = %7.1f ms   %6lld context switches over %.0f s\n",
                      peer.name(), static_cast<long long>(ticks),
                      1000.0 * static_cast<double>(ticks) / static_cast<double>(hz),
                      static_cast<long long>(switches), seconds);
  std::cout << "         threads (ticks/switches): " << detail << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Processor time of an idle varnelCBL_pooled against the bare echo"};
  bool quick = false;
  double seconds = 10;
  app.add_flag("--quick", quick, "3 s instead of 10 s");
  app.add_option("--seconds", seconds, "length of the idle stretch")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  if (quick) seconds = 3;

  try {
    print_title(
        format("Idle cost over %.0f s, after 20 jobs, varnelCBL_pooled + GnuCOBOL vs bare "
               "echo (CLK_TCK %ld)%s",
               seconds, clock_ticks_per_second(), quick ? " (--quick: not the 10 s stretch)" : ""));
    Peer worker(PeerKind::worker, 64 * kKiB);
    Peer bare(PeerKind::bare, 64 * kKiB);
    worker.start();
    bare.start();
    const std::string arguments = submit_arguments(bench_service("BENCHECHO", 64 * kKiB),
                                                   Json{{"ses", Json::object()}}, Json::object());
    const std::string request = request_bytes(1 * kKiB);
    for (int i = 0; i < 20; ++i) {
      worker.timed_job(arguments, request, &request);
      bare.timed_job(arguments, request, &request);
    }
    // Let what the last job started (the transport's I/O, a sleeping
    // monitor) settle before the stretch begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Reading worker_before = read_peer(worker);
    const Reading bare_before = read_peer(bare);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Reading worker_after = read_peer(worker);
    const Reading bare_after = read_peer(bare);
    print_peer(worker, worker_before, worker_after, seconds);
    print_peer(bare, bare_before, bare_after, seconds);
    worker.shutdown();
    bare.shutdown();
  } catch (const std::exception& e) {
    std::cerr << "bench_idle: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
