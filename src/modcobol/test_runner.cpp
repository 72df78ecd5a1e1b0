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

CobolContext& test_context() {
  if (cobol_ctx() == nullptr) {
    cobol_ctx_install(
        std::make_unique<CobolContext>(nullptr, /*allowdebug=*/true, /*isbatch=*/false));
  }
  return *cobol_ctx();
}

std::string request_bytes(const Json& request) {
  if (request.is_object()) return json_compact(request);
  if (request.is_string()) return request.get<std::string>();
  throw Error("TypeError", std::string("the request must be a JSON object or a text, not ") +
                               std::string(json_kind_name(request)));
}

Json decode_response(const Json& service, const std::string& body) {
  try {
    const auto content_type = service.find("content-type");
    const auto encoding = service.find("encoding");
    if (content_type == service.end() || encoding == service.end()) {
      throw Error("KeyError", "the service descriptor lacks 'content-type' or 'encoding'");
    }
    if (!encoding->is_string())
      throw Error("TypeError", "the descriptor member 'encoding' must be a text");
    std::string text = decode_text(body, encoding->get<std::string>());
    if (*content_type != "application/json") return Json(std::move(text));
    return json_parse(text);
  } catch (const std::exception& e) {
    return Json{{"CORRUPTED_JSON_RESPONSE", e.what()}};
  }
}

}  // namespace

TestResult cobol_test(const Json& svc, const Json& session, const Json& request,
                      const Json& resenv) {
  if (!svc.is_string()) throw assertion_error("Invalid service descriptor");
  CobolContext& ctx = test_context();
  std::string name = svc.get<std::string>();
  if (!name.ends_with(".json")) name += ".json";

  std::string second_root = "/";
  if (resenv.is_object()) {
    if (const auto it = resenv.find("PATH_AMBIENTE"); it != resenv.end()) {
      if (!it->is_string())
        throw Error("TypeError", "the resource variable 'PATH_AMBIENTE' must be a text");
      second_root = it->get<std::string>();
    }
  }
  const std::string relative = name.substr(
      name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
  std::optional<std::string> root;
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
  const ServiceDescriptor service = get_service_from_file(ctx.config(), *root, name);
  return cobol_test_run(service, session, request, resenv);
}

TestResult cobol_test_run(const Json& service, const Json& session, const Json& request,
                          const Json& resenv) {
  const std::string bytes = request_bytes(request);
  CobolContext& ctx = test_context();
  JobResult result = ctx.call(service, session, bytes, resenv);
  ctx.set_do_exit(false);
  ctx.cleanup();
  return {result.status, decode_response(service, result.body)};
}

}  // namespace vnl
