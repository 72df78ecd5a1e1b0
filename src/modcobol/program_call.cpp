// The program call: one job in, one job result out.
//
// Everything a COBOL program sees is prepared here in a fixed order: the
// runtime variables (default, resource and session environments, then the
// worker's own), the call's work directory as the current directory, and the
// three linkage buffers. The job monitor is armed for the whole call and
// disarmed on every way out, before the result goes back to the message loop,
// which only then sends it; from the arming on, the monitor may end the
// process (shutdown, cancel, time-out) wherever this thread is.
//
// Nothing leaves as a failure: a failure raised in any step becomes the
// exception reply (500, indented JSON); a program that the runtime reports as
// failed becomes the COBOL failure reply (500) and marks the context so that
// the cleanup ends the worker after the reply is out.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/bytes_literal.h"
#include "common/error.h"
#include "common/path_rules.h"
#include "common/platform.h"
#include "common/text_encoding.h"
#include "modcobol/cobol_context.h"

namespace vnl {

namespace {

struct CodeRow {
  int code;
  const char* name;
  const char* description;
};

constexpr CodeRow EXIT_CODE[] = {
    {1, "COBOL_EXIT_PROGRAM", "The called program finished via an EXIT PROGRAM or GOBACK"},
    {2, "COBOL_REMOTE_CALL", "Exact reason why the remote program finished is not available"},
    {3, "COBOL_STOP_RUN", "The run unit halted due to a STOP RUN statement"},
    {4, "COBOL_CALL_ERROR", "The called program could not be run"},
    {5, "COBOL_SIGNAL",
     "The runtime caught a system signal that would normally shut down the runtime"},
    {6, "COBOL_FATAL_ERROR",
     "A fatal error has occurred that would normally shut down the runtime"},
    {7, "COBOL_NONFATAL_ERROR",
     "An error has occurred that causes the acu_cobol() function to return"},
    {8, "COBOL_DEBUGGER", "The user has quit the ACUCOBOL-GT debugger"},
};
constexpr CodeRow kUnknownExitCode = {0, "COBOL_UNKNOWN", "Unknown cobol EXIT_CODE occurred"};

constexpr CodeRow CALL_ERROR[] = {
    {0, "CS_SUCCESSFUL", "Call was successful"},
    {1, "CS_MISSING", "Program file is missing or inaccessible"},
    {2, "CS_NOT_COBOL", "Called file is not a COBOL program"},
    {3, "CS_INTERNAL", "Corrupted program file"},
    {4, "CS_MEMORY", "Inadequate memory is available to load program"},
    {5, "CS_VERSION", "Unsupported object code version number"},
    {6, "CS_RECURSIVE", "Recursive CALL of a program; program already in use"},
    {7, "CS_EXTERNAL", "Too many external segments"},
    {8, "CS_LARGE_MODEL", "Large-model program is not supported"},
    {14, "CS_JAPANESE", "Japanese extensions are not supported"},
    {22, "CS_MULTITHREADED", "Multithreaded CALL RUN is illegal"},
    {23, "CS_AUTHORIZATION", "Access denied"},
    {27, "CS_MISMATCHED_CPU", "Program contains object code for a different processor"},
};
constexpr CodeRow kUnknownCallError = {0, "CS_UNKNOWN", "Unknown cobol CALL_ERROR occurred"};

template <std::size_t N>
const CodeRow& find_row(const CodeRow (&table)[N], int code, const CodeRow& unknown) {
  for (const CodeRow& row : table) {
    if (row.code == code) return row;
  }
  return unknown;
}

bool is_special(std::string_view name) {
  for (std::string_view special : VARNELWS_SPECIAL_VARIABLES) {
    if (name == special) return true;
  }
  return false;
}

const Json& require_object(const Json& value, const char* what) {
  if (!value.is_object()) {
    throw Error("TypeError", std::string(what) + " must be a JSON object, not " +
                                 std::string(json_kind_name(value)));
  }
  return value;
}

// The member `key` of the object `value`, which `what` names in messages.
const Json& member(const Json& value, const char* key, const char* what) {
  require_object(value, what);
  const auto it = value.find(key);
  if (it == value.end())
    throw Error("KeyError", std::string(what) + " has no member '" + key + "'");
  return *it;
}

const Json* optional_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string& text_value(const Json& value, std::string_view name, const char* what) {
  if (!value.is_string()) {
    throw Error("TypeError", std::string("the value of ") + what + " '" + std::string(name) +
                                 "' must be a text, not " + std::string(json_kind_name(value)));
  }
  return value.get_ref<const std::string&>();
}

// A descriptor's time limit in seconds; NaN when it is not a number.
double time_limit(const Json& service) {
  const Json& value = member(service, "worker-timeout", "the service descriptor");
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return std::nan("");
}

std::string seconds_text(double seconds) { return json_compact(Json(seconds)); }

}  // namespace

void CobolContext::put_environment(const std::string& name, const std::string& value) {
  runcbl->ACPutEnvironment(name.data(), name.size(), value.data(), value.size(), 0);
}

void CobolContext::enter_work_directory(const Json& resenv) {
  std::optional<std::string> sw_temp;
  if (const Json* value = optional_member(resenv, "SW_TEMP");
      value != nullptr && !value->is_null()) {
    sw_temp = text_value(*value, "SW_TEMP", "the resource variable");
  }
  const WorkDirectories::Choice choice = work_directories.choose(sw_temp);
  if (choice.created) register_cleanup_action("deltree", choice.directory);
}

JobResult CobolContext::call(const Json& service, const Json& session, std::string_view request,
                             const Json& resenv) noexcept {
  JobResult result;
  try {
    result = run_call(service, session, request, resenv);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    result.status = 500;
    result.body = json_indented(
        Json{{"Exception", error_kind_name(failure)}, {"Traceback", traceback_text(failure)}});
  }
  if (monitor_thread) monitor_thread->disarm();
  return result;
}

JobResult CobolContext::run_call(const Json& service, const Json& session, std::string_view request,
                                 const Json& resenv) {
  linkage.reset_batch_progress();
  if (monitor_thread) monitor_thread->arm(time_limit(service));

  const bool debug = cobol_debug();
  double start_time = 0;
  if (debug) {
    start_time = wall_clock_now();
    log({"Debug start:", "  Time: " + seconds_text(start_time),
         "  Service: " + json_compact(service), "  Session: " + json_compact(session),
         "  Request: " + quoted_bytes(request), "  Environ: " + json_compact(resenv)});
  }

  const Json& ses = require_object(member(session, "ses", "the session document"),
                                   "the member 'ses' of the session document");
  static const Json kNoVariables = Json::object();
  const Json* session_environ = optional_member(ses, "environ");
  const Json& session_variables =
      session_environ == nullptr
          ? kNoVariables
          : require_object(*session_environ, "the member 'environ' of the session's 'ses'");
  require_object(resenv, "the resource environment");

  for (const auto& [name, value] : default_environ.items()) {
    if (!is_special(name)) put_environment(name, value);
  }
  for (const Json* variables : {&resenv, &session_variables}) {
    const char* what = variables == &resenv ? "the resource variable" : "the session variable";
    for (const auto& [name, value] : variables->items()) {
      if (!is_special(name)) put_environment(name, text_value(value, name, what));
    }
  }

  std::string code_prefix;
  if (const Json* prefix = optional_member(resenv, "CODE_PREFIX");
      prefix != nullptr && !prefix->is_null()) {
    code_prefix = text_value(*prefix, "CODE_PREFIX", "the resource variable");
  }
  const std::string& service_path =
      text_value(member(service, "_service_path", "the service descriptor"), "_service_path",
                 "the descriptor member");
  if (!service_path.empty()) {
    if (!code_prefix.empty()) code_prefix += ' ';
    code_prefix += service_path;
  }
  put_environment("CODE_PREFIX", code_prefix);

  enter_work_directory(resenv);

  std::string force_vision;
  if (const Json* vision = optional_member(resenv, "AC_WRKDIR_FORCE_VISION")) {
    force_vision = text_value(*vision, "AC_WRKDIR_FORCE_VISION", "the resource variable");
    if (!force_vision.empty()) force_vision += ' ';
  }
  force_vision += work_directories.wrkpath();
  put_environment("AC_WRKDIR_FORCE_VISION", force_vision);

  for (const char* name : {"SGD_DIR", "LTEMPDIR", "RTEMPDIR"}) {
    put_environment(name, *work_directories.curwrkpath());
  }
  work_directories.enter();

  const Json* default_host = optional_member(resenv, "DEFAULT_HOST");
  put_environment("DEFAULT_HOST",
                  default_host == nullptr
                      ? std::string("DORAV")
                      : text_value(*default_host, "DEFAULT_HOST", "the resource variable"));

  // The buffers are cleared but for the bytes that the session and the
  // request are about to take (when they fit; otherwise no program runs).
  session_text_.clear();
  json_append(session_text_, session, false);
  if (session_text_.size() > linkage.capacity(LinkageArea::kSessionBuffer)) {
    memset_linkage();
    return {401, json_text(Json{{"Error", "InvalidSession"}}, config->indented())};
  }
  if (request.size() > linkage.capacity(LinkageArea::kRequestBuffer)) {
    memset_linkage();
    return {400, json_text(Json{{"Error", "InvalidRequest"}}, config->indented())};
  }
  linkage.load(session_text_, request);

  // Any number (a boolean counts as 0 or 1) is compared with the regular
  // size; only a buffer to allocate needs a whole number of bytes.
  const Json& response_size = member(service, "response-size", "the service descriptor");
  if (!response_size.is_number() && !response_size.is_boolean()) {
    throw Error("TypeError",
                std::string("the descriptor member 'response-size' must be a number, not ") +
                    std::string(json_kind_name(response_size)));
  }
  const std::int64_t regular = config->max_response_size();
  bool enlarge = false;
  if (response_size.is_number_unsigned()) {
    enlarge =
        regular < 0 || response_size.get<std::uint64_t>() > static_cast<std::uint64_t>(regular);
  } else if (response_size.is_number_integer()) {
    enlarge = response_size.get<std::int64_t>() > regular;
  } else if (response_size.is_number_float()) {
    enlarge = response_size.get<double>() > static_cast<double>(regular);
    if (enlarge) {
      throw Error("TypeError",
                  "the descriptor member 'response-size' must be a whole number of bytes, not " +
                      json_compact(response_size));
    }
  }
  if (enlarge) linkage.enlarge_response(response_size.get<std::size_t>());
  // The program gets copies of the sizes and of the buffer addresses, so
  // that whatever it writes there, the worker's own stay as they are.
  linkage.refresh();

  const std::string& program = text_value(member(service, "program", "the service descriptor"),
                                          "program", "the descriptor member");
  A_COBOL_INFO info{};
  info.a_cobol_info_size = sizeof(A_COBOL_INFO);
  info.pgm_name = const_cast<char*>(program.c_str());
  info.num_params = 8;
  info.params = linkage.slots();
  info.exit_code = 0;
  info.exit_msg = nullptr;
  info.signal_number = 0;
  info.call_error = 0;
  info.cobol_return_code = 0;
  info.no_stop = 1;
  info.cache = 1;
  info.debug_method = 0;
  info.debug_method_string = nullptr;
  const int result = runcbl->acu_cobol(&info);

  if (result != 0 || info.exit_code != ACU_EXIT_PROGRAM) {
    do_exit = true;
    const Json reply = failure_reply(service, result, info);
    const std::string indented = json_indented(reply);
    LogOptions options;
    for (std::size_t begin = 0; begin <= indented.size();) {
      const std::size_t end = std::min(indented.find('\n', begin), indented.size());
      options.tracedata.emplace_back(indented, begin, end - begin);
      begin = end + 1;
    }
    log({"Program: " + program + ":"}, options);
    return {500, config->indented() ? indented : json_compact(reply)};
  }

  const std::string_view response = linkage.response();
  if (debug) {
    log({"Debug end:", "  Time: " + seconds_text(start_time),
         "  Elapsed: " + seconds_text(wall_clock_now() - start_time), "  Program: " + program,
         "  Response: " + quoted_bytes(response)});
  }
  return {200, std::string(response)};
}

Json CobolContext::failure_reply(const Json& service, int result, const A_COBOL_INFO& info) {
  Json details = Json::object();
  std::string traceback;
  if (info.exit_code != ACU_EXIT_PROGRAM) {
    try {
      const CodeRow& exit_row = find_row(EXIT_CODE, info.exit_code, kUnknownExitCode);
      details["ExitCodeName"] = exit_row.name;
      details["ExitCodeDescr"] = exit_row.description;
      if (info.exit_code == ACU_STOP_RUN) {
        const Json& encoding = member(service, "encoding", "the service descriptor");
        details["ExitMessage"] = decode_text(
            linkage.response(), text_value(encoding, "encoding", "the descriptor member"));
      } else if (info.exit_msg != nullptr) {
        details["ExitMessage"] = decode_text(info.exit_msg, "cp1252");
      }
      if (info.exit_code == ACU_CALL_ERROR && info.call_error != 0) {
        details["CallError"] = info.call_error;
        if (cobol_debug()) {
          const CodeRow& call_row = find_row(CALL_ERROR, info.call_error, kUnknownCallError);
          details["CallErrorName"] = call_row.name;
          details["CallErrorDescr"] = call_row.description;
        }
      }
    } catch (...) {
      traceback = current_traceback_text();
    }
  }
  Json reply = Json::object();
  reply["Exception"] = "CobolError";
  reply["Service"] = service;
  if (!traceback.empty()) reply["Traceback"] = traceback;
  reply["Ret"] = result;
  reply["Info"] = std::move(details);
  reply["ExitCode"] = info.exit_code;
  return reply;
}

}  // namespace vnl
