// varnelCBL_test: runs one service's COBOL program in this process through
// the in-process test runner, without a server or a worker process, and
// prints the status and the response; or checks the service (--check). For
// COBOL developers.
//
// The main thread does everything but the watchdog, which ends the process
// when a run passes its time limit. Every input is read before the first
// run, because a run leaves the process in the call's work directory;
// before each further run the starting directory is entered again, so a
// relative service name is found where it was found the first time. The
// work directory and the worker log that the runtime context makes are
// removed when the tool ends (also on a time-out), unless --keep.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/platform.h"
#include "libconfig.h"
#include "modcobol/test_runner.h"
#include "record_run.h"
#include "service_check.h"
#include "time_limit.h"
#include "watchdog.h"

namespace {

using namespace vnl;
namespace fs = std::filesystem;

// Exit statuses. When several apply, the most serious decides, in this
// order: kCannotRun, kTimedOut, kNot200, kUnreadable, kWarnings, kOk.
enum Status : int {
  kOk = 0,          // every run answered 200 with a readable response; a clean check
  kNot200 = 1,      // a run answered another status (400, 401, 500)
  kCannotRun = 2,   // no descriptor, a descriptor the loader refuses, no configuration,
                    // unreadable input, a bad command line
  kUnreadable = 3,  // a 200 whose response the descriptor's encoding or content type cannot read
  kWarnings = 4,    // --check found something a worker would do that was hardly meant
  kTimedOut = 124,  // a run passed its time limit; the watchdog ended the process
};

int seriousness(int status) {
  constexpr int kOrder[] = {kOk, kWarnings, kUnreadable, kNot200, kTimedOut, kCannotRun};
  return static_cast<int>(std::find(std::begin(kOrder), std::end(kOrder), status) -
                          std::begin(kOrder));
}

void note(int& status, int outcome) {
  if (seriousness(outcome) > seriousness(status)) status = outcome;
}

constexpr const char* kDescription =
    "Runs a varnelCBL service's COBOL program inside this process, as a worker would run it for "
    "the server, and prints the status and the response. With --check, checks the service "
    "instead.";

constexpr const char* kFooter = R"(
How the service is found:
  SERVICE is the descriptor file's name or path, ".json" added when missing.
  It is looked up below the current directory first, then below the
  environment root: --env-root, else the resource environment's
  PATH_AMBIENTE (or "/" when there is none). Leading "/" of SERVICE are
  ignored for both, so an absolute path is found through "/". --env-root
  DIR also puts DIR, made absolute, into the resource environment as
  PATH_AMBIENTE, as the server does.

Resource environment:
  --resenv or --resenv-file give one environment's object of variables.
  With --env NAME, --resenv-file is the gateway's resources file (every
  environment by name) and NAME's object is taken; its PATH_AMBIENTE, when
  relative, is taken from the file's directory, as the gateway does.

What the program receives:
  The session document as compact JSON in the session buffer, the request
  bytes unchanged in the request buffer, and a response buffer of the
  descriptor's "response-size" (at least max_response_size). The runtime
  variables come from the configuration's cobol "variables", then the
  resource environment, then the session's "ses"."environ", then
  CODE_PREFIX (the resource environment's CODE_PREFIX, then the
  descriptor's directory), DEFAULT_HOST ("DORAV" unless the resource
  environment sets it) and the work directory variables. The program runs
  in a work directory of this process below the configuration's path_temp
  (or below the resource environment's SW_TEMP), emptied after each run.

Time limit:
  Each run has the descriptor's worker-timeout (0: none) unless --timeout
  is given. When worker-timeout is not a number (a worker then applies no
  limit) the configuration's worker_timeout is taken, or its batch_timeout
  for a service whose "wait" is false-like (300 s when that is 0), and a
  warning says so. A run that passes its limit ends this process with
  status 124.

Files:
  The work directory and the worker log are removed when varnelCBL_test
  ends, unless --keep, which names them.

Configuration:
  The worker configuration file (--config, else VNL_CONFIG_FILE). Its
  cobol worker entry names the runtime ("extra": {"path_vcbl": DIR}); with
  "debug": true the runtime starts in debug mode (-d -z, trace variables)
  and the log shows every call with its data and time.

Output:
  "Status: N", then the response as the program wrote it, decoded from the
  descriptor's encoding (never re-formatted). A JSON service's response is
  checked as JSON apart: when it is not JSON, a line "Not JSON: reason"
  follows it. A response the encoding cannot decode shows
  {"CORRUPTED_JSON_RESPONSE": reason}. A failed program (status 500) shows
  the runtime's exit code, its message and, in debug mode, the call
  error's name, indented. Lines of the worker log appear as well, each
  with its time.

Record services:
  A descriptor with a "record" member names the request and response
  copybooks. The request (--request, --request-file) is then JSON,
  converted into the request record as the gateway converts it; a request
  that does not fit is "Status: 400" with every fault, and the program
  does not run. The response record is shown as the JSON reply, with the
  status the program set.

--check:
  Loads the descriptor as the worker's loader does (its refusals are
  errors) and warns about what the loader lets through: a worker-timeout
  or response-size that is not a number, an encoding the worker does not
  know, a program that is not found as <directory>/<program>.so in the
  directories the call searches (the resource environment's CODE_PREFIX,
  then the descriptor's directory), a path_vcbl without libruncbl.so, a
  "record" member whose copybooks cannot be read or laid out.
  The program is not run unless --run is given too; then it runs once, and
  a response that does not suit the content type is reported.

Exit status:
  0    every run answered 200 with a response the descriptor's encoding and
       content type can read; --check: nothing found
  1    a run answered another status (400, 401 or 500)
  2    the service could not be run or checked: no descriptor, one the
       loader refuses, no configuration, an input that is not JSON or
       cannot be read, a bad command line
  3    a run answered 200, but the response cannot be decoded with the
       descriptor's encoding, or is not JSON for application/json
  4    --check: warnings
  124  a run passed its time limit
  When several apply, the most serious decides: 2, 124, 1, 3, 4.

Example:
  varnelCBL_test --config etc/config.json --env-root /srv/env --session
    '{"ses": {"environ": {"LANG": "it"}}}' --request-file order.xml orders/new
)";

// The JSON document given as text or in a file, or `fallback`; `flag` names
// the flag in a failure.
Json json_input(const std::optional<std::string>& text, const std::optional<std::string>& file,
                const char* flag, const Json& fallback) {
  if (!text && !file) return fallback;
  const std::string source = text ? *text : platform::read_file(*file);
  try {
    return json_parse(source);
  } catch (const Error& e) {
    throw Error(e.kind(), std::string(flag) + " is not JSON: " + e.what());
  }
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void warn(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "varnelCBL_test: warning: %s\n", message.c_str());
}

// The body as the program wrote it, decoded from the service's encoding;
// a JSON service's body is checked as JSON apart, so that what is printed
// is never a re-formatted copy (a number keeps its digits, a character its
// spelling). The worker's own failure report (500) is indented.
void print_result(const TestResult& result) {
  std::string out = "Status: " + std::to_string(result.status) + "\n";
  if (result.status == 500 && !result.response.is_string()) {
    out += json_indented(result.response) + "\n";
  } else if (result.text) {
    out += *result.text;
    if (out.back() != '\n') out += '\n';
    if (!result.readable) {
      out += "Not JSON: " + result.response.value("CORRUPTED_JSON_RESPONSE", std::string()) + "\n";
    }
  } else {
    out += json_indented(result.response) + "\n";
  }
  print(out);
}

// Why the service could not be run, in the words a developer needs.
std::string failure_message(const std::string& service, const std::exception& e) {
  const std::string what = e.what();
  if (is_coded(e, "JSON_NOT_FOUND")) {
    return "no descriptor file for the service '" + service +
           "' below the current directory or below the environment root (JSON_NOT_FOUND)";
  }
  if (what.starts_with("Missing config file name")) {
    return "no configuration file: give --config FILE or set VNL_CONFIG_FILE (" + what + ")";
  }
  return "cannot run the service '" + service + "': " + error_kind_name(e) + ": " + what;
}

struct Options {
  std::string service;
  std::optional<std::string> config, session_text, session_file, request_text, request_file,
      resenv_text, resenv_file, env_root, env_name;
  std::optional<double> timeout;
  int count = 1;
  bool keep = false;
  bool check = false;
  bool run = false;
};

// The inputs of every run, read before the first.
struct Inputs {
  Json session;
  Json resenv;
  Json request;
};

// The environment `name` of the resources file `file` (content
// `resources`), with a relative PATH_AMBIENTE made absolute from the file's
// directory.
Json named_environment(const Json& resources, const std::string& name, const std::string& file) {
  if (!resources.is_object()) {
    throw type_error("--resenv-file '" + file + "' is not a JSON object of environments");
  }
  const auto found = resources.find(name);
  if (found == resources.end()) {
    std::string names;
    for (const auto& [known, value] : resources.items()) names += (names.empty() ? "" : ", ") + known;
    throw key_error("no environment '" + name + "' in the resources file '" + file +
                    "' (it has: " + (names.empty() ? "none" : names) + ")");
  }
  if (!found->is_object()) {
    throw type_error("the environment '" + name + "' of '" + file + "' is not a JSON object");
  }
  Json resenv = *found;
  if (const auto root = resenv.find("PATH_AMBIENTE"); root != resenv.end() && root->is_string()) {
    const fs::path path = root->get<std::string>();
    if (path.is_relative()) {
      resenv["PATH_AMBIENTE"] =
          (fs::absolute(file).parent_path() / path).lexically_normal().string();
    }
  }
  return resenv;
}

Inputs read_inputs(const Options& o) {
  Inputs in;
  in.session =
      json_input(o.session_text, o.session_file, "--session", Json{{"ses", Json::object()}});
  in.resenv = json_input(o.resenv_text, o.resenv_file, "--resenv", Json::object());
  if (o.env_name) in.resenv = named_environment(in.resenv, *o.env_name, *o.resenv_file);
  if (o.env_root) {
    if (!in.resenv.is_object()) throw type_error("--resenv must be a JSON object");
    in.resenv["PATH_AMBIENTE"] = fs::absolute(*o.env_root).lexically_normal().string();
  }
  in.request = o.request_file ? Json(platform::read_file(*o.request_file))
                              : Json(o.request_text.value_or(""));
  return in;
}

// The runtime context's work directory, alternate work directories and
// worker log: removed at the end unless kept. Gathered before each run, so
// that the watchdog never reads the context while the program runs.
class Leftovers {
 public:
  Leftovers(bool keep, fs::path start) : keep_(keep), start_(std::move(start)) {}

  void gather() { paths_ = test_runner_leftovers(); }

  // At the end, on the main thread.
  void finish() {
    gather();
    if (paths_.empty()) return;
    if (keep_) {
      std::string kept;
      for (const std::string& path : paths_) kept += "\n  " + path;
      std::fflush(stdout);
      std::fprintf(stderr, "varnelCBL_test: kept (--keep):%s\n", kept.c_str());
      return;
    }
    // The context's end writes to the log and leaves the process in the
    // installation directory.
    cobol_test_shutdown();
    std::error_code ec;
    fs::current_path(start_, ec);
    remove();
  }

  // Also from the watchdog's thread, as the process ends.
  void remove() const noexcept {
    if (keep_) return;
    for (const std::string& path : paths_) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }

 private:
  bool keep_;
  fs::path start_;
  std::vector<std::string> paths_;
};

// The configuration file that the runtime context reads, loaded without a
// runtime context.
VarnelConfig load_config() {
  const char* file = std::getenv("VNL_CONFIG_FILE");
  if (file == nullptr) throw assertion_error("Missing config file name (VNL_CONFIG_FILE)");
  return VarnelConfig(std::string(file));
}

// The time limit of one run.
struct RunLimit {
  double seconds = 0;               // 0: none
  std::string source;               // where it comes from, for the messages
  std::optional<std::string> note;  // why the descriptor's own was not taken
};

RunLimit run_limit(const Options& o, const Json& service) {
  RunLimit limit;
  if (o.timeout) {
    limit.seconds = tools::bounded_limit(*o.timeout);
    limit.source = "--timeout";
  } else if (const std::optional<double> own = tools::worker_time_limit(service)) {
    limit.seconds = tools::bounded_limit(*own);
    limit.source = "the descriptor's worker-timeout";
  } else {
    std::string from;
    limit.seconds = tools::bounded_limit(tools::fallback_time_limit(service, load_config(), from));
    limit.source = from;
    limit.note = tools::time_limit_note(service, limit.seconds, from) + "; --timeout to change";
  }
  return limit;
}

class Tool {
 public:
  explicit Tool(const Options& options)
      : o_(options),
        start_(fs::current_path()),
        leftovers_(options.keep, start_),
        watchdog_([this] { expire(); }) {}

  int run() {
    int status = kOk;
    try {
      if (o_.config) ::setenv("VNL_CONFIG_FILE", o_.config->c_str(), 1);
      inputs_ = read_inputs(o_);
      status = o_.check ? check() : runs();
    } catch (const std::exception& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "varnelCBL_test: %s\n", configuration_faults_text().value_or(
                                                      failure_message(o_.service, e)).c_str());
      status = kCannotRun;
    }
    std::fflush(stdout);
    leftovers_.finish();
    return status;
  }

 private:
  int runs() {
    int status = kOk;
    const auto begin = std::chrono::steady_clock::now();
    int answered_200 = 0;
    for (int run = 0; run < o_.count; ++run) {
      const TestResult result = run_once(nullptr);
      if (result.status == 200) ++answered_200;
      note(status, outcome(result));
    }
    if (o_.count > 1) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      std::printf("%d runs in %.3f s, %d answered 200\n", o_.count, seconds, answered_200);
    }
    return status;
  }

  int check() {
    const VarnelConfig config = load_config();
    const FoundService found = find_test_service(config, o_.service, inputs_.resenv);
    print("Descriptor: " + found.service.value("_service_json", std::string()) + "\n");
    int status = kOk;
    int warnings = 0;
    std::vector<std::string> findings = tools::check_service(found.service, inputs_.resenv, config);
    for (std::string& finding : tools::check_record_service(found.service)) {
      findings.push_back(std::move(finding));
    }
    for (const std::string& finding : findings) {
      print("warning: " + finding + "\n");
      ++warnings;
    }
    if (warnings > 0) note(status, kWarnings);
    if (o_.run) {
      const TestResult result = run_once(&found.service);
      if (const std::string finding = tools::check_response(found.service, result);
          !finding.empty()) {
        print("warning: " + finding + "\n");
        ++warnings;
        note(status, result.readable ? kWarnings : kUnreadable);
      }
      note(status, result.status == 200 ? kOk : kNot200);
    }
    print(warnings == 0 ? std::string("Check: no findings\n")
                        : "Check: " + std::to_string(warnings) + " warning" +
                              (warnings == 1 ? "" : "s") + "\n");
    return status;
  }

  // Every fault of the configuration file when it has any, so that one run
  // shows them all; nothing when the file is sound (or not named).
  static std::optional<std::string> configuration_faults_text() {
    const char* file = std::getenv("VNL_CONFIG_FILE");
    if (file == nullptr || !fs::is_regular_file(file)) return std::nullopt;
    const std::vector<std::string> faults = configuration_faults(file);
    if (faults.empty()) return std::nullopt;
    std::string text = "invalid configuration '" + std::string(file) + "'";
    if (faults.size() == 1) return text + ": " + faults.front();
    text += ", " + std::to_string(faults.size()) + " faults:";
    for (const std::string& fault : faults) text += "\n  " + fault;
    return text;
  }

  int outcome(const TestResult& result) const {
    if (result.status != 200) return kNot200;
    return result.readable ? kOk : kUnreadable;
  }

  // One run under the watchdog. The descriptor is looked up again, as
  // every call of the runner does, unless `checked` is the one to run.
  TestResult run_once(const Json* checked) {
    fs::current_path(start_);
    FoundService found;
    if (checked == nullptr) found = cobol_test_find(o_.service, inputs_.resenv);
    const Json& service = checked != nullptr ? *checked : found.service;
    // A record service takes the request as JSON and answers JSON, as
    // through the gateway.
    const auto record = tools::record_service_of(service);
    const RunLimit limit = run_limit(o_, service);
    if (limit.note && !limit_noted_) {
      warn(*limit.note);
      limit_noted_ = true;
    }
    leftovers_.gather();
    expiry_message_ = "varnelCBL_test: the run of '" + o_.service + "' passed its time limit of " +
                      tools::seconds_text(limit.seconds) + " (" + limit.source +
                      "); the program was stopped by ending this process (status 124)\n";
    if (limit.seconds != 0) watchdog_.arm(limit.seconds);
    TestResult result =
        record ? tools::run_record_service(*record, service, inputs_.session,
                                           inputs_.request.get<std::string>(), inputs_.resenv)
               : cobol_test_run(service, inputs_.session, inputs_.request, inputs_.resenv);
    watchdog_.disarm();
    print_result(result);
    return result;
  }

  // On the watchdog's thread, while the program may hold any lock: no
  // stdio, no allocation in the message.
  void expire() noexcept {
    (void)!::write(STDERR_FILENO, expiry_message_.data(), expiry_message_.size());
    leftovers_.remove();
    ::_exit(kTimedOut);
  }

  const Options& o_;
  fs::path start_;
  Inputs inputs_;
  Leftovers leftovers_;
  std::string expiry_message_;  // written before each arming
  bool limit_noted_ = false;
  tools::Watchdog watchdog_;  // last: its thread ends before the rest goes
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(kDescription, "varnelCBL_test");
  app.footer(kFooter);
  app.get_formatter()->column_width(28);

  Options o;
  app.add_option("service", o.service, "the service's descriptor file, with or without .json")
      ->required();
  app.add_option("--config", o.config, "the worker configuration file (default: $VNL_CONFIG_FILE)")
      ->type_name("FILE");
  app.add_option("--env-root", o.env_root,
                 "the environment root: the second place the descriptor is looked up, and the "
                 "resource environment's PATH_AMBIENTE")
      ->type_name("DIR");
  auto* session_opt = app.add_option("--session", o.session_text,
                                     "the session document as JSON text (default: {\"ses\": {}})")
                          ->type_name("JSON");
  app.add_option("--session-file", o.session_file, "the session document from a JSON file")
      ->type_name("FILE")
      ->excludes(session_opt);
  auto* request_opt =
      app.add_option("--request", o.request_text, "the request body as text (default: empty)")
          ->type_name("TEXT");
  app.add_option("--request-file", o.request_file, "the request body from a file, byte for byte")
      ->type_name("FILE")
      ->excludes(request_opt);
  auto* resenv_opt =
      app.add_option("--resenv", o.resenv_text,
                     "the resource environment as a JSON object of variables (default: {})")
          ->type_name("JSON");
  auto* resenv_file_opt =
      app.add_option("--resenv-file", o.resenv_file,
                     "the resource environment from a JSON file; with --env, the gateway's "
                     "resources file")
          ->type_name("FILE")
          ->excludes(resenv_opt);
  app.add_option("--env", o.env_name,
                 "take this environment of the resources file that --resenv-file names")
      ->type_name("NAME")
      ->needs(resenv_file_opt);
  auto* count_opt = app.add_option("--count", o.count,
                                   "run the service this many times in one process (default: 1)")
                        ->type_name("N")
                        ->check(CLI::PositiveNumber);
  app.add_option("--timeout", o.timeout,
                 "the time limit of each run, 0 for none (default: the descriptor's "
                 "worker-timeout); a run past it ends the process with status 124")
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--keep", o.keep,
               "keep the work directory and the worker log, and name them at the end");
  auto* check_opt = app.add_flag("--check", o.check,
                                 "check the descriptor and the program's module instead of "
                                 "running it; exit status 4 for warnings")
                        ->excludes(count_opt);
  app.add_flag("--run", o.run, "with --check: also run the program once and check its response")
      ->needs(check_opt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end well; any other fault of the command line
    // is a service that cannot be run.
    return app.exit(e) == 0 ? kOk : kCannotRun;
  }
  return Tool(o).run();
}
