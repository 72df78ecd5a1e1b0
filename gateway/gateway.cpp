#include "gateway.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <variant>
#include <vector>

#include "calls.h"
#include "cli.h"
#include "common/error.h"
#include "common/platform.h"
#include "gateway_log.h"
#include "generation.h"
#include "http_server.h"
#include "libconfig.h"
#include "metrics.h"
#include "own_files.h"
#include "server/server_context.h"

namespace vnl::gateway {

namespace {

// How long a stop waits for answers still on their way to clients after
// the pools have finished their calls.
constexpr std::chrono::seconds kDrainLimit{10};

int signal_pipe_write = -1;

extern "C" void on_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t ignored = ::write(signal_pipe_write, &byte, 1);
  errno = saved;
}

// The read end of a pipe that receives one byte per SIGTERM, SIGINT or
// SIGHUP. Handlers are reset in a program started with exec, so workers
// never inherit them.
int install_signal_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw os_error("pipe2", errno);
  signal_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
  // A log output whose reader has gone counts its lines as dropped instead
  // of ending the gateway.
  platform::ignore_broken_pipes();
  return fds[0];
}

// What tells a changed file from an unchanged one.
struct FileStamp {
  long long mtime_ns = -1;
  long long size = -1;
  unsigned long long inode = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
          static_cast<long long>(info.st_size), static_cast<unsigned long long>(info.st_ino)};
}

// Why a TLS file named by `key` cannot be used, or nothing.
std::optional<std::string> unreadable(const char* key, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (in && in.peek() != std::ifstream::traits_type::eof()) return std::nullopt;
  const std::string reason = in ? "the file is empty" : std::strerror(errno);
  return "cannot read " + std::string(key) + " '" + path + "': " + reason +
         " (use --http to serve plain HTTP)";
}

class Runner {
 public:
  Runner(CommandLine line, const PoolFactory& make_pools, const JobsFactory& make_jobs)
      : line_(std::move(line)), make_pools_(make_pools), make_jobs_(make_jobs) {}

  int run();

 private:
  // Every fault that keeps the configuration from serving: the loader's
  // (all of them), then the gateway's own settings, resources file and TLS
  // files. Loads the configuration when there is none.
  std::vector<std::string> faults();
  // Loads the configuration; false after printing every fault.
  bool load();
  // Makes the file the gateway has just accepted the one its workers read.
  static void publish_snapshot(const Settings& settings);
  void print_banner() const;
  void serve(int signals);
  void reload(const char* why);
  void stop();
  // The body limit the front and its refusals apply from now on.
  void set_body_limit(std::uint64_t limit);

  CommandLine line_;
  const PoolFactory& make_pools_;
  const JobsFactory& make_jobs_;
  LogWriter writer_;  // outlives both logs, and writes what they queued last
  GatewayLog log_{writer_};
  AccessLog access_{writer_};
  Metrics metrics_;
  std::unique_ptr<VarnelConfig> config_;
  CurrentGeneration current_;
  // The one ZeroMQ context, ZAP handler and launcher of every worker;
  // outlives the pools and jobs, which start their workers with it.
  std::unique_ptr<server::ServerContext> context_;
  std::unique_ptr<WorkerPools> pools_;
  std::unique_ptr<BatchJobs> jobs_;
  std::unique_ptr<CallHandler> handler_;
  std::unique_ptr<HttpServer> server_;
  FileStamp config_stamp_;
  FileStamp resources_stamp_;
  // The body limit in force and the number of the latest reload: written
  // by the controlling thread and by the pool thread that tells a reload's
  // outcome.
  std::mutex limit_mutex_;  // guards the two below
  std::uint64_t body_limit_ = 0;
  std::uint64_t reloads_ = 0;
};

// Under limit_mutex_.
void Runner::set_body_limit(std::uint64_t limit) {
  body_limit_ = limit;
  server_->set_body_limit(limit);
  handler_->set_body_limit(limit);
}

std::vector<std::string> Runner::faults() {
  const double slow_call = line_.slow_call_ms / 1000.0;
  std::vector<std::string> found = configuration_faults(line_.config);
  if (!found.empty()) return found;
  try {
    config_ = std::make_unique<VarnelConfig>(line_.config);
    auto generation = make_generation(*config_, slow_call);
    if (!line_.check) publish_snapshot(generation->settings);
    current_.set(std::move(generation));
  } catch (const std::exception& e) {
    return {failure_text(e)};
  }
  const Settings& settings = current_.get()->settings;
  config_stamp_ = stamp_of(settings.config_file);
  resources_stamp_ = stamp_of(settings.resources_file);
  if (!line_.http) {
    for (const auto& [key, path] : {std::pair{"path_ssl_crt", settings.path_ssl_crt},
                                    std::pair{"path_ssl_key", settings.path_ssl_key}}) {
      if (const auto reason = unreadable(key, path)) found.push_back(*reason);
    }
  }
  return found;
}

bool Runner::load() {
  const std::vector<std::string> found = faults();
  if (found.empty()) return true;
  std::string text = "vnl_gateway: invalid configuration '" + line_.config + "'";
  if (found.size() == 1) {
    text += ": " + found.front() + "\n";
  } else {
    text += ", " + std::to_string(found.size()) + " faults:\n";
    for (const std::string& fault : found) text += "  " + fault + "\n";
  }
  std::cerr << text << std::flush;
  return false;
}

void Runner::publish_snapshot(const Settings& settings) {
  claim_own_directory(settings.config_snapshot);
  write_config_snapshot(settings.config_file, settings.config_snapshot);
}

void Runner::print_banner() const {
  const auto generation = current_.get();
  const Settings& s = generation->settings;
  std::string address = line_.listen ? split_listen(*line_.listen)->first : s.listen_address;
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  std::string text = "vnl_gateway serves " + std::string(line_.http ? "http" : "https") + "://" +
                     address + ":" + std::to_string(server_->port()) + "/";
  if (line_.http) text += " (plain HTTP, no TLS: --http)";
  text += "\n  configuration: " + s.config_file + "\n  environments:";
  const std::vector<std::string> names = generation->environments.names();
  if (names.empty()) text += " (none)";
  for (const std::string& name : names) text += " " + name;
  text += "\n";
  for (const WorkerKindSettings& kind : s.worker_kinds) {
    text += "  worker kind " + kind.pool.kind + ": ";
    if (!kind.enabled) {
      text += "disabled\n";
      continue;
    }
    text += std::to_string(kind.pool.pool_size) + " pooled workers, command:";
    for (const std::string& argument : kind.pool.command) text += " " + argument;
    text += "\n";
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Runner::reload(const char* why) {
  log_.info(std::string("reloading the configuration (") + why + ")");
  const double slow_call = line_.slow_call_ms / 1000.0;
  std::shared_ptr<const Generation> next;
  try {
    config_->reload();
    next = make_generation(*config_, slow_call);
    publish_snapshot(next->settings);
  } catch (const std::exception& e) {
    log_.error("reload failed, the former configuration stays: " + failure_text(e));
    return;
  }
  const auto former = current_.get();
  const Settings& s = next->settings;
  const Settings& f = former->settings;
  if (!line_.listen && (s.listen_address != f.listen_address || s.listen_port != f.listen_port)) {
    log_.warning("listen_address and listen_port take effect at the next start");
  }
  if (s.server_threads != f.server_threads) {
    log_.warning("server_threads takes effect at the next start");
  }
  if (!line_.http) {
    try {
      server_->reload_tls({s.path_ssl_crt, s.path_ssl_key});
    } catch (const std::exception& e) {
      log_.error("the former certificate stays: " + failure_text(e));
    }
  }
  // A body the former workers cannot take must not pass the front before
  // the new workers, with their larger buffers, have taken over; a lower
  // limit holds at once. Only the latest reload sets it.
  const auto body_limit = static_cast<std::uint64_t>(s.max_request_size);
  std::uint64_t number = 0;
  {
    const std::lock_guard lock(limit_mutex_);
    number = ++reloads_;
    if (body_limit <= body_limit_) set_body_limit(body_limit);
  }
  current_.set(next);
  pools_->reload(s.pools(), [this, body_limit, number](bool ok, const std::string& message) {
    if (ok) {
      {
        const std::lock_guard lock(limit_mutex_);
        if (number == reloads_) set_body_limit(body_limit);
      }
      log_.info("worker pools reloaded: " + message);
    } else if (const std::lock_guard lock(limit_mutex_); number != reloads_) {
      // Overtaken by a later reload (the file changed, then SIGHUP): no
      // failure; only the latest reload's outcome counts.
      log_.info("worker pools: an earlier reload gave way to a later one: " + message);
    } else {
      log_.error("worker pools not reloaded, the former workers stay: " + message);
    }
  });
  log_.info("configuration reloaded");
}

void Runner::serve(int signals) {
  while (true) {
    const int every = current_.get()->settings.config_autoreload;
    bool hang_up = false;
    pollfd wait{signals, POLLIN, 0};
    const int ready = ::poll(&wait, 1, every > 0 ? every * 1000 : -1);
    if (ready < 0 && errno != EINTR) throw os_error("poll", errno);
    if (ready > 0) {
      unsigned char numbers[16];
      const ssize_t n = ::read(signals, numbers, sizeof numbers);
      for (ssize_t i = 0; i < n; ++i) {
        if (numbers[i] == SIGTERM || numbers[i] == SIGINT) {
          log_.info(numbers[i] == SIGTERM ? "SIGTERM: stopping" : "SIGINT: stopping");
          return;
        }
        hang_up = hang_up || numbers[i] == SIGHUP;
      }
      if (hang_up) {
        reload("SIGHUP");
        pools_->check_modules();
      }
    }
    // Every pass looks at the files: the poll's limit is the autoreload
    // period, and a reload after SIGHUP takes their new stamps too.
    const Settings& s = current_.get()->settings;
    const FileStamp config_now = stamp_of(s.config_file);
    const FileStamp resources_now = stamp_of(s.resources_file);
    const bool changed = !(config_now == config_stamp_) || !(resources_now == resources_stamp_);
    config_stamp_ = config_now;
    resources_stamp_ = resources_now;
    if (changed && every > 0 && !hang_up) reload("a configuration file changed");
  }
}

void Runner::stop() {
  handler_->set_draining();
  server_->stop_accepting();
  // Running jobs end as lost; scheduled ones stay for the next start.
  if (jobs_) jobs_->shutdown();
  pools_->shutdown();
  if (!server_->wait_connections_closed(kDrainLimit)) {
    log_.warning("connections still open after the drain; closing them");
  }
  server_->stop();
  remove_own_directories();
  log_.info("stopped");
}

int Runner::run() {
  if (line_.config.empty()) {
    std::cerr << "vnl_gateway: no configuration file: give --config FILE or set VNL_CONFIG_FILE"
              << std::endl;
    return 1;
  }
  if (line_.check) {
    const bool sound = load();
    remove_own_directories();
    if (sound) {
      std::cout << "vnl_gateway: configuration '" << line_.config << "' checked: no faults"
                << std::endl;
    }
    return sound ? 0 : 1;
  }
  if (!load()) {
    remove_own_directories();
    return 1;
  }
  log_.set_debug(line_.debug);
  const Settings settings = current_.get()->settings;
  config_->logger = [this](const std::vector<std::string>& messages) {
    for (const std::string& message : messages) log_.info(message);
  };

  HttpServerOptions options;
  options.address = settings.listen_address;
  options.port = static_cast<std::uint16_t>(settings.listen_port);
  if (line_.listen) {
    const auto [address, port] = *split_listen(*line_.listen);
    options.address = address;
    options.port = static_cast<std::uint16_t>(port);
  }
  options.threads = settings.server_threads;
  if (!line_.http) options.tls = TlsFiles{settings.path_ssl_crt, settings.path_ssl_key};
  options.body_limit = static_cast<std::uint64_t>(settings.max_request_size);
  options.read_timeout = std::chrono::milliseconds(static_cast<long>(line_.read_timeout * 1000));
  options.report = [this](std::string_view message) { log_.error(message); };

  int signals = -1;
  try {
    signals = install_signal_pipe();
    server_ = std::make_unique<HttpServer>(options);
    context_ = std::make_unique<server::ServerContext>();
    pools_ = make_pools_(*context_, settings.pools(), log_.sink());
    if (make_jobs_) jobs_ = make_jobs_(*context_, current_, log_.sink());
    handler_ =
        std::make_unique<CallHandler>(*pools_, current_, metrics_, log_, access_, jobs_.get());
  } catch (const std::exception& e) {
    std::cerr << "vnl_gateway: cannot start: " << failure_text(e) << std::endl;
    if (jobs_) jobs_->shutdown();
    if (pools_) pools_->shutdown();
    remove_own_directories();
    return 1;
  }
  {
    const std::lock_guard lock(limit_mutex_);
    set_body_limit(options.body_limit);
  }
  print_banner();
  server_->start(*handler_);
  log_.info("started");
  for (const std::string& line : remove_leftovers(settings.path_temp)) log_.info(line);
  try {
    serve(signals);
  } catch (const std::exception& e) {
    log_.error("stopping after a failure: " + failure_text(e));
  }
  stop();
  return 0;
}

}  // namespace

int gateway_main(int argc, char** argv, const PoolFactory& make_pools,
                 const JobsFactory& make_jobs) {
  // Every connection takes a descriptor: as many as the system lets it have.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  auto parsed = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  Runner runner(std::get<CommandLine>(std::move(parsed)), make_pools, make_jobs);
  return runner.run();
}

}  // namespace vnl::gateway
