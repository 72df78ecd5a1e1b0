/*
 * Reads a service descriptor file and turns it into the descriptor the worker uses.
 * get_service_from_file starts from defaults and lays the file's object over them. It then checks
 * lang against the configured workers, along with batch-maxvalue, the required keys and audience,
 * fills in worker-timeout and the program path, and keeps only the allowed keys. The helpers
 * convert batch-maxvalue and timeouts, test JSON falsehood and build call-code prefixes.
 */
#include "libservice.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/path_rules.h"
#include "common/platform.h"
#include "libconfig.h"

namespace vnl {

namespace {

// The kind of a JSON value as the loader's messages name it.
std::string kind_name(const Json& value) { return std::string(json_kind_name(value)); }

std::string in_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

std::string missing_key(std::string_view key, const std::string& file_path) {
  return "Missing key " + in_quotes(key) + " in " + in_quotes(file_path);
}

// At most SERVICE_FILE_READ_LIMIT bytes from the start of the file.
std::string read_head(const std::string& file_path) {
  try {
    return platform::read_file(file_path, SERVICE_FILE_READ_LIMIT);
  } catch (const platform::FileReadError& e) {
    // at_open tells a file that could not be opened from one that failed while being read; the
    // error number is passed on with the message.
    throw os_error(std::string(e.at_open() ? "Cannot open" : "Cannot read") + " the service file " +
                       in_quotes(file_path),
                   e.error_number());
  }
}

// The file's bytes as a JSON object; every failure names the file.
Json parse_object(const std::string& bytes, const std::string& file_path) {
  Json content;
  try {
    content = json_parse(bytes);
  } catch (const Error& e) {
    const char* fault =
        e.kind() == error_kind::kUnicodeDecode ? " is not UTF-8: " : " is not valid JSON: ";
    throw Error(e.kind(), "The service file " + in_quotes(file_path) + fault + e.what());
  } catch (const Json::exception& e) {
    // The JSON reader's own range failures (a number beyond a double).
    throw json_decode_error("The service file " + in_quotes(file_path) +
                            " is not valid JSON: " + e.what());
  }
  if (!content.is_object()) {
    throw InvalidServiceDescriptor("The service file " + in_quotes(file_path) +
                                   " does not hold a JSON object but " + kind_name(content));
  }
  return content;
}

// Decimal digits with an optional sign and ASCII white space around them, as
// the canonical decimal text of that integer ("-0" is "0", leading zeros go).
// No other notation is an integer.
std::optional<std::string> decimal_text_integer(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  // Trims white space on both sides: "  +007 " becomes "+007".
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Drops leading zeros but keeps one digit: "007" becomes "7", and "000" (find gives npos)
  // becomes "0", which then also loses a minus sign.
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size() - 1));
  if (text == "0") negative = false;
  std::string decimal(negative ? "-" : "");
  decimal += text;
  return decimal;
}

// Whether the canonical decimal text of an integer lies in 1..65535.
bool batch_maxvalue_in_range(const std::string& decimal) {
  // More than five digits is out of range without parsing, which also keeps stoi from overflowing;
  // "65536" passes that test and fails the bound.
  if (decimal.front() == '-' || decimal.size() > 5) return false;
  const int n = std::stoi(decimal);
  return n >= 1 && n <= 65535;
}

bool ends_with_acu(std::string_view text) {
  if (text.size() < 4) return false;
  // The last four characters are compared after folding ASCII capitals, so "PROG.ACU" and
  // "prog.acu" both match.
  std::string tail(text.substr(text.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return tail == ".acu";
}

bool is_allowed_key(std::string_view name) {
  return std::find(ALLOWED_SERVICE_KEYS.begin(), ALLOWED_SERVICE_KEYS.end(), name) !=
         ALLOWED_SERVICE_KEYS.end();
}

}  // namespace

// `batch-maxvalue` converted to an integer, as its decimal text: integers
// stay, true and false are 1 and 0, a fraction is cut toward zero, a text
// must hold a decimal integer. Nothing for any other value.
std::optional<std::string> batch_maxvalue_integer(const Json& value) {
  if (std::optional<std::string> integer = json_integer_text(value)) return integer;
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? "1" : "0";
    case Json::value_t::number_float: {
      // Truncates toward zero, so 2.9 gives "2" and -0.5 gives "0"; the zero test keeps to_chars
      // from writing "-0".
      const double cut = std::trunc(value.get<double>());
      if (!std::isfinite(cut)) return std::nullopt;
      if (cut == 0) return "0";
      // The exact integer value of the double, however large.
      char buf[400];
      // The integer part of a finite double has at most 309 digits, so 400 bytes hold it with its
      // sign.
      const auto result = std::to_chars(buf, buf + sizeof buf, cut, std::chars_format::fixed, 0);
      return std::string(buf, result.ptr);
    }
    case Json::value_t::string:
      return decimal_text_integer(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<double> worker_timeout_seconds(const Json& value) {
  if (const std::optional<double> seconds = json_number_as_double(value)) return seconds;
  // true counts as one second and false as zero.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

std::string call_code_prefix(std::string resource_prefix, std::string_view service_path) {
  // Joins with one space only when both parts are set: ("RES", "a/b") gives "RES a/b", ("", "a/b")
  // gives "a/b", and an empty path returns the prefix unchanged.
  if (!service_path.empty()) {
    if (!resource_prefix.empty()) resource_prefix += ' ';
    resource_prefix += service_path;
  }
  return resource_prefix;
}

// True for null, false, a numeric zero, an empty text, an empty array or an empty object; every
// other value, the text "0" included, is not false-like.
bool is_false_like(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0;
    case Json::value_t::string:
      // Json::empty() is false for every text, the empty one included.
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    case Json::value_t::binary:
      // A big integer is never zero.
      return !json_is_big_integer(value) && value.get_binary().empty();
  }
  return false;
}

ServiceDescriptor get_service_from_file(const VarnelConfig& config, std::string_view path_ambiente,
                                        std::string_view path_json) {
  // Defaults first; any member of the file, the underscored ones included, replaces them in the
  // merge below.
  ServiceDescriptor svc = Json::object();
  svc["_path_ambiente"] = std::string(path_ambiente);
  svc["_path_json"] = std::string(path_json);
  svc["content-type"] = "application/json";
  svc["response-size"] = config.max_response_size();
  svc["batch-maxvalue"] = 100;
  svc["audience"] = Json::array({"urn:briselws"});

  // Below a root the descriptor path is always relative, whatever "/" it
  // starts with; without a root it is used as given.
  std::string file_path;
  if (path_ambiente.empty()) {
    file_path = std::string(path_json);
  } else {
    std::string_view relative = path_json;
    // Strips every leading slash: with root "/srv", "//svc/a.json" becomes "svc/a.json" before the
    // join; a path made only of slashes becomes empty.
    relative.remove_prefix(std::min(relative.find_first_not_of('/'), relative.size()));
    file_path = path::join(path_ambiente, relative);
  }

  if (!platform::is_regular_file(file_path)) {
    if (config.vnl_debug()) {
      const std::string line = "Debug: JSON_NOT_FOUND " + in_quotes(file_path) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    throw coded_error("JSON_NOT_FOUND");
  }

  const std::string bytes = read_head(file_path);
  // A file of exactly SERVICE_FILE_READ_LIMIT bytes is refused as well, since the bounded read
  // cannot tell it from a longer one.
  if (bytes.size() >= SERVICE_FILE_READ_LIMIT) {
    throw InvalidServiceDescriptor("The service file " + in_quotes(file_path) + " is too big");
  }
  Json content = parse_object(bytes, file_path);
  for (auto& [name, value] : content.get_ref<Json::object_t&>()) svc[name] = std::move(value);

  // Set after the merge, so the file cannot replace it.
  svc["_service_json"] = file_path;

  const auto lang = svc.find("lang");
  if (lang == svc.end()) throw InvalidServiceDescriptor(missing_key("lang", file_path));
  // A list or an object gets its own message; any other non-text lang, such as 3, is shown in
  // compact JSON as an unsupported kind of service.
  if (lang->is_array() || lang->is_object()) {
    throw InvalidServiceDescriptor("Invalid lang in " + in_quotes(file_path) +
                                   ": must be a text, not " + kind_name(*lang));
  }
  const Json& workers = config.vnl_workers();
  // The lang text must name a member of vnl_workers; when vnl_workers is not an object, no lang is
  // supported.
  if (!lang->is_string() || !workers.is_object() ||
      !workers.contains(lang->get_ref<const std::string&>())) {
    const std::string shown = lang->is_string() ? lang->get<std::string>() : json_compact(*lang);
    throw InvalidServiceDescriptor("This varnelWS server does not support " + in_quotes(shown) +
                                   " services");
  }

  // The value comes from the file or is the default 100, which is in range.
  const Json& batch_maxvalue = svc.at("batch-maxvalue");
  const std::optional<std::string> batch_integer = batch_maxvalue_integer(batch_maxvalue);
  if (!batch_integer) {
    throw InvalidServiceDescriptor("Invalid value for batch-maxvalue in " + in_quotes(file_path) +
                                   ": " + json_compact(batch_maxvalue) + " is not an integer");
  }
  // The range message quotes the converted text: true becomes "1" and passes, and 70000.9 becomes
  // "70000" and fails.
  if (!batch_maxvalue_in_range(*batch_integer)) {
    throw InvalidServiceDescriptor("Invalid value for batch-maxvalue: " +
                                   in_quotes(*batch_integer));
  }

  // Checked after batch-maxvalue, so a descriptor that lacks program and has a bad batch-maxvalue
  // reports the batch-maxvalue fault.
  for (const char* key : {"program", "encoding", "lang", "wait"}) {
    if (!svc.contains(key)) throw InvalidServiceDescriptor(missing_key(key, file_path));
  }

  const Json& audience = svc.at("audience");
  if (!audience.is_array()) {
    throw InvalidServiceDescriptor("Invalid audience type " + in_quotes(kind_name(audience)));
  }
  for (const Json& name : audience) {
    if (!name.is_string()) {
      throw InvalidServiceDescriptor("Invalid audience key type " + in_quotes(kind_name(name)));
    }
  }

  // The underscore spelling is moved to the hyphen one and wins over it when both are given.
  if (const auto second_name = svc.find("worker_timeout"); second_name != svc.end()) {
    Json timeout = std::move(*second_name);
    svc.erase(second_name);
    svc["worker-timeout"] = std::move(timeout);
  }
  if (!svc.contains("worker-timeout")) {
    // A false-like wait takes the batch timeout and any other wait takes the worker timeout;
    // either value is copied from the configuration as it stands.
    svc["worker-timeout"] =
        is_false_like(svc.at("wait")) ? config.batch_timeout() : config.worker_timeout();
  }

  // Taken from the joined file path, so it includes the root.
  svc["_service_path"] = path::directory_part(file_path);

  Json& program = svc.at("program");
  if (!program.is_string()) {
    throw InvalidServiceDescriptor("Invalid program in " + in_quotes(file_path) +
                                   ": must be a text, not " + kind_name(program));
  }
  std::string& program_text = program.get_ref<std::string&>();
  // A program with a directory part is resolved against the root, normalized, and keeps any .acu
  // ending; a bare name loses a final .acu in any letter case, so "PAY.ACU" becomes "PAY".
  if (!path::directory_part(program_text).empty()) {
    // Joined with the root argument, not the member, which the file may replace.
    program_text = path::normalize(path::join(path_ambiente, program_text));
  } else if (ends_with_acu(program_text)) {
    program_text.resize(program_text.size() - 4);
  }

  // Only members named in ALLOWED_SERVICE_KEYS reach the result; every other member, whether a
  // default or from the file, is dropped.
  ServiceDescriptor result = Json::object();
  for (auto& [name, value] : svc.get_ref<Json::object_t&>()) {
    if (is_allowed_key(name)) result[name] = std::move(value);
  }
  return result;
}

}  // namespace vnl
