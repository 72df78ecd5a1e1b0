// Scripted stand-in for the COBOL runtime library, built as libruncbl.so for
// the worker's tests. It runs no COBOL: acu_cobol picks one of the built-in
// programs below by the file name part of pgm_name, and every call is
// appended as one line to a record file that tests read back
// (tests/fakes/fake_record.h parses it and describes the escaping).
//
// Any thread may call any function; acu_cobol, ACPutEnvironment and
// ACResetUserEnvironment change the process (environment, files, current
// directory) and belong to one thread at a time, as in the worker. A program
// that blocks (SLEEP, PROGRESS, SPIN) holds no lock, so acu_shutdown and the
// others record at once from another thread.
//
// Settings, each looked up first in the runtime configuration file named
// after "-c" in acu_initv's arguments (lines "NAME VALUE", the name ending at
// the first space), then in the process environment:
//   FAKE_RECORD        path of the record file, fixed by each acu_initv.
//                      Until the first acu_initv every call reads the process
//                      variable. Without a path nothing is recorded.
//   FAKE_INITV_RESULT  what acu_initv returns instead of argc.
//   FAKE_CATCH_SIGNAL  a signal number: acu_initv installs a handler for it
//                      that does nothing, without SA_RESTART, as a runtime
//                      or a profiler may, so that the signal interrupts the
//                      blocking system calls of the thread it reaches.
//   FAKE_LCMALLOC_FAIL the LCMalloc calls that return no buffer: their
//                      numbers, counted from 1 after the acu_initv that read
//                      the setting, separated by commas.
//
// Record lines, fields separated by tabs (shown here with spaces):
//   initv <argc> <argv[0]> ... <argv[argc-1]>
//   cobol <pgm_name> num_params=<n> size=<a_cobol_info_size>
//         exit_code=<n> exit_msg=null|set signal_number=<n> call_error=<n>
//         cobol_return_code=<n> no_stop=<0|1> cache=<0|1> debug_method=<n>
//         debug_method_string=null|set trace=<A_trace>
//         version=<slot 0>
//         ses=<buffer> ses_len=<slot 2> ses_clear=<0|1>
//         req=<buffer> req_len=<slot 4> req_clear=<0|1>
//         res=<buffer> res_size=<slot 6> res_clear=<0|1>
//         progress=<slot 7> cwd=<current directory>
//   cancel_all
//   shutdown
//   put <name>=<value>          exactly the bytes given by the two lengths
//   reset
//   malloc <size> <id>          id: 1 for the first buffer, then 2, 3, ...;
//                               "malloc <size> null" for a call that failed
//   free <size> <id>            "free 0 null" for a null pointer and
//                               "free 0 unknown" for a pointer that is not a
//                               live LCMalloc buffer, each with a fault line
//   fault <text>                the caller broke the interface (below)
// Every field is escaped as fake_record.h says. The cobol line is written
// before the program runs; it shows the A_COBOL_INFO fields as the caller set
// them and the eight parameters as the program finds them: <buffer> is the id
// of the live LCMalloc buffer whose address the slot's pointer variable
// holds, or "null", or "unknown" (not a live LCMalloc buffer). ses_clear and
// req_clear are 1 when every byte of the buffer past the data is zero, 0
// otherwise; res_clear is 1 when the whole response buffer is zero; each is
// "null" or "unknown" with its buffer. The slot fields are left out when the
// parameters cannot be read at all.
//
// Fault lines follow the line of the call that broke the interface: an argv
// without its closing null or with a null entry, an unreadable "-c" file, a
// null pgm_name, a slot whose a_length is
// not the pointer alignment, whose a_type/a_digits/a_scale are not 14/10/0 or
// whose union is not zero, a record size other than sizeof(A_COBOL_INFO), a
// buffer not from LCMalloc or shorter than its slot says, a put with a flag
// other than 0, an LCMfree of anything but a live LCMalloc buffer. A test that expects a
// well-behaved caller checks that the record has no fault line. When the parameters cannot be used
// at all (no array, fewer than 8, a null slot or buffer address) no program runs and acu_cobol
// returns -1 with exit code 6.
//
// Programs (the request is the request buffer's first req_len bytes; "lines"
// end at '\n'; a response is cut at res_size and followed by a zero byte when
// room is left). Unless said otherwise the result is 0 and the exit code 1.
//   ECHO       response = the request.
//   SESSION    response = the session bytes.
//   FILL       fills all res_size bytes of the response buffer with 'x'.
//   ENV        request: variable names, one per line; response: for each one
//              "NAME=VALUE\n" with its current value, or "NAME\n" when unset.
//   SLEEP      request: milliseconds in decimal; sleeps that long.
//   PROGRESS   request "v1,v2,...;ms", values 0..65535: stores each value in
//              the progress counter (a 16-bit relaxed atomic store into the
//              first two bytes of slot 7's item), then sleeps ms
//              milliseconds. ";ms" may be left out (0).
//   SPIN       never returns; waits, checking nothing, until the process ends.
//   DISPLAY    never returns; writes the request (or "x" when empty) to
//              standard output through the C library's stream, over and
//              over, as a COBOL DISPLAY does: on a pipe nobody reads it ends
//              up blocked inside a write, holding the stream's lock.
//   WRITEFILE  request: paths relative to the current directory, one per
//              line; creates each as an empty file, or as a directory when it
//              ends in '/', with the missing parent directories.
//   EXIT<n>    exit code n (any decimal n, e.g. EXIT3, EXIT42). Request lines
//              that start with one of these keys script the outcome, others
//              are passed over:
//                msg=<bytes>         exit_msg, the raw bytes up to the line
//                                    end (no msg line: exit_msg stays null)
//                call_error=<n>      call_error
//                signal_number=<n>   signal_number
//                result=<n>          acu_cobol's result
//                response=<bytes>    written to the response buffer
//   RESULT<n>  exit code 1 with result n (n may be negative).
//   any other  exit code 4, call_error 1 (program missing), result -1.
// A request that SLEEP or PROGRESS cannot use, and a WRITEFILE path that
// cannot be created, give exit code 6, result -1 and an exit message that
// says why. exit_msg stays valid until the next acu_cobol.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "fake_record.h"
#include "modcobol/acu_records.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vnl::fake::RecordLine;

// --------------------------------------------------------------- shared state

struct Allocation {
  std::uint64_t id;
  std::size_t size;
};

// A variable that ACPutEnvironment set since the last reset.
struct PutVariable {
  std::optional<std::string> original;  // value before the first put, if any
  std::unique_ptr<char[]> entry;        // "NAME=VALUE" handed to putenv
};

struct Runtime {
  std::mutex mu;  // guards every member below; held while a line is written

  bool initialised = false;  // an acu_initv has run
  std::string record_path;   // fixed by acu_initv; "" records nothing

  std::unordered_map<const void*, Allocation> allocations;  // live LCMalloc buffers
  std::uint64_t next_id = 1;
  std::uint64_t malloc_calls = 0;
  std::vector<std::uint64_t> malloc_failures;  // FAKE_LCMALLOC_FAIL

  std::map<std::string, PutVariable> put_variables;
};

// Never destroyed: another thread may still record while the process exits.
// The library is linked with -z nodelete, so this outlives dlclose too.
Runtime& runtime() {
  static Runtime* const rt = new Runtime;
  return *rt;
}

// Written by the thread that runs acu_cobol; exit_msg points into it until
// the next call.
std::string g_exit_msg;

void record_locked(Runtime& rt, const RecordLine& line) {
  std::string path = rt.record_path;
  if (!rt.initialised) {
    const char* env = std::getenv("FAKE_RECORD");
    path = env != nullptr ? env : "";
  }
  if (!path.empty()) vnl::fake::append_record_line(path.c_str(), line.text());
}

void record(const RecordLine& line) {
  Runtime& rt = runtime();
  std::lock_guard lock(rt.mu);
  record_locked(rt, line);
}

void record_faults(std::string_view verb, const std::vector<std::string>& faults) {
  for (const std::string& f : faults)
    record(RecordLine("fault").field(std::string(verb) + ": " + f));
}

// ------------------------------------------------------------------- helpers

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

template <class Int>
std::optional<Int> parse_int(std::string_view s) {
  Int value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// Calls fn for each line of text; the part after a last '\n' counts as a
// line only when it is not empty.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    fn(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::map<std::string, std::string> read_settings_file(const std::string& path, bool* readable) {
  std::map<std::string, std::string> settings;
  std::ifstream in(path, std::ios::binary);
  *readable = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t space = line.find(' ');
    settings[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return settings;
}

std::string current_directory() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// ------------------------------------------------------------------- programs

// The eight parameters as a COBOL program reads them.
struct Linkage {
  unsigned long version = 0;
  char* ses = nullptr;
  unsigned long ses_len = 0;
  char* req = nullptr;
  unsigned long req_len = 0;
  char* res = nullptr;
  std::size_t res_size = 0;
  std::uint16_t* progress = nullptr;

  std::string_view session() const { return {ses, ses_len}; }
  std::string_view request() const { return {req, req_len}; }
};

struct Outcome {
  int result = 0;
  int exit_code = ACU_EXIT_PROGRAM;
  int call_error = ACU_CS_SUCCESSFUL;
  int signal_number = 0;
  std::optional<std::string> exit_msg;
};

void fatal(Outcome& out, std::string msg) {
  out.result = -1;
  out.exit_code = ACU_FATAL_ERROR;
  out.exit_msg = std::move(msg);
}

void respond(const Linkage& link, std::string_view bytes) {
  const std::size_t n = std::min(bytes.size(), link.res_size);
  std::memcpy(link.res, bytes.data(), n);
  if (n < link.res_size) link.res[n] = '\0';
}

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void run_echo(std::string_view, const Linkage& link, Outcome&) { respond(link, link.request()); }

void run_session(std::string_view, const Linkage& link, Outcome&) { respond(link, link.session()); }

void run_fill(std::string_view, const Linkage& link, Outcome&) {
  std::memset(link.res, 'x', link.res_size);
}

void run_env(std::string_view, const Linkage& link, Outcome&) {
  std::string text;
  for_each_line(link.request(), [&](std::string_view name) {
    if (name.empty()) return;
    const std::string key(name);
    text += key;
    if (const char* value = std::getenv(key.c_str()); value != nullptr) {
      text += '=';
      text += value;
    }
    text += '\n';
  });
  respond(link, text);
}

void run_sleep(std::string_view, const Linkage& link, Outcome& out) {
  const auto ms = parse_int<unsigned>(trim(link.request()));
  if (!ms) return fatal(out, "SLEEP: the request is not a number of milliseconds");
  sleep_ms(*ms);
}

void run_progress(std::string_view, const Linkage& link, Outcome& out) {
  const std::string_view request = trim(link.request());
  const std::size_t semicolon = request.find(';');
  unsigned ms = 0;
  if (semicolon != std::string_view::npos) {
    const auto parsed = parse_int<unsigned>(request.substr(semicolon + 1));
    if (!parsed) return fatal(out, "PROGRESS: bad milliseconds after ';'");
    ms = *parsed;
  }
  std::vector<std::uint16_t> values;
  std::string_view list = request.substr(0, semicolon);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const auto value = parse_int<std::uint16_t>(list.substr(0, comma));
    if (!value) return fatal(out, "PROGRESS: bad value list before ';'");
    values.push_back(*value);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  for (const std::uint16_t v : values) {
    std::atomic_ref<std::uint16_t>(*link.progress).store(v, std::memory_order_relaxed);
    sleep_ms(ms);
  }
}

[[noreturn]] void run_spin(std::string_view, const Linkage&, Outcome&) {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

[[noreturn]] void run_display(std::string_view, const Linkage& link, Outcome&) {
  const std::string_view text = link.request().empty() ? "x" : link.request();
  for (;;) std::fwrite(text.data(), 1, text.size(), stdout);
}

void run_writefile(std::string_view, const Linkage& link, Outcome& out) {
  namespace fs = std::filesystem;
  std::string failed;
  for_each_line(link.request(), [&](std::string_view name) {
    if (name.empty() || !failed.empty()) return;
    const fs::path path{std::string(name)};
    std::error_code ec;
    if (name.back() == '/') {
      fs::create_directories(path, ec);
    } else {
      if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
      if (!ec && !std::ofstream(path, std::ios::binary))
        ec = std::make_error_code(std::errc::io_error);
    }
    if (ec) failed = std::string(name);
  });
  if (!failed.empty()) fatal(out, "WRITEFILE: cannot create " + failed);
}

void run_exit(std::string_view number, const Linkage& link, Outcome& out) {
  out.exit_code = *parse_int<int>(number);
  for_each_line(link.request(), [&](std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "msg") {
      out.exit_msg = std::string(value);
    } else if (key == "response") {
      respond(link, value);
    } else if (key == "call_error" || key == "signal_number" || key == "result") {
      if (const auto n = parse_int<int>(value)) {
        (key == "call_error" ? out.call_error
         : key == "result"   ? out.result
                             : out.signal_number) = *n;
      }
    }
  });
}

void run_result(std::string_view number, const Linkage&, Outcome& out) {
  out.result = *parse_int<int>(number);
}

using ProgramFn = void (*)(std::string_view number, const Linkage&, Outcome&);

struct Program {
  std::string_view name;
  bool numbered;  // the name is followed by a decimal integer
  ProgramFn run;
};

constexpr Program kPrograms[] = {
    {"ECHO", false, run_echo},       {"SESSION", false, run_session},
    {"FILL", false, run_fill},       {"ENV", false, run_env},
    {"SLEEP", false, run_sleep},     {"PROGRESS", false, run_progress},
    {"SPIN", false, run_spin},       {"WRITEFILE", false, run_writefile},
    {"DISPLAY", false, run_display}, {"EXIT", true, run_exit},
    {"RESULT", true, run_result},
};

// The program for this name and the number that follows a numbered name.
std::optional<std::pair<ProgramFn, std::string_view>> find_program(std::string_view pgm_name) {
  const std::size_t slash = pgm_name.find_last_of("/\\");
  const std::string_view name =
      slash == std::string_view::npos ? pgm_name : pgm_name.substr(slash + 1);
  for (const Program& p : kPrograms) {
    if (!p.numbered && name == p.name) return std::pair{p.run, std::string_view()};
    if (p.numbered && name.starts_with(p.name)) {
      const std::string_view number = name.substr(p.name.size());
      if (parse_int<int>(number)) return std::pair{p.run, number};
    }
  }
  return std::nullopt;
}

// --------------------------------------------------------------- the linkage

template <class T>
T load(const ARGUMENT_ENTRY& slot) {
  T value;
  std::memcpy(&value, slot.a_address, sizeof value);
  return value;
}

// What the cobol line says about one buffer: its id and whether it is clear.
struct BufferView {
  std::string id = "unknown";
  std::string clear = "unknown";
};

// Looks the buffer at p up among the LCMalloc buffers. Its first *used bytes
// (none when used is null) hold data; *capacity (when given) is the size that
// its slot claims. Both are cut to the buffer's real size, with a fault, when
// they claim more.
BufferView view_buffer(Runtime& rt, std::vector<std::string>& faults, const std::string& key,
                       const char* p, std::size_t* used, std::size_t* capacity) {
  BufferView view;
  if (p == nullptr) {
    faults.push_back(key + " buffer address is null");
    view.id = view.clear = "null";
    return view;
  }
  const auto it = rt.allocations.find(p);
  if (it == rt.allocations.end()) {
    faults.push_back(key + " buffer is not a live LCMalloc buffer");
    return view;
  }
  const Allocation& a = it->second;
  for (std::size_t* claim : {used, capacity}) {
    if (claim == nullptr || *claim <= a.size) continue;
    faults.push_back(key + (claim == used ? " length " : " size ") + std::to_string(*claim) +
                     " exceeds its buffer of " + std::to_string(a.size) + " bytes");
    *claim = a.size;
  }
  bool clear = true;
  for (std::size_t i = used != nullptr ? *used : 0; i < a.size && clear; ++i) clear = p[i] == '\0';
  view.id = std::to_string(a.id);
  view.clear = clear ? "1" : "0";
  return view;
}

// Reads the eight parameters, adds their fields to the cobol line and checks
// them. Empty when the program cannot run.
std::optional<Linkage> read_linkage(const A_COBOL_INFO& info, RecordLine& line,
                                    std::vector<std::string>& faults) {
  if (info.params == nullptr || info.num_params < 8) {
    faults.push_back("the program needs 8 parameters");
    return std::nullopt;
  }
  for (int i = 0; i < 8; ++i) {
    const ARGUMENT_ENTRY& s = info.params[i];
    const std::string slot = "slot " + std::to_string(i) + " ";
    if (s.a_address == nullptr) {
      faults.push_back(slot + "a_address is null");
      return std::nullopt;
    }
    if (s.a_length != static_cast<long>(alignof(void*)))
      faults.push_back(slot + "a_length=" + std::to_string(s.a_length));
    if (s.a_type != 14) faults.push_back(slot + "a_type=" + std::to_string(s.a_type));
    if (s.a_digits != 10) faults.push_back(slot + "a_digits=" + std::to_string(s.a_digits));
    if (s.a_scale != 0) faults.push_back(slot + "a_scale=" + std::to_string(s.a_scale));
    if (s.u.a_picture != nullptr) faults.push_back(slot + "union is not zero");
  }
  const ARGUMENT_ENTRY* p = info.params;
  Linkage link;
  link.version = load<unsigned long>(p[0]);
  link.ses = load<char*>(p[1]);
  link.ses_len = load<unsigned long>(p[2]);
  link.req = load<char*>(p[3]);
  link.req_len = load<unsigned long>(p[4]);
  link.res = load<char*>(p[5]);
  link.res_size = load<std::size_t>(p[6]);
  link.progress = reinterpret_cast<std::uint16_t*>(p[7].a_address);

  Runtime& rt = runtime();
  std::lock_guard lock(rt.mu);
  std::size_t ses_len = link.ses_len, req_len = link.req_len;
  const BufferView ses = view_buffer(rt, faults, "ses", link.ses, &ses_len, nullptr);
  const BufferView req = view_buffer(rt, faults, "req", link.req, &req_len, nullptr);
  const BufferView res = view_buffer(rt, faults, "res", link.res, nullptr, &link.res_size);
  line.unsigned_number("version", link.version)
      .field("ses", ses.id)
      .unsigned_number("ses_len", link.ses_len)
      .field("ses_clear", ses.clear)
      .field("req", req.id)
      .unsigned_number("req_len", link.req_len)
      .field("req_clear", req.clear)
      .field("res", res.id)
      .unsigned_number("res_size", load<std::size_t>(p[6]))
      .field("res_clear", res.clear)
      .unsigned_number(
          "progress",
          std::atomic_ref<std::uint16_t>(*link.progress).load(std::memory_order_relaxed));
  link.ses_len = ses_len;
  link.req_len = req_len;
  if (link.ses == nullptr || link.req == nullptr || link.res == nullptr) return std::nullopt;
  return link;
}

}  // namespace

// ------------------------------------------------------------ the interface

extern "C" {
__attribute__((visibility("default"))) int A_trace = 0;
}

FAKE_EXPORT int acu_initv(int argc, char** argv) {
  RecordLine line("initv");
  line.number(argc);
  std::vector<std::string> faults;
  std::string settings_path;
  for (int i = 0; argv != nullptr && i < argc; ++i) {
    if (argv[i] == nullptr) {
      faults.push_back("argv[" + std::to_string(i) + "] is null");
      line.field("");
      continue;
    }
    line.field(argv[i]);
    if (std::string_view(argv[i]) == "-c" && i + 1 < argc && argv[i + 1] != nullptr)
      settings_path = argv[i + 1];
  }
  if (argv == nullptr)
    faults.push_back("argv is null");
  else if (argc >= 0 && argv[argc] != nullptr)
    faults.push_back("argv[argc] is not null");

  std::map<std::string, std::string> settings;
  if (!settings_path.empty()) {
    bool readable = false;
    settings = read_settings_file(settings_path, &readable);
    if (!readable) faults.push_back("cannot read the configuration file " + settings_path);
  }
  const auto setting = [&](const std::string& name) -> std::optional<std::string> {
    if (const auto it = settings.find(name); it != settings.end()) return it->second;
    if (const char* env = std::getenv(name.c_str()); env != nullptr) return std::string(env);
    return std::nullopt;
  };

  int result = argc;
  if (const auto text = setting("FAKE_INITV_RESULT")) {
    if (const auto n = parse_int<int>(trim(*text)))
      result = *n;
    else
      faults.push_back("FAKE_INITV_RESULT is not a number: " + *text);
  }
  if (const auto text = setting("FAKE_CATCH_SIGNAL")) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    const auto signo = parse_int<int>(trim(*text));
    if (!signo || sigaction(*signo, &action, nullptr) != 0)
      faults.push_back("FAKE_CATCH_SIGNAL is not a signal number: " + *text);
  }
  std::vector<std::uint64_t> malloc_failures;
  if (const auto text = setting("FAKE_LCMALLOC_FAIL")) {
    std::string_view list = trim(*text);
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      if (const auto n = parse_int<std::uint64_t>(trim(list.substr(0, comma))))
        malloc_failures.push_back(*n);
      else
        faults.push_back("FAKE_LCMALLOC_FAIL is not a list of numbers: " + *text);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  {
    Runtime& rt = runtime();
    std::lock_guard lock(rt.mu);
    rt.initialised = true;
    rt.record_path = setting("FAKE_RECORD").value_or("");
    rt.malloc_failures = std::move(malloc_failures);
    rt.malloc_calls = 0;
    record_locked(rt, line);
  }
  record_faults("initv", faults);
  return result;
}

FAKE_EXPORT int acu_cobol(A_COBOL_INFO* info) {
  if (info == nullptr) {
    record(RecordLine("cobol"));
    record_faults("cobol", {"A_COBOL_INFO is null"});
    return -1;
  }
  std::vector<std::string> faults;
  const std::string_view pgm_name = info->pgm_name != nullptr ? info->pgm_name : "";
  if (info->pgm_name == nullptr) faults.push_back("pgm_name is null");
  if (info->a_cobol_info_size != sizeof(A_COBOL_INFO))
    faults.push_back("a_cobol_info_size is not " + std::to_string(sizeof(A_COBOL_INFO)));

  RecordLine line("cobol");
  line.field(pgm_name)
      .number("num_params", info->num_params)
      .unsigned_number("size", info->a_cobol_info_size)
      .number("exit_code", info->exit_code)
      .field("exit_msg", info->exit_msg != nullptr ? "set" : "null")
      .number("signal_number", info->signal_number)
      .number("call_error", info->call_error)
      .number("cobol_return_code", info->cobol_return_code)
      .number("no_stop", info->no_stop)
      .number("cache", info->cache)
      .number("debug_method", info->debug_method)
      .field("debug_method_string", info->debug_method_string != nullptr ? "set" : "null")
      .number("trace", A_trace);
  const std::optional<Linkage> link = read_linkage(*info, line, faults);
  line.field("cwd", current_directory());
  record(line);
  record_faults("cobol", faults);

  Outcome out;
  if (!link) {
    fatal(out, "fake runtime: unusable parameters");
  } else if (const auto program = find_program(pgm_name)) {
    program->first(program->second, *link, out);
  } else {
    out.result = -1;
    out.exit_code = ACU_CALL_ERROR;
    out.call_error = ACU_CS_MISSING;
  }
  info->exit_code = out.exit_code;
  info->call_error = out.call_error;
  info->signal_number = out.signal_number;
  if (out.exit_msg) {
    g_exit_msg = std::move(*out.exit_msg);
    info->exit_msg = g_exit_msg.data();
  } else {
    info->exit_msg = nullptr;
  }
  return out.result;
}

FAKE_EXPORT int acu_cancel_all(void) {
  record(RecordLine("cancel_all"));
  return 0;
}

FAKE_EXPORT int acu_shutdown(void) {
  record(RecordLine("shutdown"));
  return 0;
}

FAKE_EXPORT int ACPutEnvironment(const char* name, unsigned long name_len, const char* value,
                                 unsigned long value_len, int flags) {
  std::vector<std::string> faults;
  if (name == nullptr && name_len != 0) faults.push_back("name is null");
  if (value == nullptr && value_len != 0) faults.push_back("value is null");
  if (flags != 0) faults.push_back("flags=" + std::to_string(flags));
  const std::string_view n = name != nullptr ? std::string_view(name, name_len) : "";
  const std::string_view v = value != nullptr ? std::string_view(value, value_len) : "";

  Runtime& rt = runtime();
  {
    std::lock_guard lock(rt.mu);
    record_locked(rt, RecordLine("put").assignment(n, v));
    // Names that the environment cannot hold are only recorded.
    if (!n.empty() && n.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos) {
      const std::string key(n);
      const auto [it, first_put] = rt.put_variables.try_emplace(key);
      if (first_put) {
        if (const char* old = std::getenv(key.c_str()); old != nullptr) it->second.original = old;
      }
      auto entry = std::make_unique<char[]>(n.size() + v.size() + 2);
      std::memcpy(entry.get(), n.data(), n.size());
      entry[n.size()] = '=';
      std::memcpy(entry.get() + n.size() + 1, v.data(), v.size());
      entry[n.size() + 1 + v.size()] = '\0';
      ::putenv(entry.get());
      // The environment now holds the new entry, so the previous one can go.
      it->second.entry = std::move(entry);
    }
  }
  record_faults("put", faults);
  return 0;
}

FAKE_EXPORT int ACResetUserEnvironment(void) {
  Runtime& rt = runtime();
  std::lock_guard lock(rt.mu);
  record_locked(rt, RecordLine("reset"));
  for (const auto& [name, var] : rt.put_variables) {
    if (var.original)
      ::setenv(name.c_str(), var.original->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // No environment entry points into these strings any more.
  rt.put_variables.clear();
  return 0;
}

FAKE_EXPORT void* LCMalloc(size_t size) {
  Runtime& rt = runtime();
  std::lock_guard lock(rt.mu);
  const std::uint64_t call = ++rt.malloc_calls;
  const bool fail = std::find(rt.malloc_failures.begin(), rt.malloc_failures.end(), call) !=
                    rt.malloc_failures.end();
  void* p = fail ? nullptr : std::malloc(size != 0 ? size : 1);
  // Fresh buffers are not zero, so a caller that forgets to clear one shows.
  if (p != nullptr) std::memset(p, 0xA5, size);
  RecordLine line("malloc");
  line.number(static_cast<std::int64_t>(size));
  if (p == nullptr) {
    line.field("null");
  } else {
    const std::uint64_t id = rt.next_id++;
    rt.allocations[p] = Allocation{id, size};
    line.number(static_cast<std::int64_t>(id));
  }
  record_locked(rt, line);
  return p;
}

FAKE_EXPORT void LCMfree(void* ptr) {
  Runtime& rt = runtime();
  std::unique_lock lock(rt.mu);
  if (ptr == nullptr) {
    record_locked(rt, RecordLine("free").number(0).field("null"));
    lock.unlock();
    record_faults("free", {"a null pointer"});
    return;
  }
  const auto it = rt.allocations.find(ptr);
  if (it == rt.allocations.end()) {
    record_locked(rt, RecordLine("free").number(0).field("unknown"));
    lock.unlock();
    record_faults("free", {"not a live LCMalloc buffer"});
    return;
  }
  record_locked(rt, RecordLine("free")
                        .number(static_cast<std::int64_t>(it->second.size))
                        .number(static_cast<std::int64_t>(it->second.id)));
  rt.allocations.erase(it);
  std::free(ptr);
}

// The exported functions have exactly the signatures that the worker binds.
static_assert(std::is_same_v<decltype(&acu_initv), acu_initv_fn>);
static_assert(std::is_same_v<decltype(&acu_cobol), acu_cobol_fn>);
static_assert(std::is_same_v<decltype(&acu_cancel_all), acu_cancel_all_fn>);
static_assert(std::is_same_v<decltype(&acu_shutdown), acu_shutdown_fn>);
static_assert(std::is_same_v<decltype(&ACPutEnvironment), ACPutEnvironment_fn>);
static_assert(std::is_same_v<decltype(&ACResetUserEnvironment), ACResetUserEnvironment_fn>);
static_assert(std::is_same_v<decltype(&LCMalloc), LCMalloc_fn>);
static_assert(std::is_same_v<decltype(&LCMfree), LCMfree_fn>);
