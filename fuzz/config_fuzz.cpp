// The configuration loader on arbitrary JSON documents. The loader makes the
// directory path_temp names and reads the key files that the jwt_*_key_file
// members name, so the harness works in a private directory and moves those
// paths below it (a path is taken as relative to it, and ".." components
// become "__"); everything else reaches the loader as the input gives it, written by
// our writer into the file the loader reads. The loader fails only with the
// system's own error kinds, and a loaded configuration holds every key of
// the table, has no quendra_auth, has its derived members and batch limits
// complete, and writes as JSON that reads back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "fuzz_support.h"
#include "libconfig.h"

namespace {

using namespace vnl;

fuzz::Sandbox& sandbox() {
  static fuzz::Sandbox box;
  return box;
}

// `path` taken as relative to the sandbox and never above it.
std::string confined(std::string_view path) {
  std::string out = sandbox().root();
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
    std::string_view part = path.substr(i, j - i);
    if (part.empty()) break;
    out += '/';
    out += part == ".." ? std::string_view("__") : part;
    i = j;
  }
  return out;
}

void confine_member(Json& config, const char* key) {
  const auto it = config.find(key);
  if (it == config.end()) return;
  if (it->is_string()) *it = confined(it->get_ref<const std::string&>());
  if (it->is_object()) {
    for (auto& [host, path] : it->items()) {
      if (path.is_string()) path = confined(path.get_ref<const std::string&>());
    }
  }
}

void check_loaded(const Json& config) {
  const std::string text = json_compact(config);
  FUZZ_CHECK(config.is_object(), text);
  for (const ConfigKey& key : MANDATORY_PARAMETERS) {
    FUZZ_CHECK(config.contains(std::string(key.name)), key.name);
  }
  FUZZ_CHECK(!config.contains("quendra_auth"), text);
  FUZZ_CHECK(config["node_url"].is_string() && config["node_uuid"].is_string(), text);
  const Json& storage = config["shared_storage"];
  FUZZ_CHECK(storage.is_object() && storage.value("cls", Json()) == "files", text);
  FUZZ_CHECK(storage.contains("maxdelay"), text);
  for (const BatchLimitDefault& category : DEFAULT_BATCH_LIMITS) {
    const Json& limits = config["batch_limits"][std::string(category.category)];
    for (const auto& [limit, value] : category.limits) {
      FUZZ_CHECK(limits.contains(std::string(limit)), text);
    }
  }
  FUZZ_CHECK(json_parse(text) == config, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Key files for the inputs to name: one with CR LF line ends, one that is
  // not UTF-8.
  sandbox().write("k1", "-----BEGIN KEY-----\r\nAAAA\rBBBB\n-----END KEY-----\r\n");
  sandbox().write("k2", "\xff\xfe key");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json config;
  try {
    config = json_parse(text);
  } catch (const Error&) {
    return 0;  // the reader's own harness covers the text
  }
  if (config.is_object()) {
    confine_member(config, "path_temp");
    confine_member(config, "jwt_public_key_file");
    confine_member(config, "jwt_private_key_file");
  }
  sandbox().write("config.json", json_indented(config));
  try {
    check_loaded(json_config_from_file(sandbox().path("config.json")));
  } catch (const Error&) {
    // A fault of the input, reported with its kind: what the loader promises.
  }
  sandbox().clear_except({"k1", "k2", "config.json"});
  return 0;
}
