/*
 * Collects warnings about a loaded service descriptor that the loader accepts but a worker would
 * treat in a way hardly meant. check_service runs the time-limit, response-size, encoding,
 * CODE_PREFIX, program and runtime-library checks in that fixed order, each appending sentences to
 * one shared findings vector. program_directories splits the combined code prefix into the
 * directories that the program check walks. check_response looks at one run's result afterwards
 * and returns at most one finding.
 */
#include "service_check.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/path_rules.h"
#include "common/text_encoding.h"
#include "libconfig.h"
#include "libservice.h"
#include "modcobol/test_runner.h"
#include "time_limit.h"

namespace vnl::tools {

namespace fs = std::filesystem;

namespace {

// The pointer refers into `object` and is valid only while that object lives unchanged; nullptr
// when the member is absent.
const Json* member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Compact JSON keeps the quotes of a text, so a worker-timeout of "30" is shown apart from the
// number 30.
std::string shown(const Json* value) { return value == nullptr ? "missing" : json_compact(*value); }

void check_time_limit(const Json& service, const VarnelConfig& config,
                      std::vector<std::string>& findings) {
  const Json* value = member(service, "worker-timeout");
  // Nothing here means a text, null, array, object or missing member: a worker applies no limit.
  const std::optional<double> limit = worker_time_limit(service);
  if (!limit) {
    std::string from;
    // The fallback is only quoted in the message; the descriptor is not changed.
    const double fallback = fallback_time_limit(service, config, from);
    findings.push_back("worker-timeout " + shown(value) +
                       " is not a number: a worker runs the call without a time limit and "
                       "reports no progress (write a number of seconds, 0 for no limit; "
                       "varnelCBL_test and vnl_dispatch would take " +
                       seconds_text(fallback) + ", " + from + ")");
  } else if (value->is_boolean()) {
    findings.push_back("worker-timeout " + shown(value) +
                       " is not a number: a worker takes it as " +
                       (*limit > 0 ? "1 second" : "no limit"));
  } else if (*limit < 0) {
    findings.push_back("worker-timeout " + shown(value) +
                       " is below 0: a worker ends every call at once (TIMEDOUT)");
  }
}

void check_response_size(const Json& service, const VarnelConfig& config,
                         std::vector<std::string>& findings) {
  const Json* value = member(service, "response-size");
  if (value == nullptr) return;  // the loader always sets it
  if (value->is_boolean()) {
    findings.push_back("response-size " + shown(value) + " is not a number: a worker takes it as " +
                       (value->get<bool>() ? "1" : "0") +
                       " and gives the program the regular response buffer");
  } else if (!json_is_number(*value)) {
    findings.push_back("response-size " + shown(value) +
                       " is not a number: every call fails with status 500 (TypeError) before "
                       "the program runs");
  } else if (value->is_number_float() &&
             value->get<double>() > static_cast<double>(config.max_response_size())) {
    findings.push_back("response-size " + shown(value) +
                       " is above max_response_size but not a whole number of bytes: every call "
                       "fails with status 500 before the program runs");
  }
}

void check_encoding(const Json& service, std::vector<std::string>& findings) {
  const Json* value = member(service, "encoding");
  if (value == nullptr) return;  // the loader requires it
  // A non-text encoding is reported once, without trying to decode with it.
  if (!value->is_string()) {
    findings.push_back("encoding " + shown(value) +
                       " is not a text: the failure reply of a STOP RUN cannot be built and "
                       "varnelCBL_test cannot read any response");
    return;
  }
  try {
    // Decoding an empty text is only a probe: it throws for an unknown encoding name, and the
    // decoded result is ignored.
    decode_text("", value->get<std::string>());
  } catch (const std::exception& e) {
    findings.push_back("encoding " + shown(value) + " names no encoding the worker knows (" +
                       e.what() +
                       "): the failure reply of a STOP RUN loses its ExitMessage and "
                       "varnelCBL_test cannot read any response; use utf-8, latin-1, cp1252, "
                       "cp850, ascii or a name iconv knows");
  }
}

// Lengths must match first; each byte goes through unsigned char before std::tolower, which that
// function requires for bytes above 127.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A file of `directory` whose name differs from `name` in case only.
std::string other_case(const std::string& directory, const std::string& name) {
  // A directory that cannot be read gives an end iterator through `ec`, so the result is empty
  // rather than an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    const std::string found = entry.path().filename().string();
    // The exact name is skipped, so only a name that differs in case is returned; the first such
    // entry met wins.
    if (found != name && same_ignoring_case(found, name)) return found;
  }
  return {};
}

// Where the program file is, or why it is not usable: "" when it is a
// readable regular file.
std::string probe(const std::string& file) {
  std::error_code ec;
  // An error while testing existence also reads as "missing", so the caller goes on searching.
  if (!fs::exists(file, ec)) return "missing";
  if (!fs::is_regular_file(file, ec)) return "not a regular file";
  // access() checks the process's real user and group, not the effective ones.
  if (::access(file.c_str(), R_OK) != 0) return "not readable";
  return "";
}

void check_program(const Json& service, const Json& resenv, std::vector<std::string>& findings) {
  const Json* value = member(service, "program");
  if (value == nullptr || !value->is_string()) return;  // the loader refuses both
  const std::string program = value->get<std::string>();

  // A name with a slash is taken as a path and is not searched for in the code prefix directories.
  if (program.find('/') != std::string::npos) {
    // A path: the file as given, else with ".so".
    if (!path::is_absolute(program)) {
      findings.push_back("program '" + program +
                         "' is a relative path: the runtime looks for it from the call's work "
                         "directory, where it is not; give the environment root or an absolute "
                         "path");
      return;
    }
    // The name as given is probed before name.so, and a file that exists but cannot be used stops
    // the search: if /srv/app/ORD is a directory, that is reported even when /srv/app/ORD.so would
    // load.
    for (const std::string& file : {program, program + ".so"}) {
      const std::string problem = probe(file);
      if (problem.empty()) return;
      if (problem != "missing") {
        findings.push_back("program file '" + file + "' is " + problem);
        return;
      }
    }
    findings.push_back("program '" + program + "' is not found: no file '" + program + "' or '" +
                       program + ".so'");
    return;
  }

  // A bare name is looked for only as name.so in each directory.
  const std::string module = program + ".so";
  std::vector<std::string> searched;
  for (const std::string& directory : program_directories(service, resenv)) {
    // A relative directory is reported and not probed, so it never appears in the list of searched
    // directories.
    if (!path::is_absolute(directory)) {
      findings.push_back("CODE_PREFIX directory '" + directory +
                         "' is relative: the runtime takes it from the call's work directory, "
                         "where no program lies");
      continue;
    }
    const std::string file = path::join(directory, module);
    const std::string problem = probe(file);
    // The first readable module ends the check; findings already made about earlier directories
    // stay.
    if (problem.empty()) return;
    if (problem != "missing") {
      findings.push_back("program module '" + file + "' is " + problem);
      return;
    }
    searched.push_back(directory);
    // A module differing in case only is reported for each directory where the exact name is
    // missing.
    if (const std::string near = other_case(directory, module); !near.empty()) {
      findings.push_back(path::join(directory, near) + " differs from the module name " + module +
                         " in case only: the runtime matches names exactly");
    }
  }
  std::string where;
  // The directories are joined with ", "; when every one was relative, the message falls back to
  // the general wording.
  for (const std::string& directory : searched) where += (where.empty() ? "" : ", ") + directory;
  findings.push_back(
      "program '" + program + "' is not found as a module: no " + module +
      (where.empty() ? std::string(" in any directory the runtime searches") : " in " + where) +
      " (the GnuCOBOL runtime looks for <directory>/<program>.so in the resource environment's "
      "CODE_PREFIX, then in the descriptor's directory; compile with cobc -m)");
}

void check_runtime(const VarnelConfig& config, std::vector<std::string>& findings) {
  std::string directory;
  try {
    // at() throws for any missing level, which the catch below reports as a missing path_vcbl.
    const Json& value = config.vnl_workers().at("cobol").at("extra").at("path_vcbl");
    if (!value.is_string()) {
      findings.push_back("the configuration's vnl_workers.cobol.extra.path_vcbl is not a text");
      return;
    }
    directory = value.get<std::string>();
  } catch (const std::exception&) {
    findings.push_back(
        "the configuration has no vnl_workers.cobol.extra.path_vcbl: no worker can start");
    return;
  }
  // Only libruncbl.so is probed; the rest of the runtime directory is not looked at.
  const std::string library = path::join(directory, "libruncbl.so");
  if (const std::string problem = probe(library); !problem.empty()) {
    findings.push_back("the runtime library '" + library + "' (path_vcbl) is " + problem +
                       ": no worker can start");
  }
}

}  // namespace

std::vector<std::string> program_directories(const Json& service, const Json& resenv) {
  // A resource environment that is not an object has no CODE_PREFIX.
  const Json* resource = resenv.is_object() ? member(resenv, "CODE_PREFIX") : nullptr;
  const Json* service_path = member(service, "_service_path");
  // A value that is not a text counts as "" here; check_service reports a non-text CODE_PREFIX
  // separately.
  const std::string prefix = call_code_prefix(
      resource != nullptr && resource->is_string() ? resource->get<std::string>() : "",
      service_path != nullptr && service_path->is_string()
          ? service_path->get_ref<const std::string&>()
          : "");
  std::vector<std::string> directories;
  // Words are split on spaces and tabs: " /a\t/b " gives "/a" and "/b"; std::min turns the npos of
  // the last word into the prefix's end.
  for (std::size_t at = 0; (at = prefix.find_first_not_of(" \t", at)) != std::string::npos;) {
    const std::size_t end = std::min(prefix.find_first_of(" \t", at), prefix.size());
    directories.push_back(prefix.substr(at, end - at));
    at = end;
  }
  // With no words at all, the runtime's search falls back to the work directory, written ".".
  if (directories.empty()) directories.emplace_back(".");
  return directories;
}

std::vector<std::string> check_service(const Json& service, const Json& resenv,
                                       const VarnelConfig& config) {
  std::vector<std::string> findings;
  check_time_limit(service, config, findings);
  check_response_size(service, config, findings);
  check_encoding(service, findings);
  // Null is let through; any other non-text CODE_PREFIX is reported.
  if (const Json* prefix = resenv.is_object() ? member(resenv, "CODE_PREFIX") : nullptr;
      prefix != nullptr && !prefix->is_string() && !prefix->is_null()) {
    findings.push_back("the resource environment's CODE_PREFIX " + shown(prefix) +
                       " is not a text: every call fails with status 500 (TypeError)");
  }
  // check_runtime depends only on the configuration, so it runs last for every service.
  check_program(service, resenv, findings);
  check_runtime(config, findings);
  return findings;
}

std::string check_response(const Json& service, const TestResult& result) {
  // "?" stands for an unreadable result whose response has no CORRUPTED_JSON_RESPONSE member.
  if (!result.readable) {
    return "the response cannot be read: " +
           result.response.value("CORRUPTED_JSON_RESPONSE", std::string("?"));
  }
  // A response that is not a text was already parsed by the runner, so it is JSON.
  if (!result.response.is_string()) return "";  // parsed as JSON already
  const Json* content_type = member(service, "content-type");
  if (content_type == nullptr || !content_type->is_string()) return "";
  // A JSON media type written another way ("application/json;
  // charset=utf-8", "application/problem+json") is not parsed by the
  // runner: do it here.
  std::string type = content_type->get<std::string>();
  // Parameters after ';' and trailing blanks are dropped, then letters are lowered:
  // "Application/Problem+JSON ; charset=utf-8" becomes "application/problem+json"; leading blanks
  // stay.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type != "application/json" && !type.ends_with("+json")) return "";
  try {
    // The parsed document is discarded; only whether parsing throws matters.
    json_parse(result.response.get<std::string>());
  } catch (const std::exception& e) {
    return "the content type is " + content_type->get<std::string>() +
           " but the response is not JSON: " + e.what();
  }
  return "";
}

}  // namespace vnl::tools
