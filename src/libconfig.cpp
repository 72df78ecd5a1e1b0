/*
 * Loads the service's JSON configuration file, checks every key of a fixed table for presence and
 * kind, fills defaults and derives further values such as the node URL, node UUID, shared storage,
 * key maps and batch limits. json_config_from_file runs these steps in a fixed order and stops at
 * the first fault. configuration_faults runs the same checks but collects every fault, running
 * each later step on its own. VarnelConfig picks the file, loads it through reload, which builds
 * all new values before any member changes, and then serves lookups through operator[].
 * write_config writes an object back to that same file.
 */
#include "libconfig.h"

#include <uuid/uuid.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/path_rules.h"
#include "common/platform.h"
#include "common/utf8.h"

namespace vnl {

namespace {

// The kinds are used as bit masks, so one key can accept several (kText | kObject), and a kind
// test is a single AND.
constexpr unsigned kText = static_cast<unsigned>(ValueKind::text);
constexpr unsigned kInteger = static_cast<unsigned>(ValueKind::integer);
constexpr unsigned kNumber = static_cast<unsigned>(ValueKind::number);
constexpr unsigned kBoolean = static_cast<unsigned>(ValueKind::boolean);
constexpr unsigned kObject = static_cast<unsigned>(ValueKind::object);
constexpr unsigned kArray = static_cast<unsigned>(ValueKind::array);

}  // namespace

// Each row holds the name, the accepted kinds, whether the key is mandatory, and a default written
// as JSON text, which is parsed only when an optional key is absent. A default of "null" leaves
// the key present but null, and later steps derive a value for it (node_url, node_uuid,
// shared_storage).
const std::array<ConfigKey, 42> MANDATORY_PARAMETERS = {{
    {"service_name", kText, true, ""},
    {"node_url", kText, false, "null"},
    {"node_uuid", kText, false, "null"},
    {"listen_port", kInteger, true, ""},
    {"listen_address", kText, false, R"("127.0.0.1")"},
    {"path_ssl_crt", kText, true, ""},
    {"path_ssl_key", kText, true, ""},
    {"path_temp", kText, true, ""},
    {"vnl_debug", kBoolean, true, ""},
    {"vnl_workers", kObject, true, ""},
    {"max_session_size", kInteger, true, ""},
    {"max_request_size", kInteger, true, ""},
    {"max_response_size", kInteger, true, ""},
    {"server_threads", kInteger, false, "null"},
    {"jwt_public_key_file", kText | kObject, false, "null"},
    {"jwt_private_key_file", kText | kObject, false, "null"},
    {"jwt_public_key_data", kText | kObject, false, "null"},
    {"jwt_private_key_data", kText | kObject, false, "null"},
    {"batch_trashold", kInteger, false, "86400"},
    {"batch_spawn_min_men", kInteger, false, "134217728"},
    {"batch_latency", kInteger, false, "3"},
    {"batch_limits", kObject, false, "{}"},
    {"batch_timeout", kNumber, false, "86400"},
    {"worker_timeout", kNumber, false, "5"},
    {"res_timeout", kInteger, false, "300"},
    {"resources_db", kText | kObject, false, R"("../etc/resources.json")"},
    {"vnl_auth_tpsid", kText | kObject, false, "{}"},
    {"vnl_auth_pgsec", kText | kObject, false, "{}"},
    {"devel_session", kObject, false, "null"},
    {"shared_storage", kObject, false, "null"},
    {"path_websocket", kText, false, R"("websocket")"},
    {"path_www", kText, false, R"("/www")"},
    {"use_domain_tid", kBoolean, false, "false"},
    {"auth_cache_timeout", kInteger, false, "60"},
    {"auth_reqs_timeout", kInteger, false, "5"},
    {"node_reqs_timeout", kInteger, false, "60"},
    {"config_autoreload", kInteger, false, "5"},
    {"enable_vnladmin", kBoolean, false, "false"},
    {"enable_cttest", kBoolean, false, "true"},
    {"session_min_iat", kNumber, false, "0"},
    {"cache_cleanup_interval", kInteger, false, "0"},
    // Only an object passes the kind test, yet the default is an array.
    {"vnl_proxies", kObject, false, "[]"},
}};

// merge_batch_limits adds only the limits the file leaves out. For example, {"running": {"user":
// 2}} becomes running {user 2, tenant 12, server 36}, plus the whole scheduled row.
const std::array<BatchLimitDefault, 2> DEFAULT_BATCH_LIMITS = {{
    {"scheduled", {{{"user", 16}, {"tenant", 64}, {"server", 0}}}},
    {"running", {{{"user", 6}, {"tenant", 12}, {"server", 36}}}},
}};

namespace {

// The members every entry of vnl_workers must hold, in the order tested.
struct WorkerMember {
  std::string_view name;
  unsigned kind;
};

// check_worker_entries stops at the first member missing or of the wrong kind in this order, while
// key_faults reports every one of them in this order.
constexpr WorkerMember kWorkerMembers[] = {
    {"debug", kBoolean},     {"enabled", kBoolean},      {"encoding", kText},
    {"pool_size", kInteger}, {"proc_threads", kInteger}, {"variables", kObject},
    {"environ", kObject},    {"pooled_cmd", kArray},     {"batch_cmd", kArray},
};

// Words for the accepted kinds in messages, in the order they are joined.
struct KindWord {
  unsigned kind;
  std::string_view word;
};

// This order fixes the message text: kText | kObject becomes "text or object".
constexpr KindWord kKindWords[] = {
    {kText, "text"},       {kInteger, "integer"}, {kNumber, "number"},
    {kBoolean, "boolean"}, {kObject, "object"},   {kArray, "array"},
};

// The kinds a value passes as. true and false count as the integers 1 and 0;
// a number written with a fraction or an exponent is only a number.
unsigned kinds_of(const Json& v) noexcept {
  // Because a boolean passes as integer and number, "listen_port": true is accepted and later
  // reads as 1. A binary value counts as an integer only when json_is_big_integer holds for it.
  // Null and any other value pass no kind.
  switch (v.type()) {
    case Json::value_t::string:
      return kText;
    case Json::value_t::boolean:
      return kBoolean | kInteger | kNumber;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return kInteger | kNumber;
    case Json::value_t::number_float:
      return kNumber;
    case Json::value_t::object:
      return kObject;
    case Json::value_t::array:
      return kArray;
    case Json::value_t::binary:
      return json_is_big_integer(v) ? kInteger | kNumber : 0;
    default:
      return 0;
  }
}

// True when v passes as at least one kind in the mask.
bool is_kind(const Json& v, unsigned kinds) noexcept { return (kinds_of(v) & kinds) != 0; }

// The word for the kind of a value found in the file.
std::string_view found_kind(const Json& v) noexcept { return json_kind_name(v); }

// Joins the words of the set bits in table order; a mask of 0 gives an empty string.
std::string accepted_kinds(unsigned kinds) {
  std::string out;
  for (const auto& [kind, word] : kKindWords) {
    if ((kinds & kind) == 0) continue;
    if (!out.empty()) out += " or ";
    out += word;
  }
  return out;
}

// A fault of a value outside the key table: "<what>: must be '<kinds>', not '<found>'".
Error wrong_kind(const std::string& what, unsigned kinds, const Json& found) {
  // Used for values the key table does not cover, such as worker entries, key file paths and the
  // limit maps.
  return type_error("Invalid value for " + what + ": must be '" + accepted_kinds(kinds) +
                    "', not '" + std::string(found_kind(found)) + "'");
}

// The whole content of a file. `what` names the file in the message.
std::string read_whole_file(const std::string& path, const std::string& what) {
  // Only FileReadError is turned into os_error, keeping its error number and naming the path;
  // other exceptions pass through unchanged.
  try {
    return platform::read_file(path);
  } catch (const platform::FileReadError& e) {
    throw os_error("cannot read " + what + " '" + path + "'", e.error_number());
  }
}

// The JSON value of a configuration file, as stored. The reader's messages
// give the position and the reason, never the text there, which may be a
// part of a private key written into the file.
Json parse_config_file(const std::string& path) {
  const std::string text = read_whole_file(path, "configuration file");
  try {
    return json_parse(text);
  } catch (const Error& e) {
    // Keeps the reader's error kind and only prefixes the path.
    throw Error(e.kind(), "configuration file '" + path + "': " + e.what());
  }
}

// A number of any size below zero.
bool is_negative(const Json& v) {
  // A value that json_number_as_double gives nothing for counts as not negative.
  const std::optional<double> value = json_number_as_double(v);
  return value && *value < 0;
}

// An integer of any size or a boolean, in decimal.
std::string decimal(const Json& v) {
  // Booleans come first because kinds_of lets them pass as integers. For any other value without
  // integer text, optional::value throws std::bad_optional_access.
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return json_integer_text(v).value();
}

// {"*": value}
Json star_map(Json value) {
  // Wraps one value under the key "*", so a text given where a map is allowed takes the map's
  // shape.
  Json map = Json::object();
  map["*"] = std::move(value);
  return map;
}

// ---------------------------------------------------------------- load steps
//
// After check_key_table every key of the table is a member of `config`, so a
// step may hold a reference to one member while it looks up others: looking
// up a present member inserts nothing and moves nothing.

void check_key_table(Json& config) {
  // Stops at the first fault. An optional key that is present but null passes and stays null,
  // while a mandatory key must match its kind even when it is null.
  for (const ConfigKey& key : MANDATORY_PARAMETERS) {
    const std::string name(key.name);
    const auto it = config.find(name);
    if (it == config.end()) {
      if (key.mandatory) throw assertion_error("Missing parameter: '" + name + "'");
      // Inserting here is safe because the loop walks the table, not config.
      config[name] = Json::parse(key.default_json);
    } else if ((key.mandatory || !it->is_null()) && !is_kind(*it, key.kinds)) {
      throw assertion_error("Invalid parameter '" + name + "': must be '" +
                            accepted_kinds(key.kinds) + "', not '" + std::string(found_kind(*it)) +
                            "'");
    }
  }
}

// Runs only after check_key_table, which guarantees that vnl_workers is present and an object; the
// const operator[] here does not insert.
void check_worker_entries(const Json& config) {
  for (const auto& [kind, entry] : config["vnl_workers"].items()) {
    if (!entry.is_object()) throw wrong_kind("worker '" + kind + "'", kObject, entry);
    for (const auto& member : kWorkerMembers) {
      const std::string name(member.name);
      const auto it = entry.find(name);
      if (it == entry.end()) {
        throw assertion_error("Invalid worker '" + kind + "', missing key '" + name + "'");
      }
      if (!is_kind(*it, member.kind)) {
        throw assertion_error("Invalid type for worker key '" + name + "'");
      }
    }
  }
}

// The faults of the key table and of every worker entry, all of them, in
// the order the loader meets them; absent optional keys get their defaults.
std::vector<std::string> key_faults(Json& config) {
  // Applies the same rules as check_key_table and check_worker_entries but records every fault
  // instead of throwing. A wrong worker member gets a message that names the accepted and the
  // found kind.
  std::vector<std::string> faults;
  for (const ConfigKey& key : MANDATORY_PARAMETERS) {
    const std::string name(key.name);
    const auto it = config.find(name);
    if (it == config.end()) {
      if (key.mandatory) {
        faults.push_back("Missing parameter: '" + name + "'");
      } else {
        config[name] = Json::parse(key.default_json);
      }
    } else if ((key.mandatory || !it->is_null()) && !is_kind(*it, key.kinds)) {
      faults.push_back("Invalid parameter '" + name + "': must be '" + accepted_kinds(key.kinds) +
                       "', not '" + std::string(found_kind(*it)) + "'");
    }
  }
  const auto workers = config.find("vnl_workers");
  // When vnl_workers is missing or not an object, its fault is already recorded above, so the
  // worker checks are skipped.
  if (workers == config.end() || !workers->is_object()) return faults;
  for (const auto& [kind, entry] : workers->items()) {
    if (!entry.is_object()) {
      faults.push_back("Invalid worker '" + kind + "': must be 'object', not '" +
                       std::string(found_kind(entry)) + "'");
      continue;
    }
    for (const auto& member : kWorkerMembers) {
      const std::string name(member.name);
      const auto it = entry.find(name);
      if (it == entry.end()) {
        faults.push_back("Invalid worker '" + kind + "', missing key '" + name + "'");
      } else if (!is_kind(*it, member.kind)) {
        faults.push_back("Invalid worker '" + kind + "': '" + name + "' must be '" +
                         accepted_kinds(member.kind) + "', not '" +
                         std::string(found_kind(*it)) + "'");
      }
    }
  }
  return faults;
}

// path_temp as every path derived from it uses it: absolute, a relative one
// taken inside the system's directory for temporary files, whatever the
// current directory is when the configuration is (re)loaded. A NUL byte
// would cut the path short and name another directory.
std::string resolve_path_temp(const std::string& value) {
  // The NUL check comes before any path operation.
  if (value.find('\0') != std::string::npos) {
    throw assertion_error("Invalid path_temp: a path cannot hold a NUL character");
  }
  // An absolute path is kept exactly as written; only a relative one is joined to
  // platform::temp_directory() and normalized.
  if (path::is_absolute(value)) return value;
  return path::normalize(path::join(platform::temp_directory(), value));
}

void make_temp_directory(const Json& config) {
  // get_ref cannot throw here: path_temp is a mandatory text key. The directory made is the
  // resolved path, while config keeps the value as written.
  const std::string dir = resolve_path_temp(config["path_temp"].get_ref<const std::string&>());
  std::error_code ec;
  // An existing directory returns at once, and any error from this test is ignored.
  if (std::filesystem::is_directory(dir, ec)) return;
  std::filesystem::create_directories(dir, ec);
  // When creation sets no error code yet the path is still not a directory, the fault is reported
  // with ENOTDIR.
  if (ec || !std::filesystem::is_directory(dir)) {
    throw os_error("cannot create the directory path_temp '" + dir + "'",
                   ec ? ec.value() : ENOTDIR);
  }
}

// A key file's content as text with LF line ends. The content is secret: no
// message quotes it.
std::string read_key_file(const std::string& path, const std::string& what) {
  std::string content = read_whole_file(path, what);
  // The message gives only the offset of the first bad byte, never the content.
  if (const std::size_t bad = find_invalid_utf8(content); bad != std::string::npos) {
    throw unicode_decode_error(what + " '" + path + "' is not UTF-8 text (offset " +
                               std::to_string(bad) + ")");
  }
  std::string text;
  text.reserve(content.size());
  // CR LF and a lone CR both become LF; for example "a\r\nb\rc" becomes "a\nb\nc".
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '\r') {
      text.push_back(content[i]);
    } else {
      text.push_back('\n');
      if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
    }
  }
  return text;
}

// The data map of a key pair as an object, each entry of its file map whose
// path names a regular file replaced by that file's content.
void fill_key_map(Json& config, const std::string& data_key, const std::string& file_key) {
  // Holding this reference while config[file_key] is looked up is allowed by the invariant stated
  // above. A null data value becomes an empty object, and a text becomes {"*": text}.
  Json& data = config[data_key];
  if (data.is_null()) {
    data = Json::object();
  } else if (data.is_string()) {
    data = star_map(std::move(data));
  }
  Json& files = config[file_key];
  if (files.is_null()) return;
  if (files.is_string()) files = star_map(std::move(files));
  // A path that names no regular file is skipped without a fault, so the data map keeps whatever
  // entry it already had for that host. A file that is read replaces that entry.
  for (const auto& [host, path] : files.items()) {
    const std::string what = file_key + "." + host;
    if (!path.is_string()) throw wrong_kind(what, kText, path);
    const auto& file = path.get_ref<const std::string&>();
    if (!platform::is_regular_file(file)) continue;
    data[host] = read_key_file(file, "key file " + what);
  }
}

void check_devel_session(const Json& config) {
  const Json& session = config["devel_session"];
  // The key table has already limited devel_session to an object or null.
  if (!session.is_null() && !session.contains("ses")) {
    throw assertion_error("Invalid devel_session parameter");
  }
}

void derive_node_url(Json& config) {
  Json& url = config["node_url"];
  if (url.is_null()) url = "https://127.0.0.1:" + decimal(config["listen_port"]) + "/";
}

void derive_node_uuid(Json& config) {
  Json& id = config["node_uuid"];
  if (!id.is_null()) return;
  const auto& url = config["node_url"].get_ref<const std::string&>();
  uuid_t out;
  // A SHA-1 name-based UUID in the URL namespace, so the same node_url yields the same node_uuid
  // on every load. This must run after derive_node_url, which replaces a null URL with text.
  uuid_generate_sha1(out, *uuid_get_template("url"), url.data(), url.size());
  // 36 characters plus the terminating NUL.
  char text[37];
  uuid_unparse_lower(out, text);
  id = std::string(text);
}

void complete_shared_storage(Json& config) {
  Json& storage = config["shared_storage"];
  // The default storage path is the directory part of path_temp as written in the file, not the
  // resolved path.
  if (storage.is_null()) {
    storage = Json::object();
    storage["path"] = path::directory_part(config["path_temp"].get_ref<const std::string&>());
    storage["cls"] = "files";
  }
  const auto cls = storage.find("cls");
  if (cls == storage.end()) throw assertion_error("Invalid shared_storage parameter");
  if (*cls != "files") {
    // A text class is shown as is; any other value is shown as compact JSON.
    const std::string shown = cls->is_string() ? cls->get<std::string>() : json_compact(*cls);
    throw assertion_error("Invalid shared_storage class '" + shown + "'");
  }
  if (!storage.contains("maxdelay")) storage["maxdelay"] = 30;
}

// quendra_auth is always removed from config. It takes effect only when vnl_auth_tpsid is null,
// and since the table's default for an absent key is "{}", that happens only when the file writes
// null explicitly.
void apply_legacy_auth(Json& config) {
  Json legacy;
  if (const auto it = config.find("quendra_auth"); it != config.end()) {
    legacy = std::move(*it);
    config.erase(it);
  }
  Json& tpsid = config["vnl_auth_tpsid"];
  if (tpsid.is_null()) tpsid = std::move(legacy);
}

void texts_to_maps(Json& config) {
  for (const char* key : {"vnl_auth_tpsid", "vnl_auth_pgsec"}) {
    Json& value = config[key];
    if (value.is_string()) value = star_map(std::move(value));
  }
  // A text resources_db becomes {node_url: text}, so this runs after derive_node_url.
  Json& resources = config["resources_db"];
  if (resources.is_string()) {
    Json map = Json::object();
    map[config["node_url"].get<std::string>()] = std::move(resources);
    resources = std::move(map);
  }
}

void check_not_negative(const Json& config, const std::string& key) {
  const Json& value = config[key];
  // An explicit null, which the key table lets through for optional keys, fails here as a wrong
  // kind.
  if (!is_kind(value, kNumber)) throw wrong_kind("variable " + key, kNumber, value);
  if (is_negative(value)) throw assertion_error("Invalid negative value for variable " + key);
}

void check_batch_limits(const Json& config) {
  const Json& limits = config["batch_limits"];
  // An explicit null batch_limits fails here. Each category must be an object, and each limit must
  // pass as an integer, which booleans do.
  if (!limits.is_object()) throw wrong_kind("batch_limits", kObject, limits);
  for (const auto& [category, values] : limits.items()) {
    if (!values.is_object()) throw assertion_error("Invalid value in batch_limits." + category);
    for (const auto& [limit, value] : values.items()) {
      if (!is_kind(value, kInteger)) {
        throw assertion_error("Invalid value for batch_limits." + category + "." + limit);
      }
    }
  }
}

void merge_batch_limits(Json& config) {
  Json& limits = config["batch_limits"];
  for (const auto& defaults : DEFAULT_BATCH_LIMITS) {
    // operator[] creates a missing category as null, and the next line turns it into an object.
    Json& category = limits[std::string(defaults.category)];
    if (category.is_null()) category = Json::object();
    for (const auto& [limit, value] : defaults.limits) {
      const std::string name(limit);
      if (!category.contains(name)) category[name] = value;
    }
  }
}

// Seconds since the epoch, with fraction.
double modification_time(const std::string& path, const std::string& what) {
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec)
    throw os_error("cannot read the modification time of " + what + " '" + path + "'", ec.value());
  // file_clock::to_sys turns the file time into system time, so the result is seconds since the
  // Unix epoch.
  const auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

// The value of the integer key `key` (the loader has let through integers
// of any size and booleans) as a 64-bit integer; fails with "OverflowError"
// when it does not fit.
std::int64_t as_int64(const Json& v, std::string_view key) {
  // Booleans give 1 or 0, and unsigned values up to INT64_MAX are accepted. Larger values, such as
  // 9223372036854775808 or a big integer stored as binary, throw.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= INT64_MAX) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  throw overflow_error("Invalid value for " + std::string(key) + ": " + decimal(v) +
                       " does not fit a 64-bit integer");
}

// The member "CTREE_CONF" of the environ map of the worker entry "cobol";
// null when there is none.
Json find_ctree_conf(const Json& config) {
  const Json& workers = config["vnl_workers"];
  const auto cobol = workers.find("cobol");
  // A missing cobol entry or environ map gives null instead of a fault; the worker checks have
  // already made both objects when they exist.
  if (cobol == workers.end()) return nullptr;
  const auto environ_map = cobol->find("environ");
  if (environ_map == cobol->end()) return nullptr;
  const auto conf = environ_map->find("CTREE_CONF");
  return conf == environ_map->end() ? Json() : *conf;
}

}  // namespace

// The order matters. The key table comes first so that later steps find every key; node_url
// precedes node_uuid and texts_to_maps; limits are checked before they are merged. The first
// exception ends the load.
Json json_config_from_file(const std::string& config_file) {
  Json config = parse_config_file(config_file);
  if (!config.is_object())
    throw wrong_kind("configuration file '" + config_file + "'", kObject, config);
  check_key_table(config);
  check_worker_entries(config);
  make_temp_directory(config);
  fill_key_map(config, "jwt_public_key_data", "jwt_public_key_file");
  fill_key_map(config, "jwt_private_key_data", "jwt_private_key_file");
  check_devel_session(config);
  derive_node_url(config);
  derive_node_uuid(config);
  complete_shared_storage(config);
  apply_legacy_auth(config);
  texts_to_maps(config);
  check_not_negative(config, "config_autoreload");
  check_not_negative(config, "batch_spawn_min_men");
  check_batch_limits(config);
  merge_batch_limits(config);
  check_not_negative(config, "worker_timeout");
  return config;
}

std::vector<std::string> configuration_faults(const std::string& config_file) {
  Json config;
  try {
    config = parse_config_file(config_file);
    if (!config.is_object())
      throw wrong_kind("configuration file '" + config_file + "'", kObject, config);
  } catch (const std::exception&) {
    // A parse fault or a top-level value that is not an object yields one entry: the text
    // current_traceback_text gives for the exception being handled.
    return {current_traceback_text()};
  }
  std::vector<std::string> faults = key_faults(config);
  // Key faults end the check here, because the later steps assume every key is present and of its
  // kind.
  if (!faults.empty()) return faults;
  // The loader's further steps, each on its own, so that one fault does not
  // hide the next.
  const std::function<void(Json&)> steps[] = {
      [](Json& c) { make_temp_directory(c); },
      [](Json& c) { fill_key_map(c, "jwt_public_key_data", "jwt_public_key_file"); },
      [](Json& c) { fill_key_map(c, "jwt_private_key_data", "jwt_private_key_file"); },
      [](Json& c) { check_devel_session(c); },
      [](Json& c) {
        derive_node_url(c);
        derive_node_uuid(c);
      },
      [](Json& c) { complete_shared_storage(c); },
      [](Json& c) {
        apply_legacy_auth(c);
        texts_to_maps(c);
      },
      [](Json& c) { check_not_negative(c, "config_autoreload"); },
      [](Json& c) { check_not_negative(c, "batch_spawn_min_men"); },
      [](Json& c) { check_batch_limits(c); },
      [](Json& c) { check_not_negative(c, "worker_timeout"); },
  };
  // Each step's exception is recorded and the next step runs on config as the failed step left it.
  // The steps have the loader's effects, so a check also creates a missing path_temp.
  for (const auto& step : steps) {
    try {
      step(config);
    } catch (const std::exception&) {
      faults.push_back(current_traceback_text());
    }
  }
  return faults;
}

// ------------------------------------------------------------- VarnelConfig

VarnelConfig::VarnelConfig(std::optional<std::string> config_file)
    : install_path_(path::directory_part(path::directory_part(platform::executable_path()))) {
  // install_path_ is directory_part applied twice to the executable's path.
  if (config_file) {
    config_file_ = std::move(*config_file);
  } else if (auto argument = config_file_argument(platform::command_line_arguments())) {
    config_file_ = std::move(*argument);
  } else {
    config_file_ = path::join(path::join(install_path_, "etc"), "config.json");
  }
  std::error_code ec;
  // The error_code form makes a failing status query count as a missing file rather than throw.
  if (!std::filesystem::is_regular_file(config_file_, ec)) {
    throw assertion_error("Missing config file '" + config_file_ + "'");
  }
  // The modification time is recorded before reload, so a failed load throws out of the
  // constructor.
  conf_mtime_ = modification_time(config_file_, "configuration file");
  reload();
  graceful_callback = nullptr;
}

std::optional<std::string> VarnelConfig::config_file_argument(
    const std::vector<std::string>& arguments) {
  // Skips argument 0. The first -c or --config wins, and the next argument is taken as the name
  // even when it starts with "-"; for example, ["prog", "--config"] throws.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] != "-c" && arguments[i] != "--config") continue;
    if (i + 1 == arguments.size()) throw assertion_error("Missing config file name");
    return arguments[i + 1];
  }
  return std::nullopt;
}

void VarnelConfig::reload() {
  log({"Reloading configuration from '" + config_file_ + "'"});

  // Everything new is made before any member changes, so a failed load keeps
  // every former value.
  Json loaded = json_config_from_file(config_file_);
  // All reads here are of mandatory keys of known kind, so only as_int64 can fail, and it does so
  // before any member is assigned.
  const bool vnl_debug = loaded["vnl_debug"].get<bool>();
  std::string path_temp = resolve_path_temp(loaded["path_temp"].get<std::string>());
  std::string node_uuid = loaded["node_uuid"].get<std::string>();
  const std::int64_t max_session_size = as_int64(loaded["max_session_size"], "max_session_size");
  const std::int64_t max_request_size = as_int64(loaded["max_request_size"], "max_request_size");
  const std::int64_t max_response_size = as_int64(loaded["max_response_size"], "max_response_size");
  Json ctree_conf = find_ctree_conf(loaded);

  // From here on, members are assigned from values that are already built.
  config_json_ = std::move(loaded);
  vnl_debug_ = vnl_debug;
  path_temp_ = std::move(path_temp);
  node_uuid_ = std::move(node_uuid);
  max_session_size_ = max_session_size;
  max_request_size_ = max_request_size;
  max_response_size_ = max_response_size;
  // An indent of 4 under vnl_debug, otherwise null.
  json_indent_ = vnl_debug ? Json(4) : Json();
  ctree_conf_ = std::move(ctree_conf);

  // A fault of the c-tree file leaves only _ctree_mtime at its former value.
  if (ctree_conf_.is_null()) {
    ctree_mtime_ = 0;
  } else if (!ctree_conf_.is_string()) {
    // Thrown after the new configuration is already in place.
    throw wrong_kind("CTREE_CONF of the worker 'cobol'", kText, ctree_conf_);
  } else {
    const auto& file = ctree_conf_.get_ref<const std::string&>();
    // An empty CTREE_CONF counts as none and gives 0.
    ctree_mtime_ = file.empty() ? 0 : modification_time(file, "CTREE_CONF");
  }
}

// Parses the file again, as stored, without defaults or derived values.
Json VarnelConfig::source_config() const { return parse_config_file(config_file_); }

void VarnelConfig::write_config(const Json& config) const {
  if (!config.is_object()) throw wrong_kind("write_config", kObject, config);
  Json kept = Json::object();
  for (const auto& [key, value] : config.items()) {
    // Only top-level nulls are dropped; nulls nested inside values are kept.
    if (!value.is_null()) kept[key] = value;
  }
  std::string text = json_indented(kept);
  // The writer's LF line ends become platform::kLineEnd.
  if (platform::kLineEnd != "\n") {
    std::string converted;
    for (const char c : text) {
      if (c == '\n') {
        converted += platform::kLineEnd;
      } else {
        converted.push_back(c);
      }
    }
    text = std::move(converted);
  }
  platform::replace_file(config_file_, text);
}

void VarnelConfig::log(const std::vector<std::string>& messages) const {
  // Without a logger, messages are dropped.
  if (logger) logger(messages);
}

const Json& VarnelConfig::operator[](std::string_view key) const {
  // Only keys present in the last successful load are found, including defaults and derived keys.
  // The reference returned is into config_json_, which the next reload replaces.
  const auto it = config_json_.find(key);
  if (it == config_json_.end()) {
    throw key_error("Unknown configuration key '" + std::string(key) + "'");
  }
  return *it;
}

Json& VarnelConfig::operator[](std::string_view key) {
  // Reuses the const lookup, so an unknown key throws instead of inserting; callers may change the
  // returned value in place.
  return const_cast<Json&>(std::as_const(*this)[key]);
}

}  // namespace vnl
