// varnelCBL_test: runs one service's COBOL program in this process through
// the in-process test runner, without a server or a worker process, and
// prints the status and the response. For COBOL developers.
//
// One thread. Every input is read before the first run, because a run leaves
// the process in the call's work directory; before each further run the
// starting directory is entered again, so a relative service name is found
// where it was found the first time.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/platform.h"
#include "modcobol/test_runner.h"

namespace {

using namespace vnl;

// Exit statuses.
enum Status : int {
  kAll200 = 0,     // every run answered 200
  kNot200 = 1,     // a run answered another status
  kCannotRun = 2,  // no descriptor, no configuration, unreadable input, ...
};

constexpr const char* kDescription =
    "Runs a varnelCBL service's COBOL program inside this process, as a worker would run it for "
    "the server, and prints the status and the response.";

constexpr const char* kFooter = R"(
How the service is found:
  SERVICE is the descriptor file's name or path, ".json" added when missing.
  It is looked up below the current directory first, then below the
  directory that PATH_AMBIENTE of the resource environment names (or "/"
  when --resenv has no PATH_AMBIENTE). Leading "/" of SERVICE are ignored
  for both, so an absolute path is found through "/".

What the program receives:
  The session document as compact JSON in the session buffer, the request
  bytes unchanged in the request buffer, and a response buffer of the
  descriptor's "response-size" (at least max_response_size). The runtime
  variables come from the configuration's cobol "variables", then the
  resource environment, then the session's "ses"."environ", then
  CODE_PREFIX (--resenv's CODE_PREFIX, then the descriptor's directory),
  DEFAULT_HOST ("DORAV" unless --resenv sets it) and the work directory
  variables. The program runs in a work directory of this process below
  the configuration's path_temp (or below --resenv's SW_TEMP), which is
  emptied after each run; it stays, with the worker log, when this ends.

Configuration:
  The worker configuration file (--config, else VNL_CONFIG_FILE). Its
  cobol worker entry names the runtime ("extra": {"path_vcbl": DIR}); with
  "debug": true the runtime starts in debug mode (-d -z, trace variables)
  and the log shows every call with its data and time.

Output:
  "Status: N", then the response: a JSON service's response indented, any
  other content type's as text. A failed program (status 500) shows the
  runtime's exit code, its message and, in debug mode, the call error's
  name. A JSON service whose response is not JSON shows
  {"CORRUPTED_JSON_RESPONSE": reason}. Lines of the worker log appear as
  well, each with its time.

Exit status:
  0 every run answered 200; 1 a run answered another status; 2 the
  service could not be run (no descriptor, a bad configuration, an input
  that is not JSON or cannot be read); other values for a bad command line.

Example:
  varnelCBL_test --config etc/config.json --session '{"ses": {"environ":
    {"LANG": "it"}}}' --resenv '{"PATH_AMBIENTE": "/srv/env"}'
    --request-file order.xml orders/new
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

void print_result(const TestResult& result) {
  std::string out = "Status: " + std::to_string(result.status) + "\n";
  if (result.response.is_string()) {
    out += result.response.get<std::string>();
    if (out.back() != '\n') out += '\n';
  } else {
    out += json_indented(result.response) + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Why the service could not be run, in the words a developer needs.
std::string failure_message(const std::string& service, const std::exception& e) {
  const Error* own = dynamic_cast<const Error*>(&e);
  const std::string what = e.what();
  if (own != nullptr && own->kind() == "Exception" && what == "JSON_NOT_FOUND") {
    return "no descriptor file for the service '" + service +
           "' below the current directory or below PATH_AMBIENTE (JSON_NOT_FOUND)";
  }
  if (what.starts_with("Missing config file name")) {
    return "no configuration file: give --config FILE or set VNL_CONFIG_FILE (" + what + ")";
  }
  return "cannot run the service '" + service + "': " + error_kind_name(e) + ": " + what;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(kDescription, "varnelCBL_test");
  app.footer(kFooter);
  app.get_formatter()->column_width(28);

  std::string service;
  std::optional<std::string> config, session_text, session_file, request_text, request_file,
      resenv_text, resenv_file;
  int count = 1;
  app.add_option("service", service, "the service's descriptor file, with or without .json")
      ->required();
  app.add_option("--config", config, "the worker configuration file (default: $VNL_CONFIG_FILE)")
      ->type_name("FILE");
  auto* session_opt = app.add_option("--session", session_text,
                                     "the session document as JSON text (default: {\"ses\": {}})")
                          ->type_name("JSON");
  app.add_option("--session-file", session_file, "the session document from a JSON file")
      ->type_name("FILE")
      ->excludes(session_opt);
  auto* request_opt =
      app.add_option("--request", request_text, "the request body as text (default: empty)")
          ->type_name("TEXT");
  app.add_option("--request-file", request_file, "the request body from a file, byte for byte")
      ->type_name("FILE")
      ->excludes(request_opt);
  auto* resenv_opt =
      app.add_option("--resenv", resenv_text,
                     "the resource environment as a JSON object of variables (default: {})")
          ->type_name("JSON");
  app.add_option("--resenv-file", resenv_file, "the resource environment from a JSON file")
      ->type_name("FILE")
      ->excludes(resenv_opt);
  app.add_option("--count", count, "run the service this many times in one process (default: 1)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  int status = kAll200;
  try {
    if (config) ::setenv("VNL_CONFIG_FILE", config->c_str(), 1);
    const Json session =
        json_input(session_text, session_file, "--session", Json{{"ses", Json::object()}});
    const Json resenv = json_input(resenv_text, resenv_file, "--resenv", Json::object());
    const Json request =
        request_file ? Json(platform::read_file(*request_file)) : Json(request_text.value_or(""));
    const std::filesystem::path start = std::filesystem::current_path();

    const auto begin = std::chrono::steady_clock::now();
    int not_200 = 0;
    for (int run = 0; run < count; ++run) {
      std::filesystem::current_path(start);
      const TestResult result = cobol_test(service, session, request, resenv);
      if (result.status != 200) ++not_200;
      print_result(result);
    }
    if (count > 1) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      std::printf("%d runs in %.3f s, %d answered 200\n", count, seconds, count - not_200);
    }
    status = not_200 == 0 ? kAll200 : kNot200;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "varnelCBL_test: %s\n", failure_message(service, e).c_str());
    status = kCannotRun;
  }
  std::fflush(stdout);
  return status;
}
