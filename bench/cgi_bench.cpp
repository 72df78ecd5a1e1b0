// The way COBOL is usually put behind HTTP, against the worker: per request
// a CGI-style fork and exec of cgi_echo (CGIMAIN with the same service,
// BENCHECHO, compiled with cobc -x), which reads the request from standard
// input (CONTENT_LENGTH bytes) and writes a CGI header and the response to
// standard output; the harness writes the request, reads everything to the
// end and reaps the child. Against the same job through varnelCBL_pooled
// with 64 KiB buffers, in alternating blocks.
#include <iostream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "bench_support.h"

namespace {

using namespace vnl;
using namespace vnl::bench;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"CGI-style fork and exec of the same COBOL program against varnelCBL_pooled"};
  bool quick = false;
  int rounds = 10;
  int block = 20;
  app.add_flag("--quick", quick, "fewer requests (60 per side and size)");
  CLI11_PARSE(app, argc, argv);
  if (quick) rounds = 3;

  try {
    print_title(
        format("CGI-style fork+exec of cobc -x cgi_echo (CGIMAIN + BENCHECHO) per request "
               "vs the worker (64 KiB buffers); %d requests per side and size, blocks of "
               "%d, alternating",
               rounds * block, block));
    std::cout << format("%-10s %10s %10s %8s   %10s %10s %8s   %8s\n", "request", "cgi:med",
                        "p99 us", "req/s", "worker:med", "p99 us", "jobs/s", "cgi/worker");
    const std::vector<std::string> base_env = cgi_environment();

    Peer worker(PeerKind::worker, 64 * kKiB);
    worker.start();
    const Json session = Json{{"ses", Json{{"environ", Json{{"BENCH_USER", "bench"}}}}}};
    const std::string arguments =
        submit_arguments(bench_service("BENCHECHO", 64 * kKiB), session, Json::object());
    for (const std::size_t size : {1 * kKiB, 64 * kKiB}) {
      const std::string request = request_bytes(size);
      if (cgi_request(request, base_env) != std::string(kCgiHeader) + request) {
        throw std::runtime_error("the CGI program did not answer with its header and the request");
      }
      worker.timed_job(arguments, request, &request);
      for (int i = 0; i < 5; ++i) {
        cgi_request(request, base_env);
        worker.timed_job(arguments, request);
      }
      std::vector<double> cgi;
      std::vector<double> jobs;
      for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < block; ++i) {
          const auto begin = Clock::now();
          cgi_request(request, base_env);
          cgi.push_back(micros_since(begin));
        }
        for (int i = 0; i < block; ++i) jobs.push_back(worker.timed_job(arguments, request));
      }
      const Summary c = summarize(cgi);
      const Summary w = summarize(jobs);
      std::cout << format("%-10s %10.1f %10.1f %8.0f   %10.1f %10.1f %8.0f   %8.1f\n",
                          size_name(size).c_str(), c.median, c.p99, 1e6 * c.count / c.total,
                          w.median, w.p99, 1e6 * w.count / w.total, c.median / w.median);
    }
    worker.shutdown();
    std::cout << "   cgi/worker = CGI median / worker median; latencies in us\n";
  } catch (const std::exception& e) {
    std::cerr << "bench_cgi: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
