// The runtime context: the one per process (CTX) that gathers what running
// COBOL programs needs: configuration, work directory, default environment,
// runtime command line, the loaded runtime library, the linkage area, the
// worker log and the job monitor. Built on the main thread; afterwards the
// program call and the cleanup work on its fields on the main thread, and
// the job monitor reads only what job_monitor.h says.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/environment_snapshot.h"
#include "common/json_text.h"
#include "common/platform.h"
#include "libconfig.h"
#include "modcobol/host.h"
#include "modcobol/job_monitor.h"
#include "modcobol/linkage_area.h"
#include "modcobol/runtime_binding.h"
#include "modcobol/runtime_settings.h"
#include "modcobol/work_directories.h"
#include "modcobol/worker_log.h"

namespace vnl {

class WorkerContext;

// Runtime variable names that the program call never puts as they come.
inline constexpr std::string_view VARNELWS_SPECIAL_VARIABLES[] = {"CODE_PREFIX", "DEFAULT_HOST",
                                                                  "CTREE_CONF", "SW_TEMP"};

class CobolContext {
 public:
  // Reads VNL_CONFIG_FILE and the configuration, creates the work directory
  // and the runtime configuration file, loads and initialises the runtime,
  // sets up the linkage area and registers the cleanup actions through
  // `zmqctx` when there is one. Every failure passes out; what was created
  // before it stays.
  CobolContext(WorkerContext* zmqctx, bool allowdebug, bool isbatch);
  // Runs shutdown(); reached only in a process that hosts the test runner.
  ~CobolContext();
  CobolContext(const CobolContext&) = delete;
  CobolContext& operator=(const CobolContext&) = delete;

  void startup();
  void register_cleanup_action(const std::string& kind, const std::string& value);
  void load_acu_library();
  void unload_acu_library();
  void set_trace_level(int level);
  void mtclient_ct_init();
  void mtclient_ct_exit();
  void shutdown();
  // Shuts the COBOL runtime down (acu_shutdown) and nothing else; failures
  // are logged (debug-only), never passed on. The body of cobol_ctx_shutdown,
  // and the job monitor's on its own thread before it ends the process.
  void shutdown_runtime() noexcept;

  void log(std::initializer_list<LogItem> messages, const LogOptions& options = {}) {
    log_.log(messages, options);
  }
  WorkerLog& worker_log() noexcept { return log_; }

  void init_linkage();
  void memset_linkage() noexcept { linkage.memset_linkage(); }

  void monitor_thread_start();
  void monitor_thread_stop();

  // The program call: one job in, one job result out; never fails.
  JobResult call(const Json& service, const Json& session, std::string_view request,
                 const Json& resenv) noexcept;
  // The post-call cleanup: ready for the next call, or exit code 99.
  void cleanup() noexcept;
  void empty_temp_dir();

  bool cobol_debug() const noexcept { return settings.debug; }

  // Fields, in the order construction sets them.
  const bool isbatch;
  WorkerContext* const zmqctx;
  std::string config_file;
  std::unique_ptr<VarnelConfig> config;
  const CobolSettings settings;  // path_vcbl, the variables, the cobol debug flag
  bool do_exit = false;
  std::unique_ptr<AcuRuntime> runcbl;
  std::unique_ptr<platform::SharedLibrary> mtclient;
  LinkageArea linkage;
  OrderedEnviron default_environ;

 private:
  WorkerLog log_;

 public:
  std::unique_ptr<JobMonitor> monitor_thread;
  WorkDirectories work_directories{log_};  // wrkpath, altwrkpath, curwrkpath
  RuntimeFiles files;                      // cblexe, cbllib, ctmtcl, cbl_cbc_file, cbl_log_file
  std::optional<RuntimeCommandLine> command_line;  // argc, argv, commandline
  platform::EnvironmentSnapshot copy_os_environ;

 private:
  JobResult run_call(const Json& service, const Json& session, std::string_view request,
                     const Json& resenv);
  void put_environment(const std::string& name, const std::string& value);
  void enter_work_directory(const Json& resenv);
  Json failure_reply(const Json& service, int result, const A_COBOL_INFO& info);

  std::string session_text_;  // the session's compact JSON, reused from call to call
};

// The single runtime context of the process, or null.
CobolContext* cobol_ctx() noexcept;
// Installs a context built by the caller (the test runner) as CTX.
void cobol_ctx_install(std::unique_ptr<CobolContext> context);

}  // namespace vnl
