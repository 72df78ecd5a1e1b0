// vnl_gateway under a keep-alive load generator (wrk), against what it is
// measured by, on one machine:
//   floor    the same HTTP front (gateway/http_server) forwarding each body
//            over a ZeroMQ PAIR socket to bare echo peers, as many as the
//            pool has workers, and back: the two hops every call makes,
//            with no worker logic
//   gw/echo  the real vnl_gateway, plain HTTP, a pool of two of the floor's
//            bare echo peers: what the gateway itself adds to the floor
//   gateway  the same with two varnelCBL_pooled workers on the GnuCOBOL
//            runtime running the echo service BENCHECHO
//   cgi      the same COBOL program compiled with cobc -x (CGIMAIN +
//            BENCHECHO), forked and executed per request behind the same
//            HTTP front (four requests at a time)
// Each is loaded with 1 KiB POSTs from 1 connection (latency-bound) and
// from 64 (the load generator, the server and the workers share the
// machine's cores); the floor and gw/echo side by side, in alternating
// slices. Then the gateway with COBOL workers stays idle for 10 s and the
// processor ticks of it and its workers are read.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench_support.h"
#include "common/json_writer.h"
#include "http_server.h"

namespace vnl::bench {
namespace {

namespace fs = std::filesystem;
using gateway::HttpHandler;
using gateway::HttpRefusal;
using gateway::HttpRequest;
using gateway::HttpRespond;
using gateway::HttpResponse;

constexpr std::size_t kRequestSize = 1024;

// Requests handed from the HTTP threads to runner threads that may block:
// each runner takes the oldest request, answers it through `run` and
// responds.
class QueueHandler : public HttpHandler {
 public:
  ~QueueHandler() override { stop(); }

  void handle(HttpRequest request, HttpRespond respond) override {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back({std::move(request.body), std::move(respond)});
    }
    ready_.notify_one();
  }
  HttpResponse refuse(HttpRefusal, std::string_view, const HttpRequest&) override {
    HttpResponse r;
    r.status = 400;
    return r;
  }

  // Answers what is queued and ends the runners: before the server goes,
  // since a response must not outlive it.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& runner : runners_) runner.join();
    runners_.clear();
  }

 protected:
  // Starts `count` runners; runner `index` answers with run(index, body).
  void start_runners(int count) {
    for (int i = 0; i < count; ++i) runners_.emplace_back([this, i] { serve(i); });
  }
  virtual std::string run(int index, const std::string& body) = 0;

 private:
  struct Item {
    std::string body;
    HttpRespond respond;
  };

  void serve(int index) {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      HttpResponse r;
      try {
        r.body = run(index, item.body);
        r.headers.push_back({"Content-Type", "application/octet-stream"});
      } catch (const std::exception& e) {
        r.status = 502;
        r.body = e.what();
      }
      item.respond(std::move(r));
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::vector<std::thread> runners_;
};

// The floor: one runner per bare echo peer, each owning its peer's socket.
class FloorHandler final : public QueueHandler {
 public:
  explicit FloorHandler(int peers)
      : arguments_(submit_arguments(bench_service("BENCHECHO", 64 * kKiB),
                                    Json{{"ses", Json::object()}}, Json::object())) {
    for (int i = 0; i < peers; ++i) {
      peers_.push_back(std::make_unique<Peer>(PeerKind::bare));
      peers_.back()->start();
    }
    start_runners(peers);
  }
  ~FloorHandler() override {
    stop();
    for (auto& peer : peers_) peer->shutdown();
  }

 private:
  std::string run(int index, const std::string& body) override {
    Reply reply = peers_[static_cast<std::size_t>(index)]->job(arguments_, body);
    if (reply.status != 200) throw std::runtime_error("the echo peer answered another status");
    return std::move(reply.body);
  }

  std::string arguments_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

// CGI: a fork and exec of cgi_echo per request, four at a time.
class CgiHandler final : public QueueHandler {
 public:
  CgiHandler() : environment_(cgi_environment()) { start_runners(4); }
  ~CgiHandler() override { stop(); }

 private:
  std::string run(int, const std::string& body) override {
    std::string output = cgi_request(body, environment_);
    if (!output.starts_with(kCgiHeader)) throw std::runtime_error("no CGI header");
    return output.substr(kCgiHeader.size());
  }

  std::vector<std::string> environment_;
};

// One exchange on a fresh connection: the status of GET `target`, or 0
// when there is none (nothing listens yet, or the connection failed).
int get_status(std::uint16_t port, const std::string& target) {
  try {
    return HttpClient(port).exchange("GET " + target +
                                     " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  } catch (const std::exception&) {
    return 0;
  }
}

// The real vnl_gateway in a directory of its own, with the echo service in
// environment "bench", its pool's workers started as `worker` (the real
// varnelCBL_pooled, or the bare echo of the floor).
class GatewayProcess {
 public:
  GatewayProcess(const fs::path& dir, const std::string& worker) {
    const fs::path services = dir / "services/bench";
    fs::create_directories(services);
    fs::create_directories(dir / "temp");
    std::ofstream(services / "echo.json")
        << json_compact(Json{{"program", "BENCHECHO"},
                             {"encoding", "utf-8"},
                             {"lang", "cobol"},
                             {"wait", true},
                             {"content-type", "application/octet-stream"},
                             {"worker-timeout", 10}});
    fs::create_symlink(fs::path(kCobolDir) / "BENCHECHO.so", services / "BENCHECHO.so");
    std::ofstream(dir / "resources.json")
        << json_compact(Json{{"bench", Json{{"PATH_AMBIENTE", services.string()}}}});
    Json config = Json::parse(R"({"service_name": "bench", "listen_port": 0,
        "path_ssl_crt": "x", "path_ssl_key": "x", "vnl_debug": false,
        "max_session_size": 65536, "max_request_size": 65536, "max_response_size": 65536,
        "worker_timeout": 10, "node_url": "bench",
        "resources_db": {"bench": "resources.json"}, "devel_session": {"ses": {"sub": "bench"}},
        "vnl_workers": {"cobol": {"debug": false, "enabled": true, "encoding": "utf-8",
          "pool_size": 2, "proc_threads": 1, "variables": {}, "environ": {},
          "batch_cmd": []}}})");
    config["path_temp"] = (dir / "temp").string();
    config["vnl_workers"]["cobol"]["pooled_cmd"] = Json::array({worker});
    config["vnl_workers"]["cobol"]["extra"] = Json{{"path_vcbl", kVcblDir}};
    std::ofstream(dir / "config.json") << json_compact(config);

    // VNL_BENCH_GATEWAY names another build's vnl_gateway, to compare two.
    const char* other = std::getenv("VNL_BENCH_GATEWAY");
    const std::string exe = other != nullptr && *other != '\0' ? other : VNL_BENCH_GATEWAY_EXE;
    const std::string config_path = (dir / "config.json").string();
    const std::string out = (dir / "access.log").string();
    const std::string err = (dir / "gateway.log").string();
    // The logs are opened here: between fork and exec only
    // async-signal-safe calls.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot open the gateway's logs");
    std::cout.flush();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
      ::execl(exe.c_str(), exe.c_str(), "--config", config_path.c_str(), "--http", "--listen",
              "127.0.0.1:0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    if (pid_ < 0) throw std::runtime_error("fork failed");
    try {
      wait_ready(out, err);
    } catch (...) {
      stop();  // the destructor does not run for a constructor that throws
      throw;
    }
  }
  ~GatewayProcess() { stop(); }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // The gateway's child processes: its workers.
  std::vector<pid_t> workers() const {
    std::vector<pid_t> pids;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) pids.push_back(child);
    }
    return pids;
  }

 private:
  // The port from the banner on standard output (`out`), then /-/ready.
  void wait_ready(const std::string& out, const std::string& err) {
    const std::string banner = "http://127.0.0.1:";
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      std::ifstream log(out);
      const std::string text((std::istreambuf_iterator<char>(log)), {});
      if (const std::size_t at = text.find(banner); at != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::atoi(text.c_str() + at + banner.size()));
      }
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_ == 0) throw std::runtime_error("vnl_gateway did not start: see " + err);
    for (int i = 0; i < 600 && get_status(port_, "/-/ready") != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (get_status(port_, "/-/ready") != 200) {
      throw std::runtime_error("vnl_gateway did not become ready: see " + err);
    }
  }

  void stop() noexcept {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

struct Load {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  double requests = 0;
  // Of the server process (every thread; workers and peers not counted),
  // per request; negative when perf could not count them.
  double syscalls = -1;
  double switches = -1;
  double cpu_us = -1;  // processor time
};

// `perf stat` on every thread of a process, from construction to stop():
// its system calls, context switches and processor time. Counts nothing
// (negative) when perf is missing or not allowed to attach.
class PerfCount {
 public:
  explicit PerfCount(pid_t pid)
      : file_(fs::temp_directory_path() / format("vnl_bench_perf.%d", ::getpid())) {
    std::cout.flush();
    std::fflush(nullptr);
    const std::string target = std::to_string(pid);
    const std::string out = file_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0) {
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      ::execlp("perf", "perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter,context-switches,task-clock", "-p",
               target.c_str(), "-o", out.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // perf needs a moment to attach before the load begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~PerfCount() { stop(); }
  PerfCount(const PerfCount&) = delete;
  PerfCount& operator=(const PerfCount&) = delete;

  struct Counts {
    double syscalls = -1;
    double switches = -1;
    double cpu_us = -1;
  };
  // What was counted; negative when unknown.
  Counts stop() {
    if (pid_ <= 0) return result_;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t comma = line.find(',');
      if (comma == std::string::npos || comma == 0) continue;
      double value = -1;
      try {
        value = std::stod(line.substr(0, comma));
      } catch (const std::exception&) {
        continue;
      }
      if (line.find("raw_syscalls:sys_enter") != std::string::npos) result_.syscalls = value;
      if (line.find("context-switches") != std::string::npos) result_.switches = value;
      // In ms, with -x: "1234.56,msec,task-clock,..."
      if (line.find("task-clock") != std::string::npos) result_.cpu_us = value * 1e3;
    }
    std::error_code ignored;
    fs::remove(file_, ignored);
    return result_;
  }

 private:
  fs::path file_;
  pid_t pid_ = -1;
  Counts result_;
};

double micros_of(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v;
  if (unit == "ms") return v * 1e3;
  if (unit == "s") return v * 1e6;
  throw std::runtime_error("wrk printed a latency in unit '" + unit + "'");
}

// wrk against `url` with `connections` connections for `seconds`; the
// system calls and context switches of process `server` are counted when
// it is given.
Load run_wrk(const std::string& url, int connections, int seconds, const fs::path& script,
             pid_t server = -1) {
  std::optional<PerfCount> perf;
  if (server > 0) perf.emplace(server);
  const std::string command =
      format("wrk -t%d -c%d -d%ds --latency -s '%s' '%s' 2>&1", connections > 1 ? 2 : 1,
             connections, seconds, script.c_str(), url.c_str());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run wrk");
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("wrk failed:\n" + output);
  const PerfCount::Counts counted = perf ? perf->stop() : PerfCount::Counts{};
  if (output.find("Non-2xx") != std::string::npos ||
      output.find("Socket errors") != std::string::npos) {
    throw std::runtime_error("errors under load at " + url + ":\n" + output);
  }
  Load load;
  const std::size_t rate = output.find("Requests/sec:");
  if (rate == std::string::npos)
    throw std::runtime_error("no Requests/sec in wrk's output:\n" + output);
  load.per_second = std::strtod(output.c_str() + rate + 13, nullptr);
  // "  12345 requests in 8.00s, ..."
  const std::size_t requests = output.find(" requests in ");
  if (requests != std::string::npos) {
    std::size_t begin = output.rfind('\n', requests);
    begin = begin == std::string::npos ? 0 : begin + 1;
    load.requests = std::strtod(output.c_str() + begin, nullptr);
  }
  if (load.requests > 0 && counted.syscalls >= 0) {
    load.syscalls = counted.syscalls / load.requests;
    load.switches = counted.switches / load.requests;
    if (counted.cpu_us >= 0) load.cpu_us = counted.cpu_us / load.requests;
  }
  // The latency distribution: lines "     50%  123.00us".
  for (const auto& [label, into] : {std::pair{" 50% ", &load.p50_us}, {" 99% ", &load.p99_us}}) {
    const std::size_t at = output.find(label);
    if (at == std::string::npos) throw std::runtime_error("no latency distribution from wrk");
    std::istringstream line(output.substr(at + std::strlen(label), 32));
    std::string value;
    line >> value;
    const std::size_t unit = value.find_first_not_of("0123456789.");
    *into = micros_of(value.substr(0, unit), unit == std::string::npos ? "" : value.substr(unit));
  }
  return load;
}

// Loads measured in equal slices, as one: calls per second averaged, the
// median and p99 the median of the slices', the counts per call weighted
// by each slice's calls.
Load combined(const std::vector<Load>& parts) {
  Load all;
  std::vector<double> p50;
  std::vector<double> p99;
  double syscalls = 0;
  double switches = 0;
  double cpu = 0;
  bool counted = true;
  for (const Load& part : parts) {
    all.per_second += part.per_second / static_cast<double>(parts.size());
    all.requests += part.requests;
    p50.push_back(part.p50_us);
    p99.push_back(part.p99_us);
    counted = counted && part.syscalls >= 0 && part.cpu_us >= 0;
    syscalls += part.syscalls * part.requests;
    switches += part.switches * part.requests;
    cpu += part.cpu_us * part.requests;
  }
  all.p50_us = summarize(p50).median;
  all.p99_us = summarize(p99).median;
  if (counted && all.requests > 0) {
    all.syscalls = syscalls / all.requests;
    all.switches = switches / all.requests;
    all.cpu_us = cpu / all.requests;
  }
  return all;
}

}  // namespace
}  // namespace vnl::bench

int main(int argc, char** argv) {
  using namespace vnl::bench;
  CLI::App app{"vnl_gateway against its transport floor and against CGI, under wrk"};
  bool quick = false;
  app.add_flag("--quick", quick, "2 s per load instead of 8, idle for 10 s all the same");
  std::string only;
  app.add_option("--only", only, "run only this stage, with no summary (for profiles)")
      ->check(CLI::IsMember({"floor", "gw/echo", "gateway", "cgi"}));
  CLI11_PARSE(app, argc, argv);
  const int seconds = quick ? 2 : 8;
  // A CGI program that ends before it has read its request makes the
  // write to it fail (a 502), not the benchmark.
  ::signal(SIGPIPE, SIG_IGN);

  if (std::system("command -v wrk >/dev/null") != 0) {
    std::cerr << "bench_gateway: wrk is not installed (apt-get install wrk)\n";
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / format("vnl_bench_gateway.%d", ::getpid());
  try {
    print_title(
        format("vnl_gateway (pool of 2: bare echo peers, then varnelCBL_pooled + BENCHECHO) vs "
               "floor (HTTP front + 2 bare echo peers) vs CGI; wrk, 1 KiB POSTs, %d s per load",
               seconds));
    fs::create_directories(dir);
    const fs::path script = dir / "post.lua";
    std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = string.rep(\"A\", " << kRequestSize
                          << ")\nwrk.headers[\"Content-Type\"] = \"application/octet-stream\"\n";

    struct Row {
      const char* name;
      Load one;
      Load many;
    };
    std::vector<Row> rows;
    const auto print = [&](const Row& row) {
      std::cout << format("%-8s %12.0f %9.1f %9.1f   %12.0f %9.1f %9.1f   (load %.1f)\n",
                          row.name, row.one.per_second, row.one.p50_us, row.one.p99_us,
                          row.many.per_second, row.many.p50_us, row.many.p99_us, load_average());
      if (row.one.syscalls >= 0) {
        std::cout << format(
            "%-8s per call, server process: %.1f syscalls, %.2f context switches, %.1f us of "
            "processor (1 conn); %.1f, %.2f, %.1f us (64 conn)\n",
            "", row.one.syscalls, row.one.switches, row.one.cpu_us, row.many.syscalls,
            row.many.switches, row.many.cpu_us);
      }
      std::cout.flush();
      rows.push_back(row);
    };
    // Servers measured side by side: at each load, slices of 2 s alternate
    // between them (the one that goes first alternates too), so that the
    // machine's changing speed falls on all of them.
    struct Target {
      const char* name;
      std::uint16_t port;
      std::string path;
      pid_t server;
    };
    const auto load = [&](const std::vector<Target>& targets) {
      const int slices = std::max(1, seconds / 2);
      std::vector<std::string> urls;
      for (const Target& t : targets) {
        urls.push_back(format("http://127.0.0.1:%u%s", t.port, t.path.c_str()));
        run_wrk(urls.back(), 4, 1, script);  // warm-up
      }
      std::vector<Row> measured;
      for (const Target& t : targets) measured.push_back(Row{t.name, {}, {}});
      for (const int connections : {1, 64}) {
        std::vector<std::vector<Load>> parts(targets.size());
        for (int slice = 0; slice < slices; ++slice) {
          for (std::size_t k = 0; k < targets.size(); ++k) {
            const std::size_t i = (slice + k) % targets.size();
            parts[i].push_back(run_wrk(urls[i], connections, 2, script, targets[i].server));
            // The calls of the connections wrk has just closed still run
            // (a server finishes what it took); the next slice starts after.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
          }
        }
        for (std::size_t i = 0; i < targets.size(); ++i) {
          (connections == 1 ? measured[i].one : measured[i].many) = combined(parts[i]);
        }
      }
      for (const Row& row : measured) print(row);
    };
    const auto front = [](QueueHandler& handler, auto&& body) {
      vnl::gateway::HttpServerOptions options;
      options.threads = 2;
      vnl::gateway::HttpServer server(options);
      server.start(handler);
      body(server.port());
      server.stop_accepting();
      handler.stop();
      server.stop();
    };

    std::cout << format("%-8s %12s %9s %9s   %12s %9s %9s\n", "", "1 conn: r/s", "p50 us", "p99 us",
                        "64 conn: r/s", "p50 us", "p99 us");
    const auto stage = [&](const char* name) { return only.empty() || only == name; };
    {
      // The floor and the gateway over the same bare echo peers, side by side.
      std::vector<Target> targets;
      std::optional<GatewayProcess> echo_gateway;
      if (stage("gw/echo")) {
        echo_gateway.emplace(dir / "gateway-echo", kBareEchoExe);
      }
      FloorHandler floor(2);
      front(floor, [&](std::uint16_t port) {
        if (stage("floor")) targets.push_back({"floor", port, "/echo", ::getpid()});
        if (echo_gateway) {
          targets.push_back({"gw/echo", echo_gateway->port(), "/bench/echo", echo_gateway->pid()});
        }
        if (!targets.empty()) load(targets);
      });
    }
    std::int64_t idle_gateway = 0;
    std::int64_t idle_workers = 0;
    std::size_t worker_count = 0;
    if (stage("gateway")) {
      GatewayProcess gateway(dir / "gateway", kPooledExe);
      load({{"gateway", gateway.port(), "/bench/echo", gateway.pid()}});
      // Memory: the gateway's resident set before and after as many calls
      // again, once every connection and worker has been seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const std::int64_t rss_before = rss_kib(gateway.pid());
      const Load more = run_wrk(format("http://127.0.0.1:%u/bench/echo", gateway.port()), 64,
                                seconds, script);
      std::cout << format("gateway  VmRSS %lld KiB, after %.0f more calls %lld KiB\n",
                          static_cast<long long>(rss_before), more.requests,
                          static_cast<long long>(rss_kib(gateway.pid())));
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const std::vector<pid_t> workers = gateway.workers();
      worker_count = workers.size();
      const auto ticks = [&] {
        std::int64_t w = 0;
        for (const pid_t pid : workers) w += process_ticks(pid);
        return std::pair{process_ticks(gateway.pid()), w};
      };
      const auto before = ticks();
      std::this_thread::sleep_for(std::chrono::seconds(10));
      const auto after = ticks();
      idle_gateway = after.first - before.first;
      idle_workers = after.second - before.second;
    }
    if (stage("cgi")) {
      CgiHandler cgi;
      front(cgi, [&](std::uint16_t port) { load({{"cgi", port, "/echo", -1}}); });
    }
    fs::remove_all(dir);
    if (!only.empty()) return 0;

    const Row& floor = rows[0];
    const Row& echo = rows[1];
    const Row& gw = rows[2];
    const Row& cgi = rows[3];
    std::cout << format(
        "gateway/floor calls per second, both over bare echo peers: 1 connection %.2f (target >= "
        "0.85), 64 connections %.2f (target >= 0.85)\n",
        echo.one.per_second / floor.one.per_second, echo.many.per_second / floor.many.per_second);
    std::cout << format(
        "gateway with COBOL workers/floor calls per second: 1 connection %.2f, 64 connections "
        "%.2f\n",
        gw.one.per_second / floor.one.per_second, gw.many.per_second / floor.many.per_second);
    std::cout << format("gateway/cgi calls per second, 64 connections: %.0f (target >= 50)\n",
                        gw.many.per_second / cgi.many.per_second);
    std::cout << format("gateway p99/p50 at 64 connections: %.1f (target < 5)\n",
                        gw.many.p99_us / gw.many.p50_us);
    std::cout << format(
        "a call beyond the floor, median at 1 connection: %.1f us in the gateway (route, session, "
        "arguments, access log), %.1f us more with COBOL workers (reading the arguments, the "
        "runtime call, the reply)\n",
        echo.one.p50_us - floor.one.p50_us, gw.one.p50_us - echo.one.p50_us);
    std::cout << format(
        "idle 10 s: gateway %lld ticks, its %zu workers %lld ticks (of %ld per s)\n",
        static_cast<long long>(idle_gateway), worker_count, static_cast<long long>(idle_workers),
        clock_ticks_per_second());
  } catch (const std::exception& e) {
    std::cerr << "bench_gateway: " << e.what() << "\n";
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 1;
  }
  return 0;
}
