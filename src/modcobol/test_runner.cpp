/*
 * Runs a service's COBOL program inside the calling process through one process-wide CobolContext,
 * which test_context builds on the first call that needs it. cobol_test first loads the descriptor
 * through find_test_service, which searches the current directory and then PATH_AMBIENTE.
 * cobol_test_run then turns the request into bytes, passes them through cobol_test_call, and
 * decodes the returned body by the descriptor's encoding and content type. Each call is followed
 * by cleanup on the same context, so calls must not overlap. test_runner_leftovers and
 * cobol_test_shutdown let a caller collect the paths the context made and then release it.
 */
#include "modcobol/test_runner.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/path_rules.h"
#include "common/text_encoding.h"
#include "libservice.h"
#include "modcobol/cobol_context.h"

namespace vnl {

namespace fs = std::filesystem;

namespace {

// Built with a null first argument, with debug allowed and not in batch mode. It stays installed
// until cobol_test_shutdown installs null; the next call after that builds a new one.
CobolContext& test_context() {
  if (cobol_ctx() == nullptr) {
    cobol_ctx_install(
        std::make_unique<CobolContext>(nullptr, /*allowdebug=*/true, /*isbatch=*/false));
  }
  return *cobol_ctx();
}

// An object is sent as compact JSON and a string as its bytes unchanged; any other kind (number,
// array, null) fails before the program runs.
std::string request_bytes(const Json& request) {
  if (request.is_object()) return json_compact(request);
  if (request.is_string()) return request.get<std::string>();
  throw type_error(std::string("the request must be a JSON object or a text, not ") +
                   std::string(json_kind_name(request)));
}

// The response made of `body`; unreadable, the CORRUPTED_JSON_RESPONSE object.
void decode_response(const Json& service, const std::string& body, TestResult& result) {
  // Every failure in here, including a missing descriptor key, a decoding error or a parse error,
  // becomes the CORRUPTED_JSON_RESPONSE object with readable set to false. Because text is
  // assigned before parsing, a body that decodes but is not valid JSON keeps its text.
  try {
    const auto content_type = service.find("content-type");
    const auto encoding = service.find("encoding");
    if (content_type == service.end() || encoding == service.end()) {
      throw key_error("the service descriptor lacks 'content-type' or 'encoding'");
    }
    if (!encoding->is_string()) throw type_error("the descriptor member 'encoding' must be a text");
    result.text = decode_text(body, encoding->get<std::string>());
    // Only the exact value "application/json" is parsed; any other content type becomes a JSON
    // string holding the decoded text.
    result.response = *content_type == "application/json" ? json_parse(*result.text)
                                                          : Json(*result.text);
  } catch (const std::exception& e) {
    result.response = Json{{"CORRUPTED_JSON_RESPONSE", e.what()}};
    result.readable = false;
  }
}

}  // namespace

TestResult cobol_test(const Json& svc, const Json& session, const Json& request,
                      const Json& resenv) {
  const FoundService found = cobol_test_find(svc, resenv);
  return cobol_test_run(found.service, session, request, resenv);
}

FoundService cobol_test_find(const Json& svc, const Json& resenv) {
  // Checked before test_context, so a descriptor that is not text fails without building the
  // runtime context.
  if (!svc.is_string()) throw assertion_error("Invalid service descriptor");
  return find_test_service(test_context().config(), svc, resenv);
}

FoundService find_test_service(const VarnelConfig& config, const Json& svc, const Json& resenv) {
  if (!svc.is_string()) throw assertion_error("Invalid service descriptor");
  std::string name = svc.get<std::string>();
  // "orders" becomes "orders.json"; a name that already ends in ".json" is left unchanged.
  if (!name.ends_with(".json")) name += ".json";

  // "/" is the second root when the resource environment is not an object or has no PATH_AMBIENTE.
  std::string second_root = "/";
  if (resenv.is_object()) {
    if (const auto it = resenv.find("PATH_AMBIENTE"); it != resenv.end()) {
      if (!it->is_string())
        throw type_error("the resource variable 'PATH_AMBIENTE' must be a text");
      second_root = it->get<std::string>();
    }
  }
  // Leading slashes are stripped only for the existence check, so "/a/b.json" is looked for as
  // "a/b.json" below each root; a name made only of slashes gives an empty relative path. The name
  // passed to get_service_from_file keeps its slashes.
  const std::string relative = name.substr(
      name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
  std::optional<std::string> root;
  // The current directory is tried first, so it wins when both roots hold the file.
  for (const std::string& candidate_root : {fs::current_path().string(), second_root}) {
    if (platform::is_regular_file(path::join(candidate_root, relative))) {
      root = candidate_root;
      break;
    }
  }
  if (!root) {
    std::printf("Errore: Service '%s' not found\n", name.c_str());
    throw coded_error("JSON_NOT_FOUND");
  }
  return {get_service_from_file(config, *root, name), *root};
}

JobResult cobol_test_call(const Json& service, const Json& session, std::string_view request,
                          const Json& resenv, std::optional<std::size_t> record_length) {
  CobolContext& ctx = test_context();
  JobResult result = ctx.call(service, session, request, resenv, record_length);
  // After a call returns, the exit flag is cleared and the context is cleaned before the result
  // goes back, so the next call starts on the same context.
  ctx.set_do_exit(false);
  ctx.cleanup();
  return result;
}

TestResult cobol_test_run(const Json& service, const Json& session, const Json& request,
                          const Json& resenv) {
  const std::string bytes = request_bytes(request);
  JobResult result = cobol_test_call(service, session, bytes, resenv, std::nullopt);
  TestResult test_result;
  test_result.status = result.status;
  decode_response(service, result.body, test_result);
  return test_result;
}

// Empty when no context is installed; otherwise the work directory, every alternate directory in
// the map's key order, and then the log file path.
std::vector<std::string> test_runner_leftovers() {
  std::vector<std::string> paths;
  if (CobolContext* ctx = cobol_ctx()) {
    const WorkDirectories& directories = ctx->work_directories();
    paths.push_back(directories.wrkpath());
    for (const auto& [sw_temp, directory] : directories.altwrkpath()) paths.push_back(directory);
    paths.push_back(ctx->worker_log().log_file());
  }
  return paths;
}

void cobol_test_shutdown() { cobol_ctx_install(nullptr); }

}  // namespace vnl
