// The program call: one job in, one job result out.
//
// Everything a COBOL program sees is prepared here in a fixed order, one
// step each in ProgramCall::run(): the sizes of session and request (an
// oversized call is refused before anything else is done), the runtime
// variables (default, resource and session environments, then the worker's
// own), the call's work directory as the current directory, and the three
// linkage buffers. The job monitor is armed for
// the whole call and disarmed on every way out, before the result goes back to the message loop,
// which only then sends it; from the arming on, the monitor may end the
// process (shutdown, cancel, time-out) wherever this thread is.
//
// Nothing leaves as a failure: a failure raised in any step becomes the
// exception reply (500, indented JSON); a program that the runtime reports as
// failed becomes the COBOL failure reply (500) and marks the context so that
// the cleanup ends the worker after the reply is out.
#include "modcobol/program_call.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes_literal.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/text_encoding.h"
#include "libservice.h"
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
    throw type_error(std::string(what) + " must be a JSON object, not " +
                     std::string(json_kind_name(value)));
  }
  return value;
}

// The member `key` of the object `value`, which `what` names in messages.
const Json& member(const Json& value, const char* key, const char* what) {
  require_object(value, what);
  const auto it = value.find(key);
  if (it == value.end()) throw key_error(std::string(what) + " has no member '" + key + "'");
  return *it;
}

const Json* optional_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string& text_value(const Json& value, std::string_view name, const char* what) {
  if (!value.is_string()) {
    throw type_error(std::string("the value of ") + what + " '" + std::string(name) +
                     "' must be a text, not " + std::string(json_kind_name(value)));
  }
  return value.get_ref<const std::string&>();
}

// A descriptor's time limit in seconds; NaN when it is not a number. An
// integer beyond the range of double is an infinite limit of its sign.
double time_limit(const Json& service) {
  return worker_timeout_seconds(member(service, "worker-timeout", "the service descriptor"))
      .value_or(std::nan(""));
}

std::string seconds_text(double seconds) { return json_compact(Json(seconds)); }

// The session variables: "environ" of the session's "ses", or none.
const Json& session_variables(const Json& session) {
  static const Json kNone = Json::object();
  const Json& ses = require_object(member(session, "ses", "the session document"),
                                   "the member 'ses' of the session document");
  const Json* variables = optional_member(ses, "environ");
  return variables == nullptr
             ? kNone
             : require_object(*variables, "the member 'environ' of the session's 'ses'");
}

// A resource variable's text, or nothing when it is absent or null.
std::optional<std::string> resource_text(const Json& resenv, const char* name) {
  const Json* value = optional_member(resenv, name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return text_value(*value, name, "the resource variable");
}

}  // namespace

JobResult CobolContext::call(const Json& service, const Json& session, std::string_view request,
                             const Json& resenv,
                             std::optional<std::size_t> record_length) noexcept {
  JobResult result;
  try {
    result = ProgramCall(*this, service, session, request, resenv, record_length).run();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    result.status = 500;
    result.body = json_indented(
        Json{{"Exception", error_kind_name(failure)}, {"Traceback", traceback_text(failure)}});
  }
  if (monitor_thread_) monitor_thread_->disarm();
  return result;
}

ProgramCall::ProgramCall(CobolContext& ctx, const Json& service, const Json& session,
                         std::string_view request, const Json& resenv,
                         std::optional<std::size_t> record_length) noexcept
    : ctx_(ctx),
      service_(service),
      session_(session),
      request_(request),
      resenv_(resenv),
      record_length_(record_length) {}

JobResult ProgramCall::run() {
  ctx_.linkage_.reset_batch_progress();
  arm_monitor();
  log_debug_start();
  if (std::optional<JobResult> refused = measure_inputs()) return *refused;
  put_variables();
  enter_work_directory();
  put_default_host();
  load_buffers();
  size_response();
  const int result = call_program();
  return map_outcome(result);
}

void ProgramCall::arm_monitor() {
  if (ctx_.monitor_thread_) ctx_.monitor_thread_->arm(time_limit(service_));
}

void ProgramCall::log_debug_start() {
  if (!ctx_.cobol_debug()) return;
  start_time_ = wall_clock_now();
  ctx_.log({"Debug start:", "  Time: " + seconds_text(start_time_),
            "  Service: " + json_compact(service_), "  Session: " + json_compact(session_),
            "  Request: " + quoted_bytes(request_), "  Environ: " + json_compact(resenv_)});
}

void ProgramCall::put(const std::string& name, const std::string& value) {
  ctx_.runcbl_->ACPutEnvironment(name.data(), name.size(), value.data(), value.size(), 0);
}

void ProgramCall::put_variables() {
  const Json& from_session = session_variables(session_);
  require_object(resenv_, "the resource environment");
  for (const auto& [name, value] : ctx_.default_environ_.items()) {
    if (!is_special(name)) put(name, value);
  }
  for (const Json* variables : {&resenv_, &from_session}) {
    const char* what = variables == &resenv_ ? "the resource variable" : "the session variable";
    for (const auto& [name, value] : variables->items()) {
      if (!is_special(name)) put(name, text_value(value, name, what));
    }
  }

  const std::string& service_path =
      text_value(member(service_, "_service_path", "the service descriptor"), "_service_path",
                 "the descriptor member");
  put("CODE_PREFIX",
      call_code_prefix(resource_text(resenv_, "CODE_PREFIX").value_or(""), service_path));
}

void ProgramCall::enter_work_directory() {
  WorkDirectories& directories = ctx_.work_directories_;
  const WorkDirectories::Choice choice = directories.choose(resource_text(resenv_, "SW_TEMP"));
  if (choice.created) ctx_.register_cleanup_action("deltree", choice.directory);

  std::string force_vision;
  if (const Json* vision = optional_member(resenv_, "AC_WRKDIR_FORCE_VISION")) {
    force_vision = text_value(*vision, "AC_WRKDIR_FORCE_VISION", "the resource variable");
    if (!force_vision.empty()) force_vision += ' ';
  }
  force_vision += directories.wrkpath();  // always the worker's own
  put("AC_WRKDIR_FORCE_VISION", force_vision);

  for (const char* name : {"SGD_DIR", "LTEMPDIR", "RTEMPDIR"}) put(name, choice.directory);
  directories.enter();
}

void ProgramCall::put_default_host() {
  const Json* default_host = optional_member(resenv_, "DEFAULT_HOST");
  put("DEFAULT_HOST", default_host == nullptr
                          ? std::string("DORAV")
                          : text_value(*default_host, "DEFAULT_HOST", "the resource variable"));
}

std::optional<JobResult> ProgramCall::measure_inputs() {
  const LinkageArea& linkage = ctx_.linkage_;
  std::string& session_text = ctx_.session_text_;
  session_text.clear();
  json_append(session_text, session_, false);
  // The buffers are cleared but for the bytes that the session and the
  // request are about to take (when they fit; otherwise no program runs).
  std::optional<JobResult> refused;
  if (session_text.size() > linkage.capacity(LinkageArea::kSessionBuffer)) {
    refused =
        JobResult{401, json_text(Json{{"Error", "InvalidSession"}}, ctx_.config_->indented())};
    // The text is kept from call to call only for what a buffer can take.
    std::string().swap(session_text);
  } else if (request_.size() > linkage.capacity(LinkageArea::kRequestBuffer)) {
    refused =
        JobResult{400, json_text(Json{{"Error", "InvalidRequest"}}, ctx_.config_->indented())};
  }
  if (refused) ctx_.memset_linkage();
  return refused;
}

void ProgramCall::load_buffers() { ctx_.linkage_.load(ctx_.session_text_, request_); }

void ProgramCall::size_response() {
  // Any number (a boolean counts as 0 or 1) is compared with the regular
  // size; only a buffer to allocate needs a whole number of bytes.
  const Json& response_size = member(service_, "response-size", "the service descriptor");
  if (!json_is_number(response_size) && !response_size.is_boolean()) {
    throw type_error(std::string("the descriptor member 'response-size' must be a number, not ") +
                     std::string(json_kind_name(response_size)));
  }
  const std::int64_t regular = ctx_.config_->max_response_size();
  bool enlarge = false;
  if (response_size.is_number_unsigned()) {
    enlarge =
        regular < 0 || response_size.get<std::uint64_t>() > static_cast<std::uint64_t>(regular);
  } else if (response_size.is_number_integer()) {
    enlarge = response_size.get<std::int64_t>() > regular;
  } else if (response_size.is_number_float()) {
    enlarge = response_size.get<double>() > static_cast<double>(regular);
    if (enlarge) {
      throw type_error(
          "the descriptor member 'response-size' must be a whole number of bytes, not " +
          json_compact(response_size));
    }
  } else if (json_is_big_integer(response_size)) {
    // Beyond 64 bits: below every regular size when negative, beyond every
    // buffer otherwise.
    if (json_big_integer_text(response_size).front() != '-') {
      throw overflow_error("the descriptor member 'response-size' " + json_compact(response_size) +
                           " is too large for a buffer");
    }
  }
  if (enlarge) ctx_.linkage_.enlarge_response(response_size.get<std::size_t>());
  // The program lays the response record over the buffer: a record larger
  // than the buffer would be written past its end.
  if (record_length_ && *record_length_ > ctx_.linkage_.call_response_size()) {
    throw value_error("the response record of " + std::to_string(*record_length_) +
                      " bytes does not fit the response buffer of " +
                      std::to_string(ctx_.linkage_.call_response_size()) + " bytes");
  }
}

int ProgramCall::call_program() {
  program_ = text_value(member(service_, "program", "the service descriptor"), "program",
                        "the descriptor member");
  // The program gets copies of the sizes and of the buffer addresses, so
  // that whatever it writes there, the worker's own stay as they are.
  ctx_.linkage_.refresh();
  info_ = A_COBOL_INFO{};
  info_.a_cobol_info_size = sizeof(A_COBOL_INFO);
  info_.pgm_name = program_.data();
  info_.num_params = 8;
  info_.params = ctx_.linkage_.slots();
  info_.exit_code = 0;
  info_.exit_msg = nullptr;
  info_.signal_number = 0;
  info_.call_error = 0;
  info_.cobol_return_code = 0;
  info_.no_stop = 1;
  info_.cache = 1;
  info_.debug_method = 0;
  info_.debug_method_string = nullptr;
  return ctx_.runcbl_->acu_cobol(&info_);
}

JobResult ProgramCall::map_outcome(int result) {
  if (result != 0 || info_.exit_code != ACU_EXIT_PROGRAM) {
    ctx_.do_exit_ = true;
    const Json reply = failure_reply(result);
    const std::string indented = json_indented(reply);
    LogOptions options;
    for (std::size_t begin = 0; begin <= indented.size();) {
      const std::size_t end = std::min(indented.find('\n', begin), indented.size());
      options.tracedata.emplace_back(indented, begin, end - begin);
      begin = end + 1;
    }
    ctx_.log({"Program: " + program_ + ":"}, options);
    return {500, ctx_.config_->indented() ? indented : json_compact(reply)};
  }
  const std::string_view response =
      record_length_ ? ctx_.linkage_.record(*record_length_) : ctx_.linkage_.response();
  if (ctx_.cobol_debug()) {
    ctx_.log({"Debug end:", "  Time: " + seconds_text(start_time_),
              "  Elapsed: " + seconds_text(wall_clock_now() - start_time_),
              "  Program: " + program_, "  Response: " + quoted_bytes(response)});
  }
  return {200, std::string(response)};
}

Json ProgramCall::failure_reply(int result) const {
  const A_COBOL_INFO& info = info_;
  Json details = Json::object();
  std::string traceback;
  if (info.exit_code != ACU_EXIT_PROGRAM) {
    try {
      const CodeRow& exit_row = find_row(EXIT_CODE, info.exit_code, kUnknownExitCode);
      details["ExitCodeName"] = exit_row.name;
      details["ExitCodeDescr"] = exit_row.description;
      if (info.exit_code == ACU_STOP_RUN) {
        const Json& encoding = member(service_, "encoding", "the service descriptor");
        details["ExitMessage"] = decode_text(
            ctx_.linkage_.response(), text_value(encoding, "encoding", "the descriptor member"));
      } else if (info.exit_msg != nullptr) {
        details["ExitMessage"] = decode_text(info.exit_msg, "cp1252");
      }
      if (info.exit_code == ACU_CALL_ERROR && info.call_error != 0) {
        details["CallError"] = info.call_error;
        if (ctx_.cobol_debug()) {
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
  reply["Service"] = service_;
  if (!traceback.empty()) reply["Traceback"] = traceback;
  reply["Ret"] = result;
  reply["Info"] = std::move(details);
  reply["ExitCode"] = info.exit_code;
  return reply;
}

}  // namespace vnl
