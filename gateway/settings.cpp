/*
 * Turns a loaded VarnelConfig into the gateway's Settings, checking ranges and shapes beyond the
 * kinds the loader already checked, and throwing configuration_error with the offending key's
 * name. settings_from_config reads the keys in a fixed order. path_temp and config_snapshot are
 * set before the worker kinds are read, because worker_kind_of copies them into every pool. Worker
 * options are read through the kWorkerOptions table, and keys of the gateway alone are read from
 * the raw config_json. pools and batch_kind then answer from the worker kinds built this way.
 */
#include "settings.h"

#include <filesystem>
#include <limits>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/path_rules.h"
#include "libconfig.h"
#include "own_files.h"

namespace vnl::gateway {

namespace {

[[noreturn]] void fail(const std::string& message) { throw configuration_error(message); }

std::string in_quotes(std::string_view text) {
  std::string out(1, '\'');
  out += text;
  out += '\'';
  return out;
}

// The loader has already checked the kinds of the top-level keys; an integer
// or number there may also be true or false, which count as 1 and 0.
double number_of(const Json& value) {
  // true counts as 1 and false as 0, so a boolean at a numeric key never reaches get<double>.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return value.get<double>();
}

std::int64_t integer_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return value.get<std::int64_t>();
}

std::int64_t integer_at_least(const VarnelConfig& config, const char* key, std::int64_t minimum) {
  const std::int64_t value = integer_of(config[key]);
  // With minimum 1 and value 0 the message reads "Invalid value for server_threads: 0 (must be 1
  // or more)".
  if (value < minimum) {
    fail("Invalid value for " + std::string(key) + ": " + std::to_string(value) + " (must be " +
         std::to_string(minimum) + " or more)");
  }
  return value;
}

// The optional members of a worker entry: a count (an integer of at least
// `minimum`) or a time in seconds (a number above 0). Null is the same as
// absent.
struct WorkerOption {
  std::string_view name;
  bool integer;
  std::int64_t minimum;  // for integers
  // Writes the value that read_worker_option already checked into its own member of the pool.
  void (*store)(PoolSettings& pool, const Json& value);
};

// queue_size alone takes 0. The two times ignore minimum and must be above 0.
constexpr WorkerOption kWorkerOptions[] = {
    {"max_calls", true, 1,
     [](PoolSettings& p, const Json& v) { p.max_calls = v.get<std::uint64_t>(); }},
    {"max_rss_mb", true, 1,
     [](PoolSettings& p, const Json& v) { p.max_rss_mb = v.get<std::uint64_t>(); }},
    {"queue_size", true, 0, [](PoolSettings& p, const Json& v) { p.queue_size = v.get<int>(); }},
    {"ping_interval", false, 0,
     [](PoolSettings& p, const Json& v) { p.ping_interval = v.get<double>(); }},
    {"start_timeout", false, 0,
     [](PoolSettings& p, const Json& v) { p.start_timeout = v.get<double>(); }},
};

void read_worker_option(const WorkerOption& option, const Json& value, const std::string& where,
                        PoolSettings& pool) {
  if (value.is_null()) return;
  if (option.integer) {
    // Integers must lie from minimum up to INT_MAX, so queue_size fits the int it is stored as.
    // For example max_calls 0 or 2.5 is refused, and queue_size 0 is accepted.
    const bool fits = value.is_number_integer() && value.get<std::int64_t>() >= option.minimum &&
                      value.get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) {
      fail("Invalid value for " + where + ": must be an integer of " +
           std::to_string(option.minimum) + " or more, not " + json_compact(value));
    }
  } else if (!value.is_number() || !(value.get<double>() > 0)) {
    fail("Invalid value for " + where + ": must be a number of seconds above 0, not " +
         json_compact(value));
  }
  option.store(pool, value);
}

// An argument vector: texts only; for a command that must run, at least the
// program, which is not empty.
std::vector<std::string> command_of(const Json& value, const std::string& where, bool required) {
  std::vector<std::string> command;
  for (const Json& argument : value) {
    if (!argument.is_string()) {
      fail("Invalid value in " + where + ": every argument must be a text, not " +
           json_compact(argument));
    }
    command.push_back(argument.get<std::string>());
  }
  // The program is required only for an enabled kind; a disabled kind may have an empty
  // pooled_cmd.
  if (required && (command.empty() || command.front().empty())) {
    fail("Invalid value for " + where + ": the program to start is missing");
  }
  return command;
}

WorkerKindSettings worker_kind_of(const std::string& kind, const Json& entry,
                                  const Settings& settings, double slow_call) {
  const std::string prefix = "vnl_workers." + kind + ".";
  WorkerKindSettings result;
  result.enabled = entry.at("enabled").get<bool>();
  PoolSettings& pool = result.pool;
  pool.kind = kind;
  pool.config_file = settings.config_snapshot;
  pool.path_temp = pool_endpoints_directory(settings.path_temp);
  pool.slow_call = slow_call;

  const std::int64_t pool_size = integer_of(entry.at("pool_size"));
  // pool_size is checked only for an enabled kind. A disabled kind's zero or negative size is
  // stored as 0.
  if (result.enabled && (pool_size < 1 || pool_size > std::numeric_limits<int>::max())) {
    fail("Invalid value for " + prefix + "pool_size: " + std::to_string(pool_size) +
         " (an enabled worker kind needs 1 or more)");
  }
  pool.pool_size = static_cast<int>(std::max<std::int64_t>(pool_size, 0));

  pool.command = command_of(entry.at("pooled_cmd"), prefix + "pooled_cmd", result.enabled);
  // batch_cmd is never required; an empty one makes batch_kind answer null for this kind.
  result.batch_cmd = command_of(entry.at("batch_cmd"), prefix + "batch_cmd", false);

  for (const auto& [name, value] : entry.at("environ").items()) {
    if (!value.is_string()) {
      fail("Invalid value for " + prefix + "environ." + name + ": must be a text, not " +
           json_compact(value));
    }
    pool.environ[name] = value.get<std::string>();
  }

  for (const WorkerOption& option : kWorkerOptions) {
    const auto member = entry.find(option.name);
    // An option that is absent, or null as read_worker_option returns early, leaves the
    // PoolSettings default.
    if (member != entry.end()) {
      read_worker_option(option, *member, prefix + std::string(option.name), pool);
    }
  }
  return result;
}

std::string text_or(const Json& value, std::string fallback) {
  // Any value that is not text, null included, gives the fallback.
  return value.is_string() ? value.get<std::string>() : std::move(fallback);
}

}  // namespace

std::vector<PoolSettings> Settings::pools() const {
  std::vector<PoolSettings> result;
  for (const WorkerKindSettings& kind : worker_kinds) {
    // Only enabled kinds yield pools, each one a copy.
    if (kind.enabled) result.push_back(kind.pool);
  }
  return result;
}

const WorkerKindSettings* Settings::batch_kind(std::string_view kind) const {
  for (const WorkerKindSettings& k : worker_kinds) {
    // The first kind with this name decides: null when it is disabled or has no batch_cmd, without
    // looking further.
    if (k.pool.kind == kind) return k.enabled && !k.batch_cmd.empty() ? &k : nullptr;
  }
  return nullptr;
}

Settings settings_from_config(const VarnelConfig& config, double slow_call) {
  namespace fs = std::filesystem;
  Settings s;
  // Made absolute and normalized, so config_dir and the resources path built from it are absolute
  // too.
  s.config_file = fs::absolute(config.config_file()).lexically_normal().string();
  s.config_dir = path::directory_part(s.config_file);

  s.listen_address = text_or(config["listen_address"], "127.0.0.1");
  s.listen_port = static_cast<int>(integer_of(config["listen_port"]));
  if (s.listen_port < 0 || s.listen_port > 65535) {
    fail("Invalid value for listen_port: " + std::to_string(s.listen_port) +
         " (must be 0 to 65535)");
  }
  s.path_ssl_crt = config["path_ssl_crt"].get<std::string>();
  s.path_ssl_key = config["path_ssl_key"].get<std::string>();
  // A null server_threads leaves the Settings default.
  if (!config["server_threads"].is_null()) {
    s.server_threads = static_cast<int>(integer_at_least(config, "server_threads", 1));
  }

  s.max_session_size = integer_at_least(config, "max_session_size", 0);
  s.max_request_size = integer_at_least(config, "max_request_size", 0);
  s.max_response_size = integer_at_least(config, "max_response_size", 0);

  s.vnl_debug = config["vnl_debug"].get<bool>();
  s.path_temp = config["path_temp"].get<std::string>();
  // Derived from path_temp, and it must be set before the worker loop, which copies it into every
  // pool.
  s.config_snapshot = config_snapshot_file(s.path_temp);
  check_socket_paths(s.path_temp);
  s.node_url = config["node_url"].get<std::string>();

  for (const auto& [kind, entry] : config["vnl_workers"].items()) {
    s.worker_kinds.push_back(worker_kind_of(kind, entry, s, slow_call));
  }

  const Json& keys = config["jwt_public_key_data"];
  // When the value is not an object, as when it is null, no keys are stored.
  if (keys.is_object()) {
    for (const auto& [host, pem] : keys.items()) {
      if (!pem.is_string()) {
        fail("Invalid value for jwt_public_key_data." + host + ": must be a PEM text, not " +
             std::string(json_kind_name(pem)));
      }
      s.jwt_public_keys[host] = pem.get<std::string>();
    }
  }
  // jwt_issuer: one issuer for every key (a text), or one per host of
  // jwt_public_key_data (an object); optional.
  const Json& source = config.config_json();
  if (const auto issuer = source.find("jwt_issuer"); issuer != source.end() && !issuer->is_null()) {
    const auto add = [&](const std::string& host, const Json& value) {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        // With the text form, a key under "*" names no host in the message.
        fail("Invalid value for jwt_issuer" + (host == "*" ? "" : "." + host) +
             ": must be a non-empty text");
      }
      s.jwt_issuers[host] = value.get<std::string>();
    };
    if (issuer->is_object()) {
      for (const auto& [host, value] : issuer->items()) add(host, value);
    } else if (issuer->is_string()) {
      // A text issuer applies to every host that has a key; with no keys it stores nothing.
      for (const auto& [host, pem] : s.jwt_public_keys) add(host, *issuer);
    } else {
      fail("Invalid value for jwt_issuer: must be a text or an object, not " +
           std::string(json_kind_name(*issuer)));
    }
  }
  s.session_min_iat = number_of(config["session_min_iat"]);
  // devel_session is taken only when it is an object; any other value leaves it unset.
  if (const Json& devel = config["devel_session"]; devel.is_object()) s.devel_session = devel;

  const Json& resources_db = config["resources_db"];
  const auto entry = resources_db.is_object() ? resources_db.find(s.node_url) : resources_db.end();
  if (entry == resources_db.end() || !entry->is_string() || entry->get<std::string>().empty()) {
    fail("Invalid value for resources_db: no resources file for node_url " + in_quotes(s.node_url));
  }
  s.resources_file =
      fs::path(path::join(s.config_dir, entry->get<std::string>())).lexically_normal().string();

  s.worker_timeout = number_of(config["worker_timeout"]);
  s.batch_timeout = number_of(config["batch_timeout"]);
  // res_timeout must be an integer of at least 1 and is stored as seconds in a double.
  s.res_timeout = static_cast<double>(integer_at_least(config, "res_timeout", 1));

  s.batch_trashold = integer_of(config["batch_trashold"]);
  s.batch_spawn_min_men = integer_of(config["batch_spawn_min_men"]);
  s.batch_latency = integer_of(config["batch_latency"]);
  for (const auto& [category, limits] : config["batch_limits"].items()) {
    BatchLimits& stored = s.batch_limits[category];
    // Member names other than user, tenant and server are ignored, and those not given keep
    // BatchLimits' defaults.
    for (const auto& [name, value] : limits.items()) {
      const std::int64_t limit = integer_of(value);
      if (name == "user") stored.user = limit;
      if (name == "tenant") stored.tenant = limit;
      if (name == "server") stored.server = limit;
    }
  }

  // Keys of the gateway alone, absent from the workers' key table.
  const Json& all = config.config_json();
  if (const auto store = all.find("batch_store"); store != all.end() && !store->is_null()) {
    if (!store->is_string()) {
      fail("Invalid value for batch_store: must be \"sqlite\" or a PostgreSQL URI, not " +
           std::string(json_kind_name(*store)));
    }
    const std::string text = store->get<std::string>();
    // A PostgreSQL URI is stored as it is; "sqlite" leaves batch_store at its default.
    if (text.starts_with("postgresql:") || text.starts_with("postgres:")) {
      s.batch_store = text;
    } else if (text != "sqlite") {
      fail("Invalid value for batch_store: must be \"sqlite\" or a PostgreSQL URI "
           "(postgresql://...), not " + in_quotes(text));
    }
  }
  if (const auto size = all.find("batch_result_size"); size != all.end() && !size->is_null()) {
    // Only an integer of 1 or more is accepted, so 0 or 1.5 is refused.
    if (!size->is_number_integer() || size->get<std::int64_t>() < 1) {
      fail("Invalid value for batch_result_size: must be a positive integer (bytes)");
    }
    s.batch_result_size = size->get<std::int64_t>();
  }
  if (const auto lease = all.find("batch_lease"); lease != all.end() && !lease->is_null()) {
    // Any number of at least 1 is accepted, fractions included.
    if (!lease->is_number() || lease->get<double>() < 1) {
      fail("Invalid value for batch_lease: must be a number of seconds, at least 1");
    }
    s.batch_lease = lease->get<double>();
  }

  s.config_autoreload = static_cast<int>(integer_of(config["config_autoreload"]));
  if (const Json& proxies = config["vnl_proxies"]; proxies.is_object()) {
    // Only the keys of vnl_proxies are kept, as addresses; their values are ignored.
    for (const auto& [address, ignored] : proxies.items()) s.trusted_proxies.push_back(address);
  }
  return s;
}

}  // namespace vnl::gateway
