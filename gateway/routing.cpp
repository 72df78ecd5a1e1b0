#include "routing.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/path_rules.h"
#include "common/utf8.h"
#include "environments.h"
#include "libconfig.h"
#include "libservice.h"

namespace vnl::gateway {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-decoded segment; nothing for a "%" without two hex digits.
std::optional<std::string> percent_decoded(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = hex_value(segment[i + 1]);
    const int low = hex_value(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// A query's name or value decoded: "+" a space, escapes decoded; nothing
// when the result would not be UTF-8.
std::optional<std::string> query_part_decoded(std::string_view part) {
  std::string spaced(part);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  std::optional<std::string> decoded = percent_decoded(spaced);
  if (!decoded || find_invalid_utf8(*decoded) != std::string_view::npos) return std::nullopt;
  return decoded;
}

// Why a decoded segment may not name a file below a root, or nothing when it
// may.
std::optional<std::string_view> segment_fault(std::string_view segment) {
  if (segment.empty()) return "an empty segment";
  if (segment == "." || segment == "..") return "a relative segment";
  if (segment.find('/') != std::string_view::npos) return "an encoded '/'";
  if (segment.find('\\') != std::string_view::npos) return "a '\\'";
  if (segment.find('\0') != std::string_view::npos) return "a NUL byte";
  if (find_invalid_utf8(segment) != std::string_view::npos) return "bytes that are not UTF-8";
  return std::nullopt;
}

[[noreturn]] void invalid(const Json& descriptor, const std::string& what) {
  throw InvalidServiceDescriptor("Invalid " + what + " in '" +
                                 descriptor.value("_service_json", std::string()) + "'");
}

}  // namespace

std::optional<Target> split_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return Target{target, {}};
  return Target{target.substr(0, question), target.substr(question + 1)};
}

Json query_parameters(std::string_view query) {
  Json parameters = Json::object();
  std::size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, end - at);
    at = end + 1;
    if (pair.empty()) continue;
    const std::size_t equals = std::min(pair.find('='), pair.size());
    std::optional<std::string> name = query_part_decoded(pair.substr(0, equals));
    std::optional<std::string> value =
        query_part_decoded(equals < pair.size() ? pair.substr(equals + 1) : std::string_view());
    if (!name || !value) {
      name = std::string(pair.substr(0, equals));
      value = std::string(equals < pair.size() ? pair.substr(equals + 1) : std::string_view());
    }
    const auto found = parameters.find(*name);
    if (found == parameters.end()) {
      parameters[*name] = std::move(*value);
    } else {
      if (!found->is_array()) *found = Json::array({std::move(*found)});
      found->push_back(std::move(*value));
    }
  }
  return parameters;
}

Route route_path(std::string_view path) {
  if (path == "/-" || path.starts_with("/-/")) {
    return OwnPath{std::string(path.substr(std::min<std::size_t>(path.size(), 3)))};
  }
  std::vector<std::string> segments;
  std::size_t start = 1;  // past the leading "/"
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view raw = path.substr(start, end - start);
    std::optional<std::string> segment = percent_decoded(raw);
    if (!segment) return NoRoute{true, "the path holds a malformed percent-escape"};
    if (const auto fault = segment_fault(*segment)) {
      return NoRoute{false, "the path holds " + std::string(*fault)};
    }
    segments.push_back(std::move(*segment));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (segments.size() < 2) return NoRoute{false, "the path names no service"};
  ServicePath result{std::move(segments.front()), {}};
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (i > 1) result.service += '/';
    result.service += segments[i];
  }
  return result;
}

std::shared_ptr<const Service> service_of(Json descriptor) {
  auto service = std::make_shared<Service>();
  const Json& lang = descriptor.at("lang");
  if (!lang.is_string()) invalid(descriptor, "lang");
  service->kind = lang.get<std::string>();
  service->program = descriptor.at("program").get<std::string>();

  const Json& content_type = descriptor.at("content-type");
  if (!content_type.is_string()) invalid(descriptor, "content-type: must be a text");
  service->content_type = content_type.get<std::string>();
  for (const char c : service->content_type) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) invalid(descriptor, "content-type: holds a control character");
  }

  const Json& time_limit = descriptor.at("worker-timeout");
  if (!time_limit.is_number() || time_limit.get<double>() < 0) {
    invalid(descriptor, "worker-timeout: must be a number of seconds, 0 or more");
  }
  service->time_limit = time_limit.get<double>();
  service->pooled = !is_false_like(descriptor.at("wait"));
  // The loader has checked it: an integer from 1 to 65535.
  if (const auto maxvalue = batch_maxvalue_integer(descriptor.at("batch-maxvalue"))) {
    service->maxvalue = std::stoll(*maxvalue);
  }
  for (const Json& name : descriptor.at("audience")) {
    service->audience.push_back(name.get<std::string>());
  }
  service->descriptor_json = json_compact(descriptor);
  service->descriptor = std::move(descriptor);
  return service;
}

DescriptorCache::DescriptorCache(std::shared_ptr<const VarnelConfig> config)
    : config_(std::move(config)) {}

std::shared_ptr<const Service> DescriptorCache::find(const Environment& environment,
                                                     std::string_view service) {
  const std::string relative = std::string(service) + ".json";
  std::string file = path::join(environment.root, relative);

  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    const std::lock_guard lock(mutex_);
    entries_.erase(file);
    return nullptr;
  }
  // Taken before the file is read: a change after this moment shows at the
  // next call.
  const FileStamp stamp{static_cast<unsigned long long>(info.st_dev),
                        static_cast<unsigned long long>(info.st_ino),
                        static_cast<unsigned long long>(info.st_size),
                        info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
                        info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec};
  {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(file);
    if (found != entries_.end() && found->second.stamp == stamp) return found->second.service;
  }

  std::shared_ptr<const Service> loaded;
  try {
    loaded = service_of(get_service_from_file(*config_, environment.root, relative));
  } catch (const Error& e) {
    if (is_coded(e, "JSON_NOT_FOUND")) return nullptr;
    throw;
  }
  const std::lock_guard lock(mutex_);
  entries_[std::move(file)] = Entry{stamp, loaded};
  return loaded;
}

}  // namespace vnl::gateway
