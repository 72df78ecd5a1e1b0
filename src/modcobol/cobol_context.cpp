#include "modcobol/cobol_context.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/error.h"
#include "common/path_rules.h"
#include "common/platform.h"
#include "libproc0child.h"
#include "libvnlproto.h"

namespace vnl {

namespace fs = std::filesystem;

namespace {

std::unique_ptr<CobolContext> g_ctx;  // CTX: set once on the main thread, before the monitor starts

std::string config_file_from_environment() {
  auto value = platform::get_env("VNL_CONFIG_FILE");
  if (!value) throw assertion_error("Missing config file name (VNL_CONFIG_FILE)");
  std::error_code ec;
  if (!fs::is_regular_file(*value, ec)) {
    throw assertion_error("Missing config file VNL_CONFIG_FILE='" + *value + "'");
  }
  return *value;
}

std::size_t buffer_size(std::int64_t configured) {
  return configured < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(configured);
}

std::string log_file_path(const VarnelConfig& config, bool isbatch) {
  const std::string name = "vnl_" + config.node_uuid() + "_cobol_" +
                           (isbatch ? "batch" : "pooled") + "_" +
                           std::to_string(platform::process_id()) + ".log";
  return path::join(config.path_temp(), name);
}

}  // namespace

CobolContext::CobolContext(WorkerContext* zmq, bool allowdebug, bool batch)
    : isbatch(batch),
      zmqctx(zmq),
      config_file(config_file_from_environment()),
      config(std::make_unique<VarnelConfig>(config_file)),
      settings(read_cobol_settings(*config, allowdebug)),
      linkage(static_cast<std::uint64_t>(config->version()),
              buffer_size(config->max_session_size()), buffer_size(config->max_request_size()),
              buffer_size(config->max_response_size())),
      log_(log_file_path(*config, batch), *config) {
  // From here on the worker log works.
  platform::restrict_file_creation_mask();
  work_directories.create(config->path_temp());
  const std::string& wrkpath = work_directories.wrkpath();
  files = runtime_files(settings.path_vcbl, wrkpath);
  default_environ = default_environment(settings, wrkpath, platform::process_id());
  platform::replace_file(files.cbl_cbc_file, runtime_configuration_text(default_environ));
  command_line.emplace(files, settings.debug);
  startup();

  register_cleanup_action("delete", log_.log_file());
  register_cleanup_action("deltree", wrkpath);
  if (auto cache = platform::com_code_cache_directory()) {
    register_cleanup_action("deltree_comcache", *cache);
  }
}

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
  copy_os_environ = platform::EnvironmentSnapshot::take();
}

void CobolContext::load_acu_library() {
  log({"Calling load_acu_library()"});
  if (runcbl) throw coded_error("ALREADY_INIZIALIZED");
  runcbl = std::make_unique<AcuRuntime>(files.cbllib);
  if (runcbl->acu_initv(command_line->argc(), command_line->argv()) != command_line->argc()) {
    unload_acu_library();
    throw coded_error("CANT_INIZIALIZE_RUNTIME");
  }
}

void CobolContext::unload_acu_library() {
  log({"Calling unload_acu_library()"});
  if (!runcbl) return;
  runcbl->acu_shutdown();
  linkage.release();
  runcbl.reset();
}

void CobolContext::init_linkage() { linkage.init_linkage(runcbl->LCMalloc, runcbl->LCMfree); }

void CobolContext::register_cleanup_action(const std::string& kind, const std::string& value) {
  if (zmqctx == nullptr) return;
  if (auto tracker = zmqctx->send(proto::create_register(kind, value), 0, true)) tracker->wait();
  log({"Registered cleanup action: " + kind + " '" + value + "'"});
}

void CobolContext::set_trace_level(int level) {
  if (!runcbl) throw coded_error("NOT_INIZIALIZED");
  *runcbl->A_trace = level;
}

void CobolContext::mtclient_ct_init() {
  log({"Calling mtclient_ct_init()"});
  if (!mtclient) mtclient = std::make_unique<platform::SharedLibrary>(files.ctmtcl);
  using ct_init_fn = int (*)(int, int*);
  const auto ct_init = reinterpret_cast<ct_init_fn>(mtclient->symbol("ct_init"));
  int flags[1] = {0};
  if (ct_init(1, flags) == 0) throw coded_error("CANT_INIZIALIZE_CTREE");
}

void CobolContext::mtclient_ct_exit() {
  log({"Calling mtclient_ct_exit()"});
  if (!mtclient) return;
  using ct_exit_fn = int (*)();
  reinterpret_cast<ct_exit_fn>(mtclient->symbol("ct_exit"))();
}

void CobolContext::shutdown() {
  platform::change_directory(config->install_path());
  unload_acu_library();
  monitor_thread_stop();
}

void CobolContext::shutdown_runtime() noexcept {
  try {
    log({"Calling CTX.runcbl.acu_shutdown()"}, LogOptions::debug_only());
    if (!runcbl) throw Error("RuntimeError", "the COBOL runtime is not loaded");
    runcbl->acu_shutdown();
  } catch (...) {
    try {
      log({"Error calling CTX.runcbl.acu_shutdown():"}, LogOptions::debug_with_trace());
    } catch (...) {
    }
  }
}

void CobolContext::monitor_thread_start() {
  if (monitor_thread) return;
  monitor_thread = std::make_unique<JobMonitor>(zmqctx, log_, config->vnl_debug(), linkage, [this] {
    shutdown_runtime();
    platform::pause_then_exit(84);
  });
  monitor_thread->start();
}

void CobolContext::monitor_thread_stop() {
  if (!monitor_thread) return;
  monitor_thread->stop();
  monitor_thread.reset();
}

CobolContext* cobol_ctx() noexcept { return g_ctx.get(); }

void cobol_ctx_install(std::unique_ptr<CobolContext> context) { g_ctx = std::move(context); }

// ------------------------------------------------------------ host operations

void cobol_ctx_init(bool isbatch, WorkerContext* zmqctx) {
  if (!g_ctx) g_ctx = std::make_unique<CobolContext>(zmqctx, false, isbatch);
  if (!g_ctx->monitor_thread) g_ctx->monitor_thread_start();
}

bool cobol_ctx_exists() noexcept { return g_ctx != nullptr; }

void cobol_ctx_shutdown() noexcept {
  if (g_ctx) g_ctx->shutdown_runtime();
}

void cobol_ctx_log(std::initializer_list<LogItem> messages, const LogOptions& options) {
  if (CobolContext* ctx = g_ctx.get()) ctx->log(messages, options);
}

std::uint16_t cobol_ctx_batch_progress() noexcept {
  return g_ctx ? g_ctx->linkage.batch_progress() : 0;
}

JobResult cobol_worker(const Json& service, const Json& session, std::string_view request,
                       const Json& resenv) noexcept {
  if (!g_ctx) {
    return {500, json_indented(Json{{"Exception", "Exception"},
                                    {"Traceback", "Exception: NOT_INIZIALIZED"}})};
  }
  return g_ctx->call(service, session, request, resenv);
}

void cobol_ctx_cleanup() noexcept {
  if (g_ctx) g_ctx->cleanup();
}

}  // namespace vnl
