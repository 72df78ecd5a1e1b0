// The runtime context: the one per process (CTX) that owns what running
// COBOL programs needs and offers the operations on it. It is composed of
// parts, each a unit of its own: the runtime settings (runtime_settings.h),
// the work directories (work_directories.h), the loaded runtime library
// (runtime_binding.h), the linkage area (linkage_area.h), the worker log
// (worker_log.h) and the job monitor (job_monitor.h). The program call
// (program_call.h) and the post-call cleanup (cleanup.cpp) are its two
// operations on a job.
//
// Built on the main thread; afterwards the program call and the cleanup run
// on the main thread, and the job monitor thread reads only what
// job_monitor.h says and calls shutdown_runtime().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/environment_snapshot.h"
#include "common/json_value.h"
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
class ProgramCall;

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

  // The program call: one job in, one job result out; never fails.
  // `record_length` as cobol_worker takes it.
  JobResult call(const Json& service, const Json& session, std::string_view request,
                 const Json& resenv,
                 std::optional<std::size_t> record_length = std::nullopt) noexcept;
  // The post-call cleanup: ready for the next call, or exit code 99.
  void cleanup() noexcept;

  // Loads the runtime library and initialises it with the runtime command
  // line ("ALREADY_INIZIALIZED" when loaded; "CANT_INIZIALIZE_RUNTIME",
  // after unloading it again, when acu_initv refuses).
  void load_acu_library();
  // Shuts the runtime down and frees the linkage area's buffers.
  void unload_acu_library();
  // The runtime's A_trace ("NOT_INIZIALIZED" without a runtime).
  void set_trace_level(int level);
  // The c-tree client: loaded on first use, ct_init(1, {0}) at every call
  // ("CANT_INIZIALIZE_CTREE" when it returns 0); ct_exit when loaded.
  void mtclient_ct_init();
  void mtclient_ct_exit();
  // Enters the installation directory, unloads the runtime and stops the
  // job monitor. Run by the destructor.
  void shutdown();
  // Shuts the COBOL runtime down (acu_shutdown) and nothing else; failures
  // are logged (debug-only), never passed on. The body of cobol_ctx_shutdown,
  // and the job monitor's on its own thread before it ends the process.
  void shutdown_runtime() noexcept;

  void monitor_thread_start();
  void monitor_thread_stop();

  void log(std::initializer_list<LogItem> messages, const LogOptions& options = {}) {
    log_.log(messages, options);
  }

  // What the context holds, for in-process callers and tests.
  const VarnelConfig& config() const noexcept { return *config_; }
  bool cobol_debug() const noexcept { return settings_.debug; }
  // The mark that makes the cleanup end the process (exit code 99); set by
  // the program call after a failed program. The test runner clears it.
  bool do_exit() const noexcept { return do_exit_; }
  void set_do_exit(bool value) noexcept { do_exit_ = value; }
  AcuRuntime* runcbl() const noexcept { return runcbl_.get(); }
  const LinkageArea& linkage() const noexcept { return linkage_; }
  WorkerLog& worker_log() noexcept { return log_; }
  JobMonitor* monitor_thread() const noexcept { return monitor_thread_.get(); }
  const WorkDirectories& work_directories() const noexcept { return work_directories_; }
  const RuntimeFiles& files() const noexcept { return files_; }
  const RuntimeCommandLine& command_line() const noexcept { return *command_line_; }

 private:
  friend class ProgramCall;

  // Loads the runtime, sets up the linkage area, takes the environment's
  // snapshot. Once, by construction.
  void startup();
  void init_linkage();
  void memset_linkage() noexcept { linkage_.memset_linkage(); }
  // Sends a register message for a cleanup action and logs it; nothing
  // without a channel.
  void register_cleanup_action(const std::string& kind, const std::string& value);
  void empty_temp_dir();

  // In the order construction sets them.
  WorkerContext* const zmqctx_;
  const std::string config_file_;
  std::unique_ptr<VarnelConfig> config_;
  const CobolSettings settings_;  // path_vcbl, the variables, the cobol debug flag
  bool do_exit_ = false;
  std::unique_ptr<AcuRuntime> runcbl_;
  std::unique_ptr<platform::SharedLibrary> mtclient_;
  LinkageArea linkage_;
  OrderedEnviron default_environ_;
  WorkerLog log_;
  std::unique_ptr<JobMonitor> monitor_thread_;
  WorkDirectories work_directories_{log_};  // wrkpath, altwrkpath, curwrkpath
  RuntimeFiles files_;                      // cblexe, cbllib, ctmtcl, cbl_cbc_file, cbl_log_file
  std::optional<RuntimeCommandLine> command_line_;  // argc, argv, commandline
  platform::EnvironmentSnapshot copy_os_environ_;
  std::string session_text_;  // the session's compact JSON, reused from call to call
};

// The single runtime context of the process, or null.
CobolContext* cobol_ctx() noexcept;
// Installs a context built by the caller (the test runner) as CTX.
void cobol_ctx_install(std::unique_ptr<CobolContext> context);

}  // namespace vnl
