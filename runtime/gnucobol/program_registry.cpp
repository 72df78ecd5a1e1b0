#include "program_registry.h"

#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "guarded_call.h"
#include "libcob_binding.h"
#include "runcbl_export.h"
#include "runtime_log.h"

namespace runcbl::programs {
namespace {

using CancelEntry = int (*)(int, void*, void*, void*, void*, void*, void*, void*, void*, void*,
                            void*, void*, void*, void*, void*, void*, void*);

// How long a name found missing from a directory is taken as missing there.
constexpr int64_t kAbsenceTtlNs = 1'000'000'000;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
template <class Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

// One entry point of one loaded file. Never unloaded: libcob and other
// modules may hold pointers into it.
struct Program {
  ProgramEntry entry = nullptr;
};

// A module that has initialised, as cob_set_cancel announced it.
struct Cancellable {
  const char* name;  // the PROGRAM-ID, a constant of the module
  CancelEntry cancel;
};

struct Slot {
  const Program* program = nullptr;  // null: no file there when last looked
  int64_t absent_since_ns = 0;
};

struct Directory {
  std::string path;  // absolute, without a trailing '/'
  StringMap<Slot> names;
};

struct PrefixEntry {
  std::string written;
  Directory* directory = nullptr;  // null for a relative directory
};

// A search's result, richer than Lookup: whether a file was there at all
// tells a dynamic CALL whether to hand the name on to libcob's own search.
struct Search {
  const Program* program = nullptr;
  int call_error = 0;
  bool file_seen = false;
  std::string message;
};

struct Registry {
  StringMap<std::unique_ptr<Program>> programs;  // key: file '\n' symbol
  StringMap<void*> files;                        // file -> its dlopen handle
  StringMap<std::unique_ptr<Directory>> directories;
  StringMap<const Program*> paths;  // names with a directory part, made absolute
  std::string prefix_text;          // CODE_PREFIX as last parsed
  std::vector<PrefixEntry> prefix;
  std::vector<Cancellable> cancellables;
};

// Never destroyed: while the process ends, libcob, the modules and a program
// still running on another thread may use it.
Registry& registry = *new Registry;

int64_t now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::string current_directory() {
  std::string buffer(256, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(strlen(buffer.c_str()));
  return buffer;
}

std::string make_absolute(std::string_view path) {
  std::string absolute =
      path.starts_with('/') ? std::string(path) : current_directory() + "/" + std::string(path);
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return absolute;
}

Directory& directory_for(const std::string& absolute) {
  auto it = registry.directories.find(absolute);
  if (it == registry.directories.end()) {
    auto directory = std::make_unique<Directory>();
    directory->path = absolute;
    it = registry.directories.emplace(absolute, std::move(directory)).first;
  }
  return *it->second;
}

const std::vector<PrefixEntry>& search_path() {
  const char* text = getenv("CODE_PREFIX");
  std::string_view prefix = text != nullptr ? text : "";
  if (prefix.find_first_not_of(" \t") == std::string_view::npos) prefix = ".";
  if (prefix == registry.prefix_text) return registry.prefix;

  registry.prefix.clear();
  registry.prefix_text = prefix;
  size_t at = 0;
  while ((at = prefix.find_first_not_of(" \t", at)) != std::string_view::npos) {
    size_t end = std::min(prefix.find_first_of(" \t", at), prefix.size());
    PrefixEntry entry;
    entry.written = prefix.substr(at, end - at);
    if (entry.written.starts_with('/'))
      entry.directory = &directory_for(make_absolute(entry.written));
    registry.prefix.push_back(std::move(entry));
    at = end;
  }
  return registry.prefix;
}

std::string entry_symbol(const std::string& name, int fold_case) {
  unsigned char symbol[512];
  if (name.size() > 200) return name;  // cannot be a valid entry point; dlsym will say so
  cob_encode_program_id(reinterpret_cast<const unsigned char*>(name.c_str()), symbol, sizeof symbol,
                        fold_case);
  return reinterpret_cast<char*>(symbol);
}

// The address of `symbol` in the object `handle` itself, not in a library it
// depends on (which dlsym would also search); null when it has none.
void* own_symbol(void* handle, const std::string& symbol) {
  void* address = dlsym(handle, symbol.c_str());
  link_map* owner = nullptr;
  link_map* loaded = nullptr;
  Dl_info info;
  bool own = address != nullptr &&
             dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) != 0 &&
             dlinfo(handle, RTLD_DI_LINKMAP, &loaded) == 0 && owner == loaded;
  return own ? address : nullptr;
}

// Loads `file` and finds the entry `symbol`. Symbols stay local: modules of
// different directories may define the same entry names, and only the
// search decides which one a name means.
Search load(const std::string& file, const std::string& symbol) {
  Search search;
  search.file_seen = true;
  std::string key = file + '\n' + symbol;
  if (auto it = registry.programs.find(key); it != registry.programs.end()) {
    search.program = it->second.get();
    return search;
  }
  void* handle = nullptr;
  if (auto it = registry.files.find(file); it != registry.files.end()) {
    handle = it->second;
  } else {
    dlerror();
    handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      search.call_error = 2;
      search.message = "cannot load program file '" + file + "': " + dlerror();
      return search;
    }
    registry.files.emplace(file, handle);
  }
  void* address = own_symbol(handle, symbol);
  if (address == nullptr) {
    search.call_error = 2;
    search.message = "program file '" + file + "' has no entry point '" + symbol + "'";
    return search;
  }
  auto program = std::make_unique<Program>();
  program->entry = reinterpret_cast<ProgramEntry>(address);
  search.program = program.get();
  registry.programs.emplace(std::move(key), std::move(program));
  return search;
}

// A program of the same file as the module that CALLs it (a source with
// several PROGRAM-IDs, or an ENTRY), which a static linker would also prefer.
void* find_beside_caller(const char* name, int fold_case) {
  cob_global* global = cob_get_global_ptr();
  cob_module* caller = global != nullptr ? global->cob_current_module : nullptr;
  if (caller == nullptr || caller->module_entry.funcvoid == nullptr) return nullptr;
  Dl_info info;
  if (dladdr(caller->module_entry.funcvoid, &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;
  }
  auto it = registry.files.find(std::string_view(info.dli_fname));
  if (it == registry.files.end()) return nullptr;
  return own_symbol(it->second, entry_symbol(name, fold_case));
}

enum class Probe { kAbsent, kFile, kUnreadable };

Probe probe(const std::string& file, std::string& reason) {
  struct stat info;
  if (stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Probe::kAbsent;
    reason = strerror(errno);
    return Probe::kUnreadable;
  }
  if (!S_ISREG(info.st_mode)) return Probe::kAbsent;
  if (access(file.c_str(), R_OK) != 0) {
    reason = strerror(errno);
    return Probe::kUnreadable;
  }
  return Probe::kFile;
}

Search unreadable(const std::string& file, const std::string& reason) {
  Search search;
  search.call_error = 1;
  search.file_seen = true;
  search.message = "cannot read program file '" + file + "': " + reason;
  return search;
}

// A name with a directory part: the file as given, else with ".so" appended.
Search find_path(std::string_view name, int fold_case) {
  std::string absolute = make_absolute(name);
  if (auto it = registry.paths.find(absolute); it != registry.paths.end()) {
    Search search;
    search.program = it->second;
    return search;
  }
  for (const std::string& file : {absolute, absolute + ".so"}) {
    std::string reason;
    switch (probe(file, reason)) {
      case Probe::kAbsent:
        continue;
      case Probe::kUnreadable:
        return unreadable(file, reason);
      case Probe::kFile: {
        std::string base = file.substr(file.rfind('/') + 1);
        std::string stem = base.substr(0, std::min(base.rfind('.'), base.size()));
        Search search = load(file, entry_symbol(stem, fold_case));
        if (search.program != nullptr) registry.paths.emplace(absolute, search.program);
        return search;
      }
    }
  }
  Search search;
  search.call_error = 1;
  search.message = "program file '" + std::string(name) + "' not found (nor with \".so\")";
  return search;
}

Search find(const char* raw_name, int fold_case) {
  std::string_view name = raw_name;
  if (name.find('/') != std::string_view::npos) return find_path(name, fold_case);

  std::string folded;
  if (fold_case == COB_FOLD_UPPER || fold_case == COB_FOLD_LOWER) {
    folded = name;
    for (char& c : folded) {
      c = static_cast<char>(fold_case == COB_FOLD_UPPER ? toupper(static_cast<unsigned char>(c))
                                                        : tolower(static_cast<unsigned char>(c)));
    }
    name = folded;
  }

  int64_t now = 0;
  for (const PrefixEntry& entry : search_path()) {
    Directory& directory =
        entry.directory != nullptr ? *entry.directory : directory_for(make_absolute(entry.written));
    auto it = directory.names.find(name);
    if (it != directory.names.end()) {
      if (it->second.program != nullptr) {
        Search search;
        search.program = it->second.program;
        return search;
      }
      if (now == 0) now = now_ns();
      if (now - it->second.absent_since_ns < kAbsenceTtlNs) continue;
    }
    std::string file = directory.path + "/" + std::string(name) + ".so";
    std::string reason;
    switch (probe(file, reason)) {
      case Probe::kAbsent:
        if (now == 0) now = now_ns();
        directory.names.insert_or_assign(std::string(name), Slot{nullptr, now});
        continue;
      case Probe::kUnreadable:
        return unreadable(file, reason);
      case Probe::kFile: {
        Search search = load(file, entry_symbol(std::string(name), fold_case));
        if (search.program != nullptr) {
          directory.names.insert_or_assign(std::string(name), Slot{search.program, 0});
        }
        return search;
      }
    }
  }
  Search search;
  search.call_error = 1;
  search.message =
      "program '" + std::string(name) + "' not found in CODE_PREFIX (" + registry.prefix_text + ")";
  return search;
}

// The not-found message of a dynamic CALL that no search found: every place
// looked at, in the order searched.
std::string not_found_message(const char* raw_name) {
  std::string text = "module '" + std::string(raw_name) +
                     "' not found; searched, in order: the calling program's file";
  for (const PrefixEntry& entry : search_path()) text += ", " + make_absolute(entry.written);
  text += " (CODE_PREFIX), then libcob's ";
  const char* library_path = getenv("COB_LIBRARY_PATH");
  text += library_path != nullptr && *library_path != '\0'
              ? "COB_LIBRARY_PATH (" + std::string(library_path) + ")"
              : std::string("default library directory");
  return text + " and the current directory (" + current_directory() + ")";
}

int run_cancel(void* context) {
  CancelEntry cancel = *static_cast<CancelEntry*>(context);
  return cancel(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

Lookup find_program(const char* name) {
  Search search = find(name, COB_FOLD_NONE);
  Lookup lookup;
  if (search.program != nullptr) {
    lookup.entry = search.program->entry;
  } else {
    lookup.call_error = search.call_error;
    lookup.message = std::move(search.message);
  }
  return lookup;
}

int cancel_all(std::string& message) {
  int failures = 0;
  // By index: a cancel entry registers nothing, but stay safe if one did.
  for (size_t i = 0; i < registry.cancellables.size(); ++i) {
    Cancellable cancellable = registry.cancellables[i];
    guarded_call::Outcome outcome = guarded_call::run(run_cancel, &cancellable.cancel);
    if (outcome.ending != guarded_call::Ending::kReturned && failures++ == 0) {
      message = std::string("cancel of program '") + cancellable.name + "' failed" +
                (outcome.message != nullptr ? std::string(": ") + outcome.message : "");
    }
  }
  return failures;
}

}  // namespace runcbl::programs

// -------------------------------------------------- libcob entry points taken over

namespace {

// Finds a program for a dynamic CALL: beside the caller, then through
// CODE_PREFIX. On a file that is there but unusable, copies the reason into
// `failure`. Destroys every object it made before returning, since its
// caller may jump out of the run.
void* resolve_for_call(const char* name, int fold_case, char* failure, size_t size) noexcept {
  failure[0] = '\0';
  try {
    if (void* entry = runcbl::programs::find_beside_caller(name, fold_case)) return entry;
    runcbl::programs::Search search = runcbl::programs::find(name, fold_case);
    if (search.program != nullptr) return reinterpret_cast<void*>(search.program->entry);
    if (search.file_seen) snprintf(failure, size, "%s", search.message.c_str());
  } catch (...) {
    snprintf(failure, size, "out of memory looking for program '%s'", name);
  }
  return nullptr;
}

// A CALL that found a program file it cannot use: stops the run with the
// reason when the CALL has no ON EXCEPTION (errind set), else returns null
// with the exception that ON EXCEPTION sees.
void* unusable(const char* failure, int errind) {
  if (errind != 0) runcbl::guarded_call::fail(failure);
  runcbl::runtime_log::write("libcob: %s", failure);
  cob_set_exception(COB_EC_PROGRAM_NOT_FOUND);
  return nullptr;
}

// A CALL without ON EXCEPTION (errind set) whose program libcob's own search
// did not find either: stops the run with every place searched, where
// libcob would name the program alone. `found` is libcob's answer, asked
// without its error.
void* found_or_stop(void* found, const char* name, int errind) {
  if (found != nullptr || errind == 0 || name == nullptr) return found;
  char failure[2048];
  try {
    snprintf(failure, sizeof failure, "%s", runcbl::programs::not_found_message(name).c_str());
  } catch (...) {
    snprintf(failure, sizeof failure, "module '%s' not found", name);
  }
  runcbl::guarded_call::fail(failure);
}

// The program name that a data item holds, as libcob reads it: without
// trailing spaces or NULs, nor leading spaces. False when nothing is left
// or the name does not fit `size`; libcob's own search reports those.
bool name_in_field(const cob_field* field, char* name, size_t size) {
  if (field == nullptr || field->data == nullptr) return false;
  const unsigned char* begin = field->data;
  const unsigned char* end = begin + field->size;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\0')) --end;
  while (begin < end && *begin == ' ') ++begin;
  const auto length = static_cast<size_t>(end - begin);
  if (length == 0 || length >= size || memchr(begin, '\0', length) != nullptr) return false;
  memcpy(name, begin, length);
  name[length] = '\0';
  return true;
}

}  // namespace

// Dynamic CALLs and their kin all resolve here, so that each searches the
// directories of the current CODE_PREFIX first, exactly as CALL "literal":
// CALL identifier and SET ... TO ENTRY (cob_call_field), CALL "literal"
// (cob_resolve_cobol, also behind libcob's cob_call for C code), user-defined
// FUNCTIONs (cob_resolve_func) and cob_resolve for C code. CANCEL identifier
// needs nothing of its own: libcob's cob_cancel_field ends in cob_cancel.
extern "C" {

RUNCBL_EXPORT void* cob_resolve_cobol(const char* name, const int fold_case, const int errind) {
  char failure[1024];
  if (name != nullptr) {
    if (void* entry = resolve_for_call(name, fold_case, failure, sizeof failure)) return entry;
    if (failure[0] != '\0') return unusable(failure, errind);
  }
  // Not in CODE_PREFIX: libcob's own search (system routines, C functions of
  // loaded libraries, COB_LIBRARY_PATH).
  return found_or_stop(runcbl::libcob::real().resolve_cobol(name, fold_case, 0), name, errind);
}

// Note the order of the arguments: errind comes before fold_case here.
RUNCBL_EXPORT void* cob_call_field(const cob_field* field, const struct cob_call_struct* contained,
                                   const unsigned int errind, const int fold_case) {
  char name[1024];
  if (name_in_field(field, name, sizeof name)) {
    // A program contained in the caller's source comes first, as in libcob.
    const char* slash = strrchr(name, '/');
    const char* entry = slash != nullptr ? slash + 1 : name;
    for (const cob_call_struct* s = contained; s != nullptr && s->cob_cstr_name != nullptr; ++s) {
      if (strcmp(entry, s->cob_cstr_name) == 0) return s->cob_cstr_call.funcvoid;
    }
    char failure[1024];
    if (void* found = resolve_for_call(name, fold_case, failure, sizeof failure)) return found;
    if (failure[0] != '\0') return unusable(failure, static_cast<int>(errind));
  }
  return found_or_stop(runcbl::libcob::real().call_field(field, contained, 0, fold_case),
                       name_in_field(field, name, sizeof name) ? name : nullptr,
                       static_cast<int>(errind));
}

RUNCBL_EXPORT void* cob_resolve_func(const char* name) {
  char failure[1024];
  if (name != nullptr) {
    if (void* entry = resolve_for_call(name, COB_FOLD_NONE, failure, sizeof failure)) return entry;
    if (failure[0] != '\0') return unusable(failure, 1);
  }
  return runcbl::libcob::real().resolve_func(name);
}

// For C code: null when the name is found nowhere, or found in a file that
// cannot be used (the runtime log then says why).
RUNCBL_EXPORT void* cob_resolve(const char* name) {
  char failure[1024];
  if (name != nullptr) {
    if (void* entry = resolve_for_call(name, COB_FOLD_NONE, failure, sizeof failure)) return entry;
    if (failure[0] != '\0') {
      runcbl::runtime_log::write("cob_resolve: %s", failure);
      return nullptr;
    }
  }
  return runcbl::libcob::real().resolve(name);
}

// Every module announces itself here when it initialises. libcob is not told:
// its call table would otherwise find the module by name for later CALLs,
// whatever CODE_PREFIX says then.
RUNCBL_EXPORT void cob_set_cancel(cob_module* module) {
  if (module == nullptr || module->module_cancel.funcvoid == nullptr) return;
  auto cancel = reinterpret_cast<runcbl::programs::CancelEntry>(module->module_cancel.funcvoid);
  auto& cancellables = runcbl::programs::registry.cancellables;
  for (const auto& known : cancellables) {
    if (known.cancel == cancel) return;
  }
  try {
    cancellables.push_back({module->module_name != nullptr ? module->module_name : "", cancel});
  } catch (...) {
    // Without memory the module is left out of cancels; it still runs.
  }
}

// CANCEL statements: every module of that PROGRAM-ID, whichever file it came
// from. Cancelling an active one is libcob's runtime error, as before.
RUNCBL_EXPORT void cob_cancel(const char* name) {
  if (name == nullptr) return;
  const char* slash = strrchr(name, '/');
  const char* program = slash != nullptr ? slash + 1 : name;
  auto& cancellables = runcbl::programs::registry.cancellables;
  for (size_t i = 0; i < cancellables.size(); ++i) {
    if (strcmp(cancellables[i].name, program) == 0) {
      runcbl::programs::CancelEntry cancel = cancellables[i].cancel;
      runcbl::programs::run_cancel(&cancel);
    }
  }
}

}  // extern "C"
