// The shared JSON configuration file: its loader `json_config_from_file`
// with the key table `MANDATORY_PARAMETERS` and the default batch limits, and
// the configuration object `VarnelConfig` through which the rest of the
// system reads it. The worker builds one object on the main thread before
// any other thread starts; afterwards threads only read it, without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"

namespace vnl {

// The interface version handed to every COBOL program.
inline constexpr std::int64_t VERSION = 20211000;

// Kinds of values as the loader tells them apart.
enum class ValueKind : unsigned {
  text = 1,
  integer = 2,
  number = 4,
  boolean = 8,
  object = 16,
  array = 32,
};

struct ConfigKey {
  std::string_view name;
  unsigned kinds;  // a set of ValueKind bits
  bool mandatory;
  std::string_view default_json;  // JSON text of the default; "" for mandatory keys
};

// The key table, in the order in which the loader checks the keys.
extern const std::array<ConfigKey, 42> MANDATORY_PARAMETERS;

struct BatchLimitDefault {
  std::string_view category;
  std::array<std::pair<std::string_view, std::int64_t>, 3> limits;  // user, tenant, server
};

extern const std::array<BatchLimitDefault, 2> DEFAULT_BATCH_LIMITS;

// Loads, validates and completes the configuration file: every key of the
// table present (absent optional keys get their defaults), derived values
// filled in, key files read into the key maps, batch limits merged with
// their defaults. Members the table does not name pass unchanged; a member
// given twice keeps its later value. Fails with the first fault and returns
// nothing then: "AssertionError" for the validation messages;
// "OSError" for a file that cannot be read or a path_temp that cannot be
// created; "UnicodeDecodeError" and "JSONDecodeError" (path and position)
// for text that is not UTF-8 or not JSON; "TypeError" for a value of the
// wrong kind where no validation message applies (top level, worker entry,
// a null where a number or object is needed). No message quotes key data.
// May create the directory named by path_temp, with its parents, before a
// later fault.
Json json_config_from_file(const std::string& config_file);

// Every fault of the configuration file at once, for an operator's check
// (the gateway, the tools), where the loader stops at the first: each key
// of the table missing or of the wrong kind, each member of each worker
// entry missing or of the wrong kind, then, once those are sound, every
// further step's fault (key files, path_temp, devel_session,
// shared_storage, negative values, batch limits). A file that cannot be
// read or parsed is one fault. Each fault is a traceback text ("Kind:
// message") or a validation message. Empty when the loader accepts the
// file. May create path_temp, as the loader does.
std::vector<std::string> configuration_faults(const std::string& config_file);

// The configuration object. Every key of the table is reachable by name
// (operator[]) as the very value stored in config_json(), so a change made
// inside a map is seen through both. The typed accessors are copies of the
// keys that the worker uses on its hot paths, taken by reload(); a value
// replaced through operator[] does not reach them.
class VarnelConfig {
 public:
  // Receives the messages of log(); empty unless its owner sets it.
  using Logger = std::function<void(const std::vector<std::string>&)>;

  // Finds the file (the given path; else config_file_argument() of the
  // process's command line; else <install_path>/etc/config.json), checks it
  // is a regular file ("Missing config file '<path>'") and loads it. Any
  // failure of the load passes out; there is then no object.
  explicit VarnelConfig(std::optional<std::string> config_file = std::nullopt);

  // The argument after the first "-c" or "--config" among `arguments` (the
  // program name first, not searched), whatever it holds; nothing when
  // neither is given. Fails with "Missing config file name" when one of them
  // is the last argument.
  static std::optional<std::string> config_file_argument(const std::vector<std::string>& arguments);

  // Loads the file again and replaces every value below but conf_mtime. When
  // the load fails, every former value stays. When only the c-tree file
  // fails (a non-empty _ctree_conf naming no file, or not a text), the new
  // configuration is in place and _ctree_mtime keeps its former value.
  void reload();
  // The file's JSON as stored: not validated, no defaults.
  Json source_config() const;
  // Replaces the file with the indented JSON of the object `config`, its
  // top-level nulls left out, with the platform's line ends and none after
  // the last brace. The text is made in full before the file is touched, and
  // the file is replaced whole or not at all. Neither reloads nor changes
  // conf_mtime.
  void write_config(const Json& config) const;
  // Passes the messages to `logger` when one is set.
  void log(const std::vector<std::string>& messages) const;

  Logger logger;
  // Empty after construction; the worker neither sets nor calls it.
  std::function<void()> graceful_callback;

  // The parent of the directory that holds the running executable.
  const std::string& install_path() const noexcept { return install_path_; }
  const std::string& config_file() const noexcept { return config_file_; }
  // Modification time of the file at construction, seconds since the epoch.
  double conf_mtime() const noexcept { return conf_mtime_; }
  std::int64_t version() const noexcept { return VERSION; }
  const Json& config_json() const noexcept { return config_json_; }
  Json& config_json() noexcept { return config_json_; }

  // The value of a key (any member of the loaded configuration); fails with
  // "KeyError" for a name that is not a member.
  const Json& operator[](std::string_view key) const;
  Json& operator[](std::string_view key);

  bool vnl_debug() const noexcept { return vnl_debug_; }
  const std::string& path_temp() const noexcept { return path_temp_; }
  const std::string& node_uuid() const noexcept { return node_uuid_; }
  std::int64_t max_session_size() const noexcept { return max_session_size_; }
  std::int64_t max_request_size() const noexcept { return max_request_size_; }
  std::int64_t max_response_size() const noexcept { return max_response_size_; }
  Json& vnl_workers() { return (*this)["vnl_workers"]; }
  const Json& vnl_workers() const { return (*this)["vnl_workers"]; }
  const Json& worker_timeout() const { return (*this)["worker_timeout"]; }
  const Json& batch_timeout() const { return (*this)["batch_timeout"]; }

  // 4 when vnl_debug is on, otherwise null; indented() says which.
  const Json& json_indent() const noexcept { return json_indent_; }
  bool indented() const noexcept { return vnl_debug_; }

  // "CTREE_CONF" of the environ map of the worker entry "cobol", or null;
  // the modification time of the file it names, 0 when it is null or empty.
  const Json& _ctree_conf() const noexcept { return ctree_conf_; }
  double _ctree_mtime() const noexcept { return ctree_mtime_; }

 private:
  std::string install_path_;
  std::string config_file_;
  double conf_mtime_ = 0;
  Json config_json_;
  bool vnl_debug_ = false;
  std::string path_temp_;
  std::string node_uuid_;
  std::int64_t max_session_size_ = 0;
  std::int64_t max_request_size_ = 0;
  std::int64_t max_response_size_ = 0;
  Json json_indent_;
  Json ctree_conf_;
  double ctree_mtime_ = 0;
};

}  // namespace vnl
