/*
 * Builds an OpenAPI 3.1 description of the record services, and a fixed HTML page that shows it.
 * openapi_document takes one named environment or every environment. For each, record_services
 * walks the environment's root and keeps the descriptors that a request path can reach and that
 * have a record. Each service found adds a request and a response component schema, and one path
 * with a POST and a GET operation that share the same responses. The Problem and RecordProblem
 * schemas are added once and referred to through $ref. A descriptor whose lookup throws is handed
 * to the caller's report callback and left out; the rest of the document is still built. docs_page
 * returns a constant page whose script fetches this document and reads its paths, requestBody and
 * 200 response.
 */
#include "openapi.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/error.h"
#include "environments.h"
#include "generation.h"
#include "record/record_fault.h"
#include "record/record_schema.h"
#include "routing.h"

namespace vnl::gateway {

namespace fs = std::filesystem;

namespace {

// A path segment as it goes into a URL: unreserved bytes as they are,
// every other byte percent-encoded.
std::string url_segment(std::string_view segment) {
  // Each byte that needs escaping becomes "%" followed by its high and then its low nibble, looked
  // up in this table. A space (0x20) gives "%20", so "new item" becomes "new%20item".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    // The byte is cast to unsigned char before isalnum, so bytes above 0x7F never reach it as
    // negative values. The kept set is the unreserved characters of URIs; "/" is not kept, so a
    // single segment can never add a path level.
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// A component name from the service's place: OpenAPI allows letters,
// digits, ".", "-" and "_".
std::string component_name(std::string_view environment, std::string_view service,
                           std::string_view direction) {
  // The three parts are joined with "." and every other disallowed byte becomes "_". For example,
  // environment "prod", service "orders/create" and direction "request" give
  // "prod.orders_create.request".
  std::string name =
      std::string(environment) + "." + std::string(service) + "." + std::string(direction);
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) == 0 && c != '.' && c != '-' && c != '_') c = '_';
  }
  return name;
}

// Points into components/schemas. Names from component_name contain no "/" or "~", so they need no
// JSON Pointer escaping.
Json ref(const std::string& component) {
  return Json{{"$ref", "#/components/schemas/" + component}};
}

// The shared body of every problem response: five string members plus an integer status. Of these,
// only error_id is optional.
Json problem_schema() {
  Json properties = Json::object();
  for (const char* text : {"type", "title", "detail", "request_id", "error_id"}) {
    properties[text] = Json{{"type", "string"}};
  }
  properties["status"] = Json{{"type", "integer"}};
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", Json::array({"type", "title", "status", "detail", "request_id"})}};
}

Json record_problem_schema() {
  Json codes = Json::array();
  for (const record::FaultCodeInfo& info : record::FAULT_CODES) {
    // Relies on FAULT_CODES listing the request-side codes first, with kRecordTooShort as the
    // first response-side code. Only the codes before it enter the enum; if kRecordTooShort were
    // not in the table, every code would be listed.
    if (info.code == record::FaultCode::kRecordTooShort) break;  // response faults follow
    codes.push_back(std::string(info.name));
  }
  // Each fault names the failing member three ways: as a JSON Pointer into the request, as the
  // COBOL field, and as a byte offset in the record. message is the one optional member.
  Json fault = Json{
      {"type", "object"},
      {"properties",
       Json{{"pointer", Json{{"type", "string"}, {"description", "JSON Pointer of the member"}}},
            {"field", Json{{"type", "string"}, {"description", "qualified COBOL name"}}},
            {"offset", Json{{"type", "integer"}, {"description", "byte offset in the record"}}},
            {"code", Json{{"type", "string"}, {"enum", std::move(codes)}}},
            {"message", Json{{"type", "string"}}}}},
      {"required", Json::array({"pointer", "field", "offset", "code"})}};
  // allOf means a 400 body must satisfy both the base Problem and this extension, so it carries
  // all of Problem's required members plus a required errors array.
  return Json{
      {"allOf",
       Json::array({ref("Problem"),
                    Json{{"type", "object"},
                         {"properties",
                          Json{{"errors", Json{{"type", "array"}, {"items", std::move(fault)}}}}},
                         {"required", Json::array({"errors"})}}})}};
}

Json problem_response(const char* description, const char* schema) {
  return Json{{"description", description},
              {"content", Json{{"application/problem+json", Json{{"schema", ref(schema)}}}}}};
}

// POST and GET both call this with the same response component, so the two operations of a service
// document identical responses. Only 400 uses the RecordProblem schema with its per-field faults;
// 401 and 500 use plain Problem.
Json responses(const std::string& response_component) {
  return Json{
      {"200",
       Json{{"description",
             "the response record; the program may choose another 2xx, 4xx or 5xx status"},
            {"content", Json{{"application/json", Json{{"schema", ref(response_component)}}}}}}},
      {"400", problem_response("the request does not fit the record: every fault is listed",
                               "RecordProblem")},
      {"401", problem_response("no valid session", "Problem")},
      {"500",
       problem_response("the program failed; the gateway log holds the error id", "Problem")},
  };
}

// Whether a member's schema (or one of its anyOf variants) takes an object
// or an array: a group or a table.
bool is_structured(const Json& schema) {
  // type may be a single string or an array of them, such as ["object", "null"] for a group that
  // may be null. Either form counts as structured when it names object or array.
  const auto kind_of = [](const Json& type) {
    if (type.is_string()) return type == "object" || type == "array";
    if (!type.is_array()) return false;
    return std::any_of(type.begin(), type.end(),
                       [](const Json& t) { return t == "object" || t == "array"; });
  };
  if (const auto type = schema.find("type"); type != schema.end() && kind_of(*type)) return true;
  // When type alone does not decide, each anyOf variant is checked recursively, so a nested anyOf
  // is also searched. oneOf is not looked at here.
  if (const auto any = schema.find("anyOf"); any != schema.end() && any->is_array()) {
    return std::any_of(any->begin(), any->end(),
                       [](const Json& variant) { return is_structured(variant); });
  }
  return false;
}

// The query parameters of a GET: the request's top-level fields that are
// neither groups nor tables.
Json query_parameters(const Json& request_schema) {
  Json parameters = Json::array();
  const auto properties = request_schema.find("properties");
  // A request schema without a properties object gives a GET with no parameters, not an error.
  if (properties == request_schema.end() || !properties->is_object()) return parameters;
  for (const auto& [name, schema] : properties->items()) {
    // Groups and tables cannot be written as flat query strings, so they are left to the POST
    // body. Every other top-level field becomes an optional query parameter that carries the
    // member's schema unchanged, whatever the request schema marks as required.
    if (is_structured(schema)) continue;
    parameters.push_back(
        Json{{"name", name}, {"in", "query"}, {"required", false}, {"schema", schema}});
  }
  return parameters;
}

// The shared_ptr keeps the loaded descriptor alive while the document is built from it.
struct Found {
  std::string service;  // the service path below the environment
  std::shared_ptr<const Service> loaded;
};

// The record services below one environment's root, by service path.
std::vector<Found> record_services(const Generation& generation, const Environment& environment,
                                   const std::function<void(const std::string&)>& report) {
  std::vector<Found> found;
  std::error_code error;
  // skip_permission_denied passes over unreadable subdirectories. If the constructor itself fails,
  // error is set, the loop below never runs, and the failure is reported at the end.
  fs::recursive_directory_iterator walk(environment.root,
                                        fs::directory_options::skip_permission_denied, error);
  // increment(error) is used instead of ++, so a failure partway through ends the walk with error
  // set instead of throwing. The services found so far are still returned.
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    if (entry.path().extension() != ".json" || !entry.is_regular_file(error)) continue;
    // For example, "<root>/orders/create.json" becomes "orders/create": the path relative to the
    // root, without its extension, with "/" separators on every platform.
    const std::string relative =
        entry.path().lexically_relative(environment.root).replace_extension().generic_string();
    // Only what a call can reach: the same rules as a request's path.
    if (!std::holds_alternative<ServicePath>(route_path("/" + environment.name + "/" + relative))) {
      continue;
    }
    try {
      // find may return null. A descriptor without a record member is a service of another kind
      // and is skipped silently; only a throw is reported.
      auto loaded = generation.descriptors->find(environment, relative);
      if (loaded && loaded->record) found.push_back({relative, std::move(loaded)});
    } catch (const std::exception& e) {
      report("openapi: " + environment.name + "/" + relative + " left out: " + failure_text(e));
    }
  }
  if (error) report("openapi: cannot walk " + environment.root + ": " + error.message());
  // Sorting by service path makes the order independent of directory iteration order, so repeated
  // builds report and insert the services in the same order.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.service < b.service; });
  return found;
}

}  // namespace

std::optional<Json> openapi_document(const Generation& generation, std::string_view environment,
                                     const std::function<void(const std::string&)>& report) {
  std::vector<const Environment*> chosen;
  if (environment.empty()) {
    for (const std::string& name : generation.environments.names()) {
      chosen.push_back(generation.environments.find(name));
    }
  } else {
    const Environment* one = generation.environments.find(environment);
    // An unknown name returns nothing. A known environment with no record services still yields a
    // document with empty paths.
    if (one == nullptr) return std::nullopt;
    chosen.push_back(one);
  }

  Json paths = Json::object();
  Json schemas = Json::object();
  // Both shared schemas are added even when no service is found, because every responses block
  // refers to them.
  schemas["Problem"] = problem_schema();
  schemas["RecordProblem"] = record_problem_schema();
  for (const Environment* env : chosen) {
    for (const Found& found : record_services(generation, *env, report)) {
      const record::RecordService& record = found.loaded->record->service;
      // The four component names of a service differ only in their last part, so they never
      // collide with one another.
      const std::string request = component_name(env->name, found.service, "request");
      const std::string response = component_name(env->name, found.service, "response");
      Json request_schema = record::record_json_schema(*record.request);
      // The parameters are taken before request_schema is moved into schemas on the next line;
      // reversing the two steps would read a moved-from value.
      Json parameters = query_parameters(request_schema);
      schemas[request] = std::move(request_schema);
      schemas[response] = record::record_json_schema(*record.response);

      // The URL is built one segment at a time, so the slashes between service parts stay literal
      // while each part is percent-encoded. Environment "prod" and service "orders/new item" give
      // "/prod/orders/new%20item".
      std::string url(1, '/');
      url += url_segment(env->name);
      std::string_view rest = found.service;
      while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        url += '/';
        url += url_segment(rest.substr(0, slash));
        // When no slash is left, substr(0, npos) has already taken the remainder, and rest becomes
        // empty to end the loop.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      }
      const std::string summary = "program " + found.loaded->program + " (" +
                                  record.options.request + " -> " + record.options.response + ")";
      // Every URL starts with its environment's name, so services with the same path in different
      // environments do not overwrite each other here.
      paths[url] = Json{
          {"post",
           Json{{"summary", summary},
                {"operationId", component_name(env->name, found.service, "post")},
                {"requestBody",
                 Json{{"required", false},
                      {"content", Json{{"application/json", Json{{"schema", ref(request)}}}}}}},
                {"responses", responses(response)}}},
          {"get", Json{{"summary", summary + ", top-level fields as query parameters"},
                       {"operationId", component_name(env->name, found.service, "get")},
                       {"parameters", std::move(parameters)},
                       {"responses", responses(response)}}},
      };
    }
  }
  std::string title = "varnelCBL record services";
  if (!environment.empty()) {
    title += ": ";
    title += environment;
  }
  // The security list holds a bearer requirement and an empty object. In OpenAPI, the empty object
  // means a call without credentials is also described as acceptable, which matches the optional
  // token field on the docs page.
  return Json{
      {"openapi", "3.1.0"},
      {"info",
       Json{{"title", std::move(title)},
            {"version", "1"},
            {"description",
             "COBOL programs whose requests and responses are records described by copybooks; "
             "the gateway converts JSON to and from those records."}}},
      {"paths", std::move(paths)},
      {"components", Json{{"schemas", std::move(schemas)},
                          {"securitySchemes", Json{{"bearer", Json{{"type", "http"},
                                                                   {"scheme", "bearer"},
                                                                   {"bearerFormat", "JWT"}}}}}}},
      {"security", Json::array({Json{{"bearer", Json::array()}}, Json::object()})},
  };
}

}  // namespace vnl::gateway

namespace vnl::gateway {

// The page is a static constexpr string, so the returned view stays valid for the whole program
// and no call allocates. Its script expects every path to have a post with requestBody and a 200
// response, as openapi_document produces.
std::string_view docs_page() {
  // One page without outside resources: it shows the document the gateway
  // serves at /-/openapi.json, service by service, with every field of the
  // request and the response and its limits.
  static constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Record services</title>
<style>
body { font: 15px/1.45 system-ui, sans-serif; margin: 0; color: #1d232b; background: #f4f6f8; }
header { background: #1f3a5f; color: #fff; padding: 14px 24px; display: flex; gap: 16px;
         align-items: center; flex-wrap: wrap; }
header h1 { font-size: 20px; margin: 0; flex: 1; }
header input { width: 280px; padding: 5px 8px; border-radius: 4px; border: 0; }
header button { padding: 5px 12px; border-radius: 4px; border: 0; cursor: pointer; }
main { padding: 16px 24px; max-width: 1100px; }
.service { background: #fff; border-radius: 6px; margin: 0 0 18px; padding: 12px 18px;
           box-shadow: 0 1px 3px rgba(0,0,0,.12); }
.service h2 { font: 600 17px ui-monospace, monospace; margin: 4px 0; }
.method { display: inline-block; font: 600 12px ui-monospace, monospace; color: #fff;
          border-radius: 3px; padding: 2px 7px; margin-right: 6px; }
.post { background: #2f7d4f; } .get { background: #2b62a8; }
.summary { color: #56606b; margin: 2px 0 8px; }
table { border-collapse: collapse; width: 100%; margin: 4px 0 12px; font-size: 14px; }
th, td { text-align: left; padding: 3px 8px; border-bottom: 1px solid #e3e7eb; vertical-align: top; }
th { background: #eef1f4; font-weight: 600; }
td.name { font-family: ui-monospace, monospace; white-space: nowrap; }
.status { color: #56606b; font-size: 14px; }
.error { color: #a12a2a; }
h3 { font-size: 15px; margin: 10px 0 2px; }
</style>
</head>
<body>
<header>
  <h1 id="title">Record services</h1>
  <input id="token" type="password" placeholder="Bearer token (optional)" autocomplete="off">
  <button id="load">Load</button>
</header>
<main>
  <p class="status" id="status">Loading /-/openapi.json ...</p>
  <div id="services"></div>
</main>
<script>
"use strict";
const element = (tag, attrs, ...children) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
};
let doc = null;
const resolve = (schema) => {
  while (schema && schema.$ref) {
    schema = schema.$ref.replace(/^#\//, "").split("/")
      .reduce((o, k) => (o ? o[k.replace(/~1/g, "/").replace(/~0/g, "~")] : undefined), doc);
  }
  return schema || {};
};
// A member's schema may be one of several (anyOf: a number or a numeric
// text, or null for "not given").
const variants = (s) => (s.anyOf || s.oneOf || [s]).map(resolve);
const types = (v) => (Array.isArray(v.type) ? v.type : [v.type]).filter((t) => t);
const typeOf = (s) => {
  const out = [];
  for (const v of variants(s)) {
    for (const t of types(v)) {
      const shown = t === "string" && v.pattern ? "numeric text" : t;
      if (!out.includes(shown)) out.push(shown);
    }
  }
  return out.join(" | ");
};
const limits = (s) => {
  const out = [];
  for (const v of variants(s)) {
    for (const k of ["maxLength", "minimum", "maximum", "multipleOf", "minItems", "maxItems"]) {
      if (v[k] !== undefined && !out.includes(k + " " + v[k])) out.push(k + " " + v[k]);
    }
    if (v.enum) out.push("one of " + v.enum.map((e) => JSON.stringify(e)).join(", "));
    if (v.default !== undefined) out.push("default " + JSON.stringify(v.default));
    if (v.description) out.push(v.description);
  }
  return out.join("; ");
};
// The variant that holds members or elements, if any.
const structure = (s) =>
  variants(s).find((v) => v.properties || v.items || types(v).includes("array")) || resolve(s);
const rows = (schema, prefix, body) => {
  schema = structure(schema);
  for (const [name, sub] of Object.entries(schema.properties || {})) {
    const path = prefix + name;
    const main = structure(sub);
    if (types(main).includes("array")) {
      const items = structure(main.items || {});
      const type = "array of " + (typeOf(items) || "object") +
        (types(main).includes("null") ? " | null" : "");
      body.append(element("tr", {}, element("td", {class: "name"}, path),
                          element("td", {}, type), element("td", {}, limits(main))));
      if (items.properties) rows(items, path + "[]/", body);
      continue;
    }
    body.append(element("tr", {}, element("td", {class: "name"}, path),
                        element("td", {}, typeOf(sub)), element("td", {}, limits(sub))));
    if (main.properties) rows(main, path + "/", body);
  }
};
const table = (schema) => {
  const body = element("tbody");
  rows(schema, "", body);
  if (!body.childElementCount) {
    body.append(element("tr", {}, element("td", {colspan: "3"}, "(no members)")));
  }
  return element("table", {}, element("thead", {}, element("tr", {},
    element("th", {}, "member"), element("th", {}, "type"), element("th", {}, "limits"))), body);
};
const show = () => {
  const list = document.getElementById("services");
  list.replaceChildren();
  document.getElementById("title").textContent = doc.info.title;
  const paths = Object.entries(doc.paths || {});
  document.getElementById("status").textContent = paths.length + " record service" +
    (paths.length === 1 ? "" : "s") + " (OpenAPI " + doc.openapi + ")";
  for (const [path, item] of paths) {
    const post = item.post || {};
    const request = post.requestBody.content["application/json"].schema;
    const response = post.responses["200"].content["application/json"].schema;
    list.append(element("section", {class: "service"},
      element("h2", {}, element("span", {class: "method post"}, "POST"),
              element("span", {class: "method get"}, "GET"), path),
      element("p", {class: "summary"}, post.summary || ""),
      element("h3", {}, "Request"), table(request),
      element("h3", {}, "Response (200)"), table(response),
      element("p", {class: "summary"},
              "400: every fault with its JSON Pointer, COBOL field, offset and code; " +
              "401: no session; 500: a failure, with an error id.")));
  }
};
const load = async () => {
  const status = document.getElementById("status");
  const token = document.getElementById("token").value.trim();
  status.className = "status";
  status.textContent = "Loading /-/openapi.json ...";
  try {
    const reply = await fetch("/-/openapi.json",
      {headers: token ? {"Authorization": "Bearer " + token} : {}});
    const body = await reply.json();
    if (!reply.ok) {
      status.className = "status error";
      status.textContent = reply.status + ": " + (body.detail || body.title) +
        (reply.status === 401 ? " (enter a bearer token above)" : "");
      document.getElementById("services").replaceChildren();
      return;
    }
    doc = body;
    show();
  } catch (e) {
    status.className = "status error";
    status.textContent = "Cannot load /-/openapi.json: " + e;
  }
};
document.getElementById("load").addEventListener("click", load);
load();
</script>
</body>
</html>
)html";
  return kPage;
}

}  // namespace vnl::gateway
