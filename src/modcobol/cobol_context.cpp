/*
 * Builds, runs and tears down the one COBOL worker context of the process, and gives the host free
 * functions that reach it through g_ctx. The constructor reads the configuration named by
 * VNL_CONFIG_FILE, sizes the linkage buffers and opens the log. It then creates the work
 * directories, writes the runtime configuration file and builds the command line before startup
 * loads the runtime. Last, it registers cleanup actions with the server. The host functions do
 * nothing, or return a fallback, while no context exists.
 */
#include "modcobol/cobol_context.h"

#include <filesystem>
#include <system_error>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/path_rules.h"
#include "common/platform.h"
#include "libproc0child.h"
#include "libvnlproto.h"

namespace vnl {

namespace fs = std::filesystem;

namespace {

std::unique_ptr<CobolContext> g_ctx;  // CTX: set once on the main thread, before the monitor starts

// The error_code overload makes a failing status check count as a missing file rather than throw a
// filesystem error.
std::string config_file_from_environment() {
  auto value = platform::get_env("VNL_CONFIG_FILE");
  if (!value) throw assertion_error("Missing config file name (VNL_CONFIG_FILE)");
  std::error_code ec;
  if (!fs::is_regular_file(*value, ec)) {
    throw assertion_error("Missing config file VNL_CONFIG_FILE='" + *value + "'");
  }
  return *value;
}

// A negative configured size means no limit and maps to SIZE_MAX. For example, -1 becomes SIZE_MAX
// and 65536 stays 65536.
std::size_t buffer_size(std::int64_t configured) {
  return configured < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(configured);
}

// With node "abc", pooled mode and pid 42 this is "vnl_abc_cobol_pooled_42.log" under path_temp,
// so each process has its own log.
std::string log_file_path(const VarnelConfig& config, bool isbatch) {
  const std::string name = "vnl_" + config.node_uuid() + "_cobol_" +
                           (isbatch ? "batch" : "pooled") + "_" +
                           std::to_string(platform::process_id()) + ".log";
  return path::join(config.path_temp(), name);
}

}  // namespace

// The later initialisers read *config_, so they depend on config_ being initialised first, which
// C++ decides by the order of declaration in the class.
CobolContext::CobolContext(WorkerContext* zmq, bool allowdebug, bool isbatch)
    : zmqctx_(zmq),
      config_file_(config_file_from_environment()),
      config_(std::make_unique<VarnelConfig>(config_file_)),
      settings_(read_cobol_settings(*config_, allowdebug)),
      linkage_(static_cast<std::uint64_t>(config_->version()),
               buffer_size(config_->max_session_size()), buffer_size(config_->max_request_size()),
               buffer_size(config_->max_response_size())),
      log_(log_file_path(*config_, isbatch), *config_) {
  // From here on the worker log works.
  if (zmqctx_ != nullptr) {
    // Without a worker context no handler is set, and register_cleanup_action sends nothing
    // either.
    zmqctx_->on_refused_handshake([this](const std::string& text) { log({text}); });
  }
  platform::restrict_file_creation_mask();
  // The work directory must exist before wrkpath feeds the runtime files and the default
  // environment. The configuration file is written before startup loads the runtime.
  work_directories_.create(config_->path_temp());
  const std::string& wrkpath = work_directories_.wrkpath();
  files_ = runtime_files(settings_.path_vcbl, wrkpath);
  default_environ_ = default_environment(settings_, wrkpath, platform::process_id());
  platform::replace_file(files_.cbl_cbc_file, runtime_configuration_text(default_environ_));
  command_line_.emplace(files_, settings_.debug);
  startup();

  // These actions are registered only once startup has succeeded. The code cache directory is
  // registered only when the platform reports one.
  register_cleanup_action("delete", log_.log_file());
  register_cleanup_action("deltree", wrkpath);
  if (auto cache = platform::com_code_cache_directory()) {
    register_cleanup_action("deltree_comcache", *cache);
  }
}

// Failures during shutdown are swallowed so the destructor never throws.
CobolContext::~CobolContext() {
  try {
    shutdown();
  } catch (...) {
  }
}

void CobolContext::startup() {
  log({"Starting ACUCOBOL-GT/varnelCBL"}, LogOptions::debug_only());
  load_acu_library();
  init_linkage();
  // The snapshot is taken after the runtime has initialised, so the restore in cleanup returns to
  // this state.
  copy_os_environ_ = platform::EnvironmentSnapshot::take();
}

void CobolContext::load_acu_library() {
  log({"Calling load_acu_library()"});
  // A second load is refused.
  if (runcbl_) throw coded_error("ALREADY_INIZIALIZED");
  runcbl_ = std::make_unique<AcuRuntime>(files_.cbllib);
  // Success means acu_initv returns argc. Any other result unloads the library again before
  // failing.
  if (runcbl_->acu_initv(command_line_->argc(), command_line_->argv()) != command_line_->argc()) {
    unload_acu_library();
    throw coded_error("CANT_INIZIALIZE_RUNTIME");
  }
}

void CobolContext::unload_acu_library() {
  log({"Calling unload_acu_library()"});
  if (!runcbl_) return;
  runcbl_->acu_shutdown();
  // The linkage is released while the library that supplied its LCMalloc and LCMfree in
  // init_linkage is still loaded.
  linkage_.release();
  runcbl_.reset();
}

void CobolContext::init_linkage() { linkage_.init_linkage(runcbl_->LCMalloc, runcbl_->LCMfree); }

void CobolContext::register_cleanup_action(const std::string& kind, const std::string& value) {
  if (zmqctx_ == nullptr) return;
  // When send returns a tracker, this waits on it before logging the registration.
  if (auto tracker = zmqctx_->send(proto::create_register(kind, value), 0, true)) tracker->wait();
  log({"Registered cleanup action: " + kind + " '" + value + "'"});
}

void CobolContext::set_trace_level(int level) {
  if (!runcbl_) throw coded_error("NOT_INIZIALIZED");
  *runcbl_->A_trace = level;
}

void CobolContext::mtclient_ct_init() {
  log({"Calling mtclient_ct_init()"});
  // The library is loaded on the first call and kept. A result of 0 from ct_init counts as
  // failure.
  if (!mtclient_) mtclient_ = std::make_unique<platform::SharedLibrary>(files_.ctmtcl);
  using ct_init_fn = int (*)(int, int*);
  const auto ct_init = reinterpret_cast<ct_init_fn>(mtclient_->symbol("ct_init"));
  int flags[1] = {0};
  if (ct_init(1, flags) == 0) throw coded_error("CANT_INIZIALIZE_CTREE");
}

void CobolContext::mtclient_ct_exit() {
  log({"Calling mtclient_ct_exit()"});
  if (!mtclient_) return;
  using ct_exit_fn = int (*)();
  reinterpret_cast<ct_exit_fn>(mtclient_->symbol("ct_exit"))();
}

void CobolContext::shutdown() {
  // Leaves the work directory first, then unloads the runtime before stopping the monitor.
  platform::change_directory(config_->install_path());
  unload_acu_library();
  monitor_thread_stop();
}

// Never throws, because the monitor's callback calls it just before exiting. Failures are logged
// only in debug mode.
void CobolContext::shutdown_runtime() noexcept {
  try {
    log({"Calling CTX.runcbl.acu_shutdown()"}, LogOptions::debug_only());
    if (!runcbl_) throw runtime_failure("the COBOL runtime is not loaded");
    runcbl_->acu_shutdown();
  } catch (...) {
    try {
      log({"Error calling CTX.runcbl.acu_shutdown():"}, LogOptions::debug_with_trace());
    } catch (...) {
    }
  }
}

void CobolContext::monitor_thread_start() {
  // Starting twice does nothing. The callback shuts the runtime down and ends the process with
  // exit code 84.
  if (monitor_thread_) return;
  monitor_thread_ =
      std::make_unique<JobMonitor>(zmqctx_, log_, config_->vnl_debug(), linkage_, [this] {
        shutdown_runtime();
        platform::pause_then_exit(84);
      });
  monitor_thread_->start();
}

void CobolContext::monitor_thread_stop() {
  if (!monitor_thread_) return;
  monitor_thread_->stop();
  monitor_thread_.reset();
}

CobolContext* cobol_ctx() noexcept { return g_ctx.get(); }

// Replaces any existing context, whose destructor then shuts it down.
void cobol_ctx_install(std::unique_ptr<CobolContext> context) { g_ctx = std::move(context); }

// ------------------------------------------------------------ host operations

void cobol_ctx_init(bool isbatch, WorkerContext* zmqctx) {
  // The context is built only once, with allowdebug false. Later calls only start a monitor when
  // none is running.
  if (!g_ctx) g_ctx = std::make_unique<CobolContext>(zmqctx, false, isbatch);
  if (g_ctx->monitor_thread() == nullptr) g_ctx->monitor_thread_start();
}

bool cobol_ctx_exists() noexcept { return g_ctx != nullptr; }

void cobol_ctx_shutdown() noexcept {
  if (g_ctx) g_ctx->shutdown_runtime();
}

void cobol_ctx_log(std::initializer_list<LogItem> messages, const LogOptions& options) {
  if (CobolContext* ctx = g_ctx.get()) ctx->log(messages, options);
}

std::uint16_t cobol_ctx_batch_progress() noexcept {
  // Gives 0 while no context exists.
  return g_ctx ? g_ctx->linkage().batch_progress() : 0;
}

JobResult cobol_worker(const Json& service, const Json& session, std::string_view request,
                       const Json& resenv, std::optional<std::size_t> record_length) noexcept {
  // The function is noexcept, so a missing context becomes status 500 with an indented JSON body
  // naming NOT_INIZIALIZED instead of a throw.
  if (!g_ctx) {
    return {500, json_indented(Json{{"Exception", "Exception"},
                                    {"Traceback", "Exception: NOT_INIZIALIZED"}})};
  }
  return g_ctx->call(service, session, request, resenv, record_length);
}

void cobol_ctx_cleanup() noexcept {
  if (g_ctx) g_ctx->cleanup();
}

}  // namespace vnl
