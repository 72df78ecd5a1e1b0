// The API description's paths of the call handler: the OpenAPI document of
// the record services, whole or per environment, and the page showing it.
#include "calls.h"
#include "common/json_writer.h"
#include "openapi.h"
#include "routing.h"

namespace vnl::gateway {

void CallHandler::answer_docs(const Exchange& x, const Generation& generation,
                              const HttpRequest& request, std::string_view rest,
                              const HttpRespond& respond) {
  if (x.method != "GET" && x.method != "HEAD") {
    return refuse_call(x, Problem::kMethodNotAllowed, "this path answers GET and HEAD only",
                       respond);
  }
  // The page holds nothing about the services: it fetches the document,
  // which tells them only to a caller with a session, as calls do.
  if (rest == "docs") return finish(x, page_reply(std::string(docs_page()), x.request_id), respond);

  std::string environment;
  if (rest != "openapi.json") {
    constexpr std::string_view kPrefix = "openapi/";
    constexpr std::string_view kSuffix = ".json";
    if (!rest.ends_with(kSuffix) || rest.size() <= kPrefix.size() + kSuffix.size()) {
      return refuse_call(x, Problem::kNoSuchPath, "no such path", respond);
    }
    // The environment is one segment, decoded and checked as a call's is.
    const std::string_view segment =
        rest.substr(kPrefix.size(), rest.size() - kPrefix.size() - kSuffix.size());
    if (segment.find('/') != std::string_view::npos) {
      return refuse_call(x, Problem::kNoSuchPath, "no such path", respond);
    }
    std::string path = "/";
    path.append(segment).append("/-");
    const Route route = route_path(path);
    if (const auto* none = std::get_if<NoRoute>(&route); none && none->malformed) {
      return refuse_call(x, Problem::kMalformedRequest, none->detail, respond);
    }
    const auto* to = std::get_if<ServicePath>(&route);
    if (to == nullptr) return refuse_call(x, Problem::kNoSuchPath, "no such path", respond);
    environment = to->environment;
  }
  if (!session_of(x, generation, request, respond)) return;
  const std::optional<Json> document = openapi_document(
      generation, environment, [this](const std::string& line) { log_.error(line); });
  if (!document) {
    return refuse_call(x, Problem::kNoSuchEnvironment, "no environment '" + environment + "'",
                       respond);
  }
  finish(x, json_reply(json_compact(*document), x.request_id), respond);
}

}  // namespace vnl::gateway
