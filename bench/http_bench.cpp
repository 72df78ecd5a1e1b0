// What the gateway's HTTP side adds to a call, without any worker: plain
// HTTP on 127.0.0.1 with keep-alive, 1 KiB requests echoed back. Side by
// side in one run:
//   front   the HTTP front with a handler that answers at once (the floor)
//   calls   the gateway's call path (route, devel session, descriptor cache,
//           submit arguments, reply mapping, access log to /dev/null) with
//           pools that answer the call at once
//   calls+jwt  the same with an RS256 bearer token verified on every call
// Per set-up: latency of one connection's sequential requests (median, p99)
// and requests per second over 4 connections.
#include <fcntl.h>
#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "calls.h"
#include "common/json_writer.h"
#include "gateway_log.h"
#include "generation.h"
#include "http_server.h"
#include "libconfig.h"
#include "metrics.h"

namespace vnl::bench {
namespace {

namespace fs = std::filesystem;
using gateway::HttpHandler;
using gateway::HttpRefusal;
using gateway::HttpRequest;
using gateway::HttpRespond;
using gateway::HttpResponse;

// The floor set-up: handle echoes the request body straight back on the calling thread and leaves
// the status at HttpResponse's default, while measure throws on any reply other than 200; refuse
// answers a bare 400 whatever the refusal.
class EchoHandler final : public HttpHandler {
 public:
  void handle(HttpRequest request, HttpRespond respond) override {
    HttpResponse r;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(request.body);
    respond(std::move(r));
  }
  HttpResponse refuse(HttpRefusal, std::string_view, const HttpRequest&) override {
    HttpResponse r;
    r.status = 400;
    return r;
  }
};

// Pools that answer every call at once, on the calling thread.
class InstantPools final : public gateway::WorkerPools {
 public:
  // Completes the call before submit returns and echoes the submit arguments as the reply body, so
  // the calls set-up times routing, session, descriptor and reply mapping with no queue, worker or
  // thread hop.
  void submit(const std::string&, gateway::PooledCall call, gateway::CallCompletion done) override {
    gateway::CallResult r;
    r.outcome = gateway::CallOutcome::kReply;
    r.status = 200;
    r.body = std::move(call.request);
    r.worker_pid = 1;
    done(std::move(r));
  }
  std::vector<gateway::PoolSnapshot> snapshot() const override { return {}; }
  // Reports every reload as successful with an empty message.
  void reload(std::vector<gateway::PoolSettings>,
              std::function<void(bool, std::string)> done) override {
    done(true, "");
  }
  void shutdown() override {}
};

struct KeyPair {
  std::string public_pem;
  std::string private_pem;
};

// Generates a 2048-bit RSA key on each run and returns its public and private halves as PEM text;
// the pem helper runs one writer into a memory BIO and copies out what it wrote.
KeyPair rsa_key_pair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  const auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    // data points into the BIO's own buffer, so the std::string must copy it before the unique_ptr
    // frees the BIO when the lambda returns.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  };
  return {pem([&](BIO* b) { PEM_write_bio_PUBKEY(b, key.get()); }), pem([&](BIO* b) {
            PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

// Signs an RS256 token with sub, aud and an exp one hour ahead, which outlasts a run; main calls
// it once, so signing stays outside every timed request and only the gateway's verification is
// measured.
std::string rs256_token(const std::string& private_pem) {
  jwt_t* jwt = nullptr;
  jwt_new(&jwt);
  jwt_add_grant(jwt, "sub", "bench");
  jwt_add_grant(jwt, "aud", "urn:briselws");
  jwt_add_grant_int(jwt, "exp", static_cast<long>(std::time(nullptr)) + 3600);
  jwt_set_alg(jwt, JWT_ALG_RS256, reinterpret_cast<const unsigned char*>(private_pem.data()),
              static_cast<int>(private_pem.size()));
  char* text = jwt_encode_str(jwt);
  // jwt_encode_str returns a malloc'd C string; it is copied here before std::free releases it.
  std::string token = text;
  std::free(text);
  jwt_free(jwt);
  return token;
}

// A configuration with a devel session and an RSA key, and one environment
// with the service "echo".
std::unique_ptr<VarnelConfig> write_config(const fs::path& dir, const std::string& public_pem) {
  // The request line POST /demo/echo names the environment "demo" that resources.json maps to
  // services/demo, and the service file echo.json inside it.
  fs::create_directories(dir / "services/demo");
  std::ofstream(dir / "services/demo/echo.json")
      << R"({"program": "ECHO", "encoding": "utf-8", "lang": "cobol", "wait": true})";
  std::ofstream(dir / "resources.json")
      << R"({"demo": {"PATH_AMBIENTE": "services/demo", "CODE_PREFIX": "/srv/lib"}})";
  Json config = Json::parse(R"({"service_name": "bench", "listen_port": 0,
      "path_ssl_crt": "x", "path_ssl_key": "x", "vnl_debug": false,
      "max_session_size": 65536, "max_request_size": 1048576, "max_response_size": 65536,
      "resources_db": "resources.json", "devel_session": {"ses": {"sub": "dev"}},
      "vnl_workers": {"cobol": {"debug": false, "enabled": true, "encoding": "utf-8",
        "pool_size": 1, "proc_threads": 1, "variables": {}, "environ": {},
        "pooled_cmd": ["/bin/true"], "batch_cmd": []}}})");
  // path_temp and the public key depend on this run's directory and key, so they are set after
  // parsing rather than written into the literal.
  config["path_temp"] = (dir / "temp").string();
  config["jwt_public_key_data"] = public_pem;
  // The ofstream temporary is flushed and closed at the end of this statement, so VarnelConfig
  // reads the complete file on the next line.
  std::ofstream(dir / "config.json") << json_compact(config);
  return std::make_unique<VarnelConfig>((dir / "config.json").string());
}

struct Figures {
  Summary latency;
  double per_second = 0;
};

// Starts a fresh two-thread server for each set-up, then measures latency on one keep-alive
// connection of sequential requests and throughput over 4 concurrent connections; with 10000
// requests per connection finishing in 2.5 s, per_second is 4 × 10000 / 2.5 = 16000.
Figures measure(HttpHandler& handler, const std::string& request, int sequential,
                int per_connection) {
  gateway::HttpServerOptions options;
  options.threads = 2;
  gateway::HttpServer server(options);
  server.start(handler);
  Figures f;
  {
    HttpClient client(server.port());
    // The 200 warm-up exchanges are not sampled.
    for (int i = 0; i < 200; ++i) client.exchange(request);  // warm-up
    std::vector<double> samples;
    for (int i = 0; i < sequential; ++i) {
      const auto start = Clock::now();
      if (client.exchange(request) != 200) throw std::runtime_error("status is not 200");
      samples.push_back(micros_since(start));
    }
    f.latency = summarize(std::move(samples));
  }
  const int connections = 4;
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    // Captures server, request and per_connection by reference; this holds because every thread is
    // joined before measure returns.
    clients.emplace_back([&] {
      HttpClient client(server.port());
      for (int i = 0; i < per_connection; ++i) client.exchange(request);
    });
  }
  for (std::thread& t : clients) t.join();
  f.per_second = connections * per_connection / (micros_since(start) / 1e6);
  server.stop_accepting();
  server.stop();
  return f;
}

}  // namespace
}  // namespace vnl::bench

int main(int argc, char** argv) {
  using namespace vnl;
  using namespace vnl::bench;
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int sequential = quick ? 2000 : 20000;
  const int per_connection = quick ? 2000 : 10000;
  print_title("http: the gateway's HTTP side alone (plain HTTP, 127.0.0.1, keep-alive, 1 KiB)");
  if (quick) std::printf("  (--quick: %d sequential requests, not 20000)\n", sequential);

  // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer becomes the
  // directory name.
  std::string pattern = (fs::temp_directory_path() / "vnl_http_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  try {
    const KeyPair keys = rsa_key_pair();
    const auto config = write_config(dir, keys.public_pem);
    gateway::CurrentGeneration current;
    current.set(gateway::make_generation(*config, 1));
    // Both logs write to /dev/null, so the calls set-ups still format log lines but add no disk
    // writes.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    gateway::LogWriter writer;
    gateway::GatewayLog log(writer, null_fd);
    gateway::AccessLog access(writer, null_fd);
    gateway::Metrics metrics;
    InstantPools pools;
    gateway::CallHandler calls(pools, current, metrics, log, access);
    EchoHandler echo;

    const std::string body = request_bytes(kKiB);
    // head stops before the blank line: plain ends the headers at once, while with_token adds the
    // Authorization header first, so both requests carry the same body and Content-Length.
    const std::string head = "POST /demo/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n";
    const std::string plain = head + "\r\n" + body;
    const std::string with_token =
        head + "Authorization: Bearer " + rs256_token(keys.private_pem) + "\r\n\r\n" + body;

    std::printf("  %-10s %10s %10s %12s\n", "set-up", "median µs", "p99 µs", "requests/s");
    double floor = 0;
    // The order matters: front runs first, so its median becomes the floor for the rows after it.
    for (const auto& [name, handler, request] :
         {std::tuple<const char*, gateway::HttpHandler*, const std::string*>{"front", &echo,
                                                                             &plain},
          {"calls", &calls, &plain},
          {"calls+jwt", &calls, &with_token}}) {
      const Figures f = measure(*handler, *request, sequential, per_connection);
      // With a front median of 40.0 µs and a calls median of 55.5 µs, the calls row shows +15.5
      // µs.
      if (floor == 0) floor = f.latency.median;
      std::printf("  %-10s %10.1f %10.1f %12.0f   (+%.1f µs over the front)\n", name,
                  f.latency.median, f.latency.p99, f.per_second, f.latency.median - floor);
    }
    ::close(null_fd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_http: %s\n", e.what());
    // The temporary directory is removed on failure as well as on success.
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
