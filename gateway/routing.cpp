#include "routing.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/path_rules.h"
#include "common/platform.h"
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

// Closes the descriptor it holds.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The real path of `path`, or nothing when it cannot be resolved.
std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The file that `relative` names below `root` by its real path: resolved
// with every link followed, it must still lie below the real root.
int open_by_real_path(const std::string& root, const std::string& relative) {
  const std::optional<std::string> real_root = real_path(root);
  const std::optional<std::string> real_file = real_path(path::join(root, relative));
  if (!real_root || !real_file) return -1;  // errno tells why
  if (!real_file->starts_with(*real_root == "/" ? *real_root : *real_root + "/")) {
    errno = EXDEV;
    return -1;
  }
  return ::open(real_file->c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
}

// A descriptor (O_PATH) of the file that `relative` names below `root`,
// resolved without ever leaving the root: links inside the tree are
// followed, a link that leads out of it fails with EXDEV. The root itself
// may be a link. -1 with errno set on failure.
int open_beneath(const std::string& root, const std::string& relative) {
  long fd = -1;
  int error = 0;
  {
    const OpenFile root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) return -1;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    fd = ::syscall(SYS_openat2, root_fd.get(), relative.c_str(), &how, sizeof how);
    error = errno;
  }
  if (fd >= 0) return static_cast<int>(fd);
  // Without openat2, and for absolute links (which RESOLVE_BENEATH refuses
  // even when they lead inside the tree), the real path decides.
  if (error == ENOSYS || error == EXDEV) return open_by_real_path(root, relative);
  errno = error;
  return -1;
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

std::string allow_value(const Service& service) {
  std::string allow;
  for (const std::string& method : service.methods) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

std::shared_ptr<const Service> service_of(Json descriptor, const Json& methods,
                                          std::shared_ptr<const RecordBinding> record) {
  auto service = std::make_shared<Service>();
  service->record = std::move(record);
  if (methods.is_null()) {
    service->methods = kStandardMethods;
  } else {
    if (!methods.is_array() || methods.empty()) {
      invalid(descriptor, "methods: must be a non-empty array of methods");
    }
    for (const Json& method : methods) {
      const std::string name = method.is_string() ? method.get<std::string>() : "";
      if (std::find(kStandardMethods.begin(), kStandardMethods.end(), name) ==
          kStandardMethods.end()) {
        invalid(descriptor, "methods: " + json_compact(method) + " is not one of " +
                                "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS");
      }
      if (std::find(service->methods.begin(), service->methods.end(), name) ==
          service->methods.end()) {
        service->methods.push_back(name);
      }
    }
    const auto has = [&](std::string_view name) {
      return std::find(service->methods.begin(), service->methods.end(), name) !=
             service->methods.end();
    };
    if (has("GET") && !has("HEAD")) service->methods.push_back("HEAD");
  }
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

  // A descriptor loaded before is served again while its path leads to that
  // very file, unchanged (device, inode, size and times), which was found
  // beneath the root when it was read; nothing is read now. A path that
  // leads anywhere else, inside the root or out of it, misses and is looked
  // up beneath the root and loaded as a new one is.
  {
    struct stat named {};
    if (::stat(file.c_str(), &named) == 0 && S_ISREG(named.st_mode)) {
      const FileStamp stamp = stamp_of(named);
      const std::lock_guard lock(mutex_);
      const auto found = entries_.find(file);
      if (found != entries_.end() && found->second.stamp == stamp) {
        const auto& record = found->second.service->record;
        if (!record || record->current()) return found->second.service;
      }
    }
  }

  // The descriptor is only ever read where the root's tree leads: the file
  // that the path names must be the one found beneath the root.
  const OpenFile beneath(open_beneath(environment.root, relative));
  const int error = beneath.get() < 0 ? errno : 0;
  struct stat info {};
  if (error == EXDEV) {
    throw InvalidServiceDescriptor("The service file '" + file +
                                   "' leads outside the environment's root '" + environment.root +
                                   "'");
  }
  if (beneath.get() < 0 || ::fstat(beneath.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    const std::lock_guard lock(mutex_);
    entries_.erase(file);
    return nullptr;
  }
  // Taken before the file is read: a change after this moment shows at the
  // next call.
  const FileStamp stamp = stamp_of(info);

  // The loader reads by path: the path must still lead to the file found
  // beneath the root.
  struct stat named {};
  if (::stat(file.c_str(), &named) != 0 || named.st_dev != info.st_dev ||
      named.st_ino != info.st_ino) {
    throw InvalidServiceDescriptor("The service file '" + file + "' changed while it was opened");
  }
  std::shared_ptr<const Service> loaded;
  try {
    Json descriptor = get_service_from_file(*config_, environment.root, relative);
    // The loader keeps only the members a worker reads; "methods" is the
    // gateway's, read from the file that the loader has just checked.
    const Json file_members = json_parse(platform::read_file(file, SERVICE_FILE_READ_LIMIT));
    const auto methods = file_members.find("methods");
    // So is "record": the copybooks of a record service.
    const auto record = file_members.find("record");
    std::shared_ptr<const RecordBinding> binding =
        record != file_members.end() ? load_record_binding(file, *record, descriptor, *config_)
                                     : nullptr;
    loaded = service_of(std::move(descriptor), methods != file_members.end() ? *methods : Json(),
                        std::move(binding));
  } catch (const Error& e) {
    if (is_coded(e, "JSON_NOT_FOUND")) return nullptr;
    throw;
  }
  const std::lock_guard lock(mutex_);
  entries_[std::move(file)] = Entry{stamp, loaded};
  return loaded;
}

}  // namespace vnl::gateway
