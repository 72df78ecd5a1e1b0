// Routing: from a request target to an environment and a service, and from
// there to the service's descriptor. A call is `/<environment>/<service
// path>`; everything below `/-/` is the gateway's own. Segments are
// percent-decoded one by one and refused when they could leave the
// environment's root, so a descriptor is only ever read below it. The
// descriptor cache keeps a loaded descriptor while its file is unchanged.
// Parsing is pure; a DescriptorCache may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "common/json_writer.h"

namespace vnl {
class VarnelConfig;
}

namespace vnl::gateway {

struct Environment;

// The path and query of an origin-form request target ("/a/b?x=1"); nothing
// for any other form.
struct Target {
  std::string_view path;
  std::string_view query;  // without the "?"
};
std::optional<Target> split_target(std::string_view target);

// Where a path leads.
struct OwnPath {
  std::string rest;  // below "/-/", as received: "health", "jobs/12"
};
struct ServicePath {
  std::string environment;  // decoded
  std::string service;      // the decoded segments joined with "/"
};
struct NoRoute {
  bool malformed = false;  // a bad percent-escape (400); otherwise no such place (404)
  std::string detail;
};
using Route = std::variant<OwnPath, ServicePath, NoRoute>;

// Decodes the path of a request target. A segment that is empty, ".", "..",
// or that holds "/", "\", NUL or bytes that are not UTF-8 once decoded leads
// nowhere, as does a path without a service below its environment.
Route route_path(std::string_view path);

// A loaded descriptor with what every call of the service needs, made once
// per descriptor file version.
struct Service {
  Json descriptor;              // the ServiceDescriptor as the loader returned it
  std::string descriptor_json;  // its compact JSON, the SVC of every call
  std::string kind;             // lang: the worker kind that serves it
  std::string program;
  std::string content_type;
  bool pooled = true;           // wait is true-like; otherwise a batch job
  double time_limit = 0;        // worker-timeout in seconds; 0: none
  std::int64_t maxvalue = 100;  // batch-maxvalue as an integer
  std::vector<std::string> audience;
  // The methods the service takes (the descriptor's "methods", HEAD with
  // GET), or by default kStandardMethods; never TRACE or CONNECT.
  std::vector<std::string> methods;
};

// What a service without "methods" takes.
inline const std::vector<std::string> kStandardMethods = {"GET",    "HEAD",  "POST",   "PUT",
                                                          "DELETE", "PATCH", "OPTIONS"};

// The Allow value of a service: its methods, ", " between them.
std::string allow_value(const Service& service);

// Loaded descriptors by file path, each kept while the file's identity,
// size and times are unchanged. Bound to one configuration: a reload makes a
// new cache.
class DescriptorCache {
 public:
  explicit DescriptorCache(std::shared_ptr<const VarnelConfig> config);

  // The descriptor of `service` (a ServicePath's service) in `environment`:
  // nothing when no descriptor file is there; the loader's failure (kind and
  // message) when the file is not a valid descriptor, or a
  // "InvalidServiceDescriptor" when a member the gateway reads has a value it
  // cannot use. Costs one stat of the file when the cached load is current.
  std::shared_ptr<const Service> find(const Environment& environment, std::string_view service);

 private:
  struct FileStamp {
    unsigned long long device = 0, inode = 0, size = 0;
    long long mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const Service> service;
  };

  std::shared_ptr<const VarnelConfig> config_;
  std::mutex mutex_;  // guards entries_
  std::unordered_map<std::string, Entry> entries_;
};

// Builds the Service of a loaded descriptor and of the "methods" member of
// its file (null when it has none); fails with "InvalidServiceDescriptor"
// naming the member the gateway cannot use.
std::shared_ptr<const Service> service_of(Json descriptor, const Json& methods = Json());

}  // namespace vnl::gateway
