// Redeploy without a restart: notices that a module the pooled workers have
// loaded (a COBOL program's .so, the runtime itself) was replaced on disk,
// and has exactly the workers that run the former code replaced, through
// the pools' recycling (one at a time, each after its replacement is
// ONLINE). A replacement that is not a loadable module leaves the workers
// as they are, is logged once, and is looked at again when the file changes
// again. Owned by the worker pools; its one thread does all the work, and
// every public member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "pool.h"

namespace vnl::gateway {

// A file a process has mapped outside the system's directories: a module
// when its path ends with ".so" (or when it is a module renamed aside).
struct MappedModule {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  bool deleted = false;  // the mapped file is no longer at `path`
};

// The files that /proc/<pid>/maps shows mapped outside the system's
// directories (`maps` is that file's text), one entry per path.
std::vector<MappedModule> mapped_modules(const std::string& maps);

// Why the file at `path` cannot be loaded as a module of this machine (not
// an ELF shared object of its class and machine, no dynamic symbol table,
// or, for a program module "<dir>/<NAME>.so", no defined symbol NAME);
// nothing when it can.
std::optional<std::string> module_fault(const std::string& path);

class ModuleWatch {
 public:
  struct Worker {
    std::string kind;
    pid_t pid = 0;
  };
  // The serving workers now; called on the watch's thread.
  using Workers = std::function<std::vector<Worker>()>;
  // Replaces the workers `pids` of `kind` (recycling); called on the
  // watch's thread.
  using Recycle =
      std::function<void(const std::string& kind, const std::set<pid_t>& pids)>;

  ModuleWatch(Workers workers, Recycle recycle, LogSink log);
  // Stops the thread.
  ~ModuleWatch();
  ModuleWatch(const ModuleWatch&) = delete;
  ModuleWatch& operator=(const ModuleWatch&) = delete;

  // Calls ran: the workers may have loaded modules since the last look,
  // which happens within a second. Costs an atomic exchange, so it may sit
  // on the call path; an idle pool makes no calls and the watch sleeps.
  void calls_ran() noexcept;

  // Looks at every module of every worker now and replaces the workers
  // whose modules changed (SIGHUP).
  void check_now() noexcept;

 private:
  // A module file's identity and content stamp.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    bool operator==(const Stamp&) const = default;
  };

  void run();
  void read_events();
  // Reads the workers' maps; watches the directories of their modules.
  std::map<std::string, std::vector<std::pair<Worker, MappedModule>>> look();
  // Replaces the workers that run a former version of the modules `paths`
  // (every mapped module when `paths` is null).
  void redeploy(const std::set<std::string>* paths);
  void watch_directory(const std::string& directory);

  Workers workers_;
  Recycle recycle_;
  LogSink log_;
  platform::Wakeup wake_;
  int inotify_ = -1;

  std::atomic<bool> calls_ran_{false};  // any thread sets it; the watch's thread clears it
  std::atomic<bool> check_now_{false};  // the same
  std::atomic<bool> stop_{false};       // the destructor sets it

  // The watch's thread alone.
  std::map<std::string, Stamp> known_;    // each module's file as its workers loaded it
  std::map<std::string, Stamp> refused_;  // a replacement that is no module, until it changes
  std::map<int, std::string> watches_;    // inotify watch -> directory
  std::set<std::string> directories_;

  std::thread thread_;  // last: starts once everything above is built
};

}  // namespace vnl::gateway
