// The design is simple: the watch learns which module files the workers
// have mapped by reading /proc/<pid>/maps, at most once a second and only
// after calls ran (a module is loaded by the call that first needs it), and
// watches the directories of those files with inotify. A file written
// (IN_CLOSE_WRITE: cobc, cp) or renamed into place (IN_MOVED_TO: a
// deployment) in one of them starts a short settling time, so that a burst
// of writes is one redeploy; then every worker whose mapping differs from
// the file now at the path (another inode, a deleted file, or the same
// inode with another time or size: overwritten in place) is replaced by the
// pools' recycling, once the new file is known to be a loadable module.
// Nothing runs while no call runs and no file changes: the thread sleeps in
// one poll without a time-out.
#include "module_watch.h"

#include <elf.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/error.h"

namespace vnl::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// How long after the last write of a module file the watch acts on it.
constexpr auto kSettle = std::chrono::milliseconds(300);
// The shortest time between two readings of the workers' maps after calls.
constexpr auto kLookEvery = std::chrono::seconds(1);

bool is_system_path(const std::string& path) {
  for (const char* prefix : {"/usr/", "/lib/", "/lib32/", "/lib64/", "/etc/"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> read_bytes(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot be read: " + std::string(std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  bytes = text.str();
  return std::nullopt;
}

// The dynamic symbol table of an ELF image, checked against its bounds.
std::optional<std::string> elf_fault(const std::string& image, const std::string& symbol) {
#if defined(__x86_64__)
  constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
  constexpr Elf64_Half kMachine = EM_AARCH64;
#else
  constexpr Elf64_Half kMachine = EM_NONE;
#endif
  Elf64_Ehdr header;
  if (image.size() < sizeof header || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    return std::string("is not an ELF file");
  }
  std::memcpy(&header, image.data(), sizeof header);
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_type != ET_DYN ||
      (kMachine != EM_NONE && header.e_machine != kMachine)) {
    return std::string("is not a shared object of this machine");
  }
  const auto section = [&](std::size_t index) -> std::optional<Elf64_Shdr> {
    const std::uint64_t at = header.e_shoff + index * std::uint64_t{header.e_shentsize};
    if (header.e_shentsize < sizeof(Elf64_Shdr) || at + sizeof(Elf64_Shdr) > image.size()) {
      return std::nullopt;
    }
    Elf64_Shdr s;
    std::memcpy(&s, image.data() + at, sizeof s);
    return s;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const std::optional<Elf64_Shdr> table = section(i);
    if (!table) return std::string("is cut short (its section table is incomplete)");
    if (table->sh_type != SHT_DYNSYM) continue;
    const std::optional<Elf64_Shdr> names = section(table->sh_link);
    if (!names || names->sh_offset + names->sh_size > image.size() ||
        table->sh_offset + table->sh_size > image.size() || table->sh_entsize != sizeof(Elf64_Sym)) {
      return std::string("is cut short (its symbol table is incomplete)");
    }
    if (symbol.empty()) return std::nullopt;
    for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= table->sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym entry;
      std::memcpy(&entry, image.data() + table->sh_offset + at, sizeof entry);
      if (entry.st_shndx == SHN_UNDEF || entry.st_name >= names->sh_size) continue;
      const char* name = image.data() + names->sh_offset + entry.st_name;
      const std::size_t room = names->sh_size - entry.st_name;
      if (strnlen(name, room) == symbol.size() && symbol.compare(0, room, name, symbol.size()) == 0) {
        return std::nullopt;
      }
    }
    return "does not define the program's entry point '" + symbol + "'";
  }
  return std::string("has no dynamic symbol table");
}

// The entry point a program module "<dir>/<NAME>.so" must define: NAME when
// it is a plain program name; "" for a library (lib*.so) or another name.
std::string entry_point(const std::string& path) {
  std::string stem = path.substr(path.rfind('/') + 1);
  stem = stem.substr(0, stem.size() - 3);
  if (stem.empty() || stem.starts_with("lib")) return "";
  for (const char c : stem) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return "";
  }
  return stem;
}

}  // namespace

std::vector<MappedModule> mapped_modules(const std::string& maps) {
  std::vector<MappedModule> modules;
  std::istringstream lines(maps);
  std::string line;
  while (std::getline(lines, line)) {
    // address perms offset major:minor inode path
    std::istringstream fields(line);
    std::string address, perms, offset, device;
    unsigned long long inode = 0;
    if (!(fields >> address >> perms >> offset >> device >> inode) || inode == 0) continue;
    std::string path;
    std::getline(fields >> std::ws, path);
    MappedModule module;
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) {
      path.resize(path.size() - kDeleted.size());
      module.deleted = true;
    }
    if (!path.starts_with('/') || is_system_path(path)) continue;
    bool seen = false;
    for (const MappedModule& known : modules) seen = seen || known.path == path;
    if (seen) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2) continue;
    module.path = std::move(path);
    module.device = makedev(major, minor);
    module.inode = static_cast<ino_t>(inode);
    modules.push_back(std::move(module));
  }
  return modules;
}

std::optional<std::string> module_fault(const std::string& path) {
  std::string image;
  if (auto unreadable = read_bytes(path, image)) return unreadable;
  return elf_fault(image, entry_point(path));
}

ModuleWatch::ModuleWatch(Workers workers, Recycle recycle, LogSink log)
    : workers_(std::move(workers)),
      recycle_(std::move(recycle)),
      log_(std::move(log)),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (inotify_ < 0) throw os_error("cannot watch the workers' modules (inotify)", errno);
  thread_ = std::thread([this] { run(); });
}

ModuleWatch::~ModuleWatch() {
  stop_ = true;
  wake_.signal();
  if (thread_.joinable()) thread_.join();
  ::close(inotify_);
}

void ModuleWatch::calls_ran() noexcept {
  if (!calls_ran_.exchange(true, std::memory_order_relaxed)) wake_.signal();
}

void ModuleWatch::check_now() noexcept {
  check_now_ = true;
  wake_.signal();
}

void ModuleWatch::run() {
  std::set<std::string> changed;  // module files written since the last redeploy
  Clock::time_point settled{};    // when `changed` is acted on
  Clock::time_point next_look{};  // the earliest next reading after calls
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> until;
    if (!changed.empty()) until = settled;
    if (calls_ran_.load(std::memory_order_relaxed) && (!until || next_look < *until)) {
      until = next_look;
    }
    int timeout = -1;
    if (until) {
      timeout = *until <= now ? 0
                              : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                     *until - now)
                                                     .count());
    }
    pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {inotify_, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      log_(LogLevel::kError, "module watch: poll failed: " + std::string(std::strerror(errno)) +
                                 "; changed modules are no longer noticed");
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) wake_.drain();
    if (stop_) return;
    try {
      if ((fds[1].revents & POLLIN) != 0) {
        // Names below watched directories; only files the workers map count.
        alignas(inotify_event) char buffer[8192];
        ssize_t n;
        while ((n = ::read(inotify_, buffer, sizeof buffer)) > 0) {
          for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            const auto directory = watches_.find(event->wd);
            if (directory == watches_.end() || event->len == 0) continue;
            const std::string path = directory->second + "/" + event->name;
            if (known_.contains(path) || refused_.contains(path)) {
              changed.insert(path);
              settled = Clock::now() + kSettle;
            }
          }
        }
      }
      if (check_now_.exchange(false)) {
        calls_ran_ = false;
        next_look = Clock::now() + kLookEvery;
        changed.clear();
        redeploy(nullptr);
      }
      if (calls_ran_.load(std::memory_order_relaxed) && Clock::now() >= next_look) {
        calls_ran_ = false;
        next_look = Clock::now() + kLookEvery;
        std::set<std::string> none;
        // Learns new modules; a module already replaced before it was
        // learnt shows as changed in the maps and is acted on at once.
        redeploy(&none);
      }
      if (!changed.empty() && Clock::now() >= settled) {
        redeploy(&changed);
        changed.clear();
      }
    } catch (const std::exception& e) {
      log_(LogLevel::kError, "module watch: " + failure_text(e));
    }
  }
}

void ModuleWatch::watch_directory(const std::string& directory) {
  if (directories_.contains(directory)) return;
  directories_.insert(directory);
  const int wd = ::inotify_add_watch(inotify_, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  if (wd < 0) {
    log_(LogLevel::kWarning, "module watch: cannot watch " + directory + " (" +
                                 std::strerror(errno) +
                                 "); its modules are replaced at SIGHUP only");
    return;
  }
  watches_[wd] = directory;
}

std::map<std::string, std::vector<std::pair<ModuleWatch::Worker, MappedModule>>>
ModuleWatch::look() {
  std::map<std::string, std::vector<std::pair<Worker, MappedModule>>> by_path;
  for (const Worker& worker : workers_()) {
    if (worker.pid <= 0) continue;
    for (MappedModule& module :
         mapped_modules(read_text("/proc/" + std::to_string(worker.pid) + "/maps"))) {
      if (!module.path.ends_with(".so")) {
        // A module renamed aside ("X.so.old") before a new one took its
        // place: the file it was loaded as is gone.
        for (const auto& [path, stamp] : known_) {
          if (stamp.inode == module.inode && stamp.device == module.device) {
            module.path = path;
            module.deleted = true;
            break;
          }
        }
        // Not learnt yet: "X.so.old" stands for "X.so" when another file is there now.
        const std::size_t so = module.path.rfind(".so.");
        struct stat there;
        if (!module.deleted && so != std::string::npos &&
            ::stat(module.path.substr(0, so + 3).c_str(), &there) == 0 &&
            there.st_ino != module.inode) {
          module.path.resize(so + 3);
          module.deleted = true;
        }
        if (!module.deleted) continue;
      }
      watch_directory(directory_of(module.path));
      by_path[module.path].emplace_back(worker, std::move(module));
    }
  }
  return by_path;
}

void ModuleWatch::redeploy(const std::set<std::string>* paths) {
  for (const auto& [path, mappings] : look()) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) continue;  // gone: nothing new to run yet
    const Stamp now{info.st_dev, info.st_ino, std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 +
                                                  info.st_mtim.tv_nsec,
                    static_cast<std::int64_t>(info.st_size)};
    const auto known = known_.find(path);
    // Workers that run another file than the one at the path now, or this
    // one before it was overwritten in place.
    std::map<std::string, std::set<pid_t>> stale;
    for (const auto& [worker, module] : mappings) {
      const bool replaced = module.deleted || module.inode != now.inode || module.device != now.device;
      const bool overwritten = !replaced && known != known_.end() && known->second.inode == now.inode &&
                               !(known->second == now);
      if (replaced || overwritten) stale[worker.kind].insert(worker.pid);
    }
    const bool asked = paths == nullptr || paths->contains(path);
    if (stale.empty()) {
      // Learnt, or unchanged for these workers: the file as they run it.
      known_[path] = now;
      continue;
    }
    if (!asked && known != known_.end() && known->second == now) continue;
    const auto refused = refused_.find(path);
    if (refused != refused_.end() && refused->second == now) continue;
    if (const std::optional<std::string> fault = module_fault(path)) {
      refused_[path] = now;
      log_(LogLevel::kError, "module " + path + " was replaced, but the new file " + *fault +
                                 ": the workers keep running the former one; it is looked at "
                                 "again when the file changes");
      continue;
    }
    refused_.erase(path);
    known_[path] = now;
    for (const auto& [kind, pids] : stale) {
      log_(LogLevel::kInfo, "module " + path + " was replaced: worker kind " + kind + " replaces " +
                                std::to_string(pids.size()) +
                                " worker(s) that run the former one, one at a time");
      recycle_(kind, pids);
    }
  }
}

}  // namespace vnl::gateway
