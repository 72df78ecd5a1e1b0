/*
 * Turns a descriptor's `record` object into the two LayoutOptions plus the copybook paths, then
 * reads both copybooks and compiles their layouts. record_options_from_json checks in a fixed
 * order: unknown keys first, then each known option in RECORD_OPTIONS order, then the two required
 * paths. load_record_service calls it, resolves the paths against the descriptor's folder and
 * compiles the request before the response, so a fault in the request copybook is reported first.
 */
#include "record/record_options.h"

#include <algorithm>

#include "common/error.h"

namespace vnl::record {
namespace {

// Every option fault reads "record: '<option>' <what>", for example "record: 'lenient' must be
// true or false".
[[noreturn]] void bad(std::string_view option, const std::string& what) {
  throw configuration_error("record: '" + std::string(option) + "' " + what);
}

// An empty JSON string is a fault too, so a text option that passes here is never empty.
std::string text_option(const Json& value, std::string_view option) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty())
    bad(option, "must be a non-empty text");
  return value.get<std::string>();
}

bool bool_option(const Json& value, std::string_view option) {
  if (!value.is_boolean()) bad(option, "must be true or false");
  return value.get<bool>();
}

// A text or an array of texts.
std::vector<std::string> names_option(const Json& value, std::string_view option) {
  std::vector<std::string> names;
  // A lone text becomes a one-item list; an empty array gives an empty list without a fault.
  if (value.is_string()) {
    names.push_back(text_option(value, option));
    return names;
  }
  if (!value.is_array()) bad(option, "must be a text or an array of texts");
  for (const Json& v : value) {
    if (!v.is_string() || v.get_ref<const std::string&>().empty())
      bad(option, "must be a text or an array of texts");
    names.push_back(v.get<std::string>());
  }
  return names;
}

}  // namespace

RecordOptions record_options_from_json(const Json& member, std::string_view encoding) {
  if (!member.is_object()) throw configuration_error("record: must be an object");
  // Keys are checked before any value is read, so a misspelt option is reported even when a known
  // option also has a bad value.
  for (const auto& [key, value] : member.items()) {
    (void)value;
    const bool known = std::any_of(RECORD_OPTIONS.begin(), RECORD_OPTIONS.end(),
                                   [&](const RecordOptionInfo& o) { return o.name == key; });
    if (!known) throw configuration_error("record: unknown option '" + key + "'");
  }
  RecordOptions options;
  LayoutOptions& req = options.request_layout;
  LayoutOptions& res = options.response_layout;
  // An empty descriptor encoding falls back to UTF-8, the same default LayoutOptions has.
  req.encoding = res.encoding = encoding.empty() ? "utf-8" : std::string(encoding);
  // Options are read in table order, not the descriptor's, which decides which fault is reported
  // when several are wrong. prefix and cobol_names go to both layouts; lenient and closed go only
  // to the request; status and conditions go only to the response.
  for (const RecordOptionInfo& info : RECORD_OPTIONS) {
    const std::string_view name = info.name;
    if (!member.contains(name)) continue;
    const Json& value = member.at(std::string(name));
    if (name == "request") options.request = text_option(value, name);
    else if (name == "response") options.response = text_option(value, name);
    else if (name == "request_item") req.item = text_option(value, name);
    else if (name == "response_item") res.item = text_option(value, name);
    else if (name == "request_redefines") req.redefines = names_option(value, name);
    else if (name == "response_redefines") res.redefines = names_option(value, name);
    else if (name == "prefix") req.prefixes = res.prefixes = names_option(value, name);
    else if (name == "cobol_names") req.cobol_names = res.cobol_names = bool_option(value, name);
    else if (name == "lenient") req.lenient = bool_option(value, name);
    else if (name == "status") res.status = text_option(value, name);
    else if (name == "closed") req.closed = names_option(value, name);
    else if (name == "conditions") res.conditions = bool_option(value, name);
  }
  // text_option refuses empty texts, so an empty path here means the member was absent.
  if (options.request.empty()) bad("request", "is required: the request copybook");
  if (options.response.empty()) bad("response", "is required: the response copybook");
  return options;
}

RecordService load_record_service(const Json& member, const std::filesystem::path& descriptor_dir,
                                  std::string_view encoding) {
  RecordService service;
  service.options = record_options_from_json(member, encoding);
  // With std::filesystem, an absolute copybook path replaces descriptor_dir instead of being
  // joined to it.
  service.request_file = descriptor_dir / service.options.request;
  service.response_file = descriptor_dir / service.options.response;
  // Each layout is held through a shared_ptr to const, so copies of the service share one compiled
  // layout.
  service.request = std::make_shared<const RecordLayout>(compile_layout(
      read_copybook_file(service.request_file), Direction::kRequest, service.options.request_layout));
  service.response = std::make_shared<const RecordLayout>(
      compile_layout(read_copybook_file(service.response_file), Direction::kResponse,
                     service.options.response_layout));
  return service;
}

}  // namespace vnl::record
