/*
 * Loads the resources file: the whole text is read, parsed as JSON, then each entry is checked and
 * turned into an Environment kept in a map sorted by name. Every fault throws configuration_error
 * through fail, naming the file and the environment, so a caller gets either a complete
 * Environments or none.
 */
#include "environments.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/path_rules.h"

namespace vnl::gateway {

namespace {

[[noreturn]] void fail(const std::string& message) { throw configuration_error(message); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("Cannot read the resources file '" + path + "': " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches a read error after the open succeeded; errno then gives no cause.
  if (in.bad()) fail("Cannot read the resources file '" + path + "'");
  return text.str();
}

}  // namespace

Environments Environments::from_file(const std::string& path) {
  const std::string text = read_file(path);
  Json content;
  try {
    content = json_parse(text);
  } catch (const Error& e) {
    // A parse error is thrown again with the file's name.
    fail("Invalid resources file '" + path + "': " + e.what());
  }
  // The file's own directory is the base, so a relative PATH_AMBIENTE is taken from where the file
  // is, not from the working directory.
  return from_json(content, path::directory_part(path), "resources file '" + path + "'");
}

Environments Environments::from_json(const Json& content, const std::string& base_dir,
                                     const std::string& origin) {
  if (!content.is_object()) {
    fail("Invalid " + origin + ": must be a JSON object of environments, not " +
         std::string(json_kind_name(content)));
  }
  Environments result;
  for (const auto& [name, resources] : content.items()) {
    const std::string where = "environment '" + name + "' of the " + origin;
    // "-" is refused because /-/ begins the gateway's own paths.
    if (name.empty() || name == "-") fail("Invalid " + where + ": the name is reserved");
    if (!resources.is_object()) {
      fail("Invalid " + where + ": must be an object, not " +
           std::string(json_kind_name(resources)));
    }
    // Every value is checked before PATH_AMBIENTE, so a PATH_AMBIENTE given as a number fails
    // here, while a null one passes and fails at the next check.
    for (const auto& [variable, value] : resources.items()) {
      if (!value.is_string() && !value.is_null()) {
        fail("Invalid " + where + ": " + variable + " must be a text or null, not " +
             std::string(json_kind_name(value)));
      }
    }
    const auto root = resources.find("PATH_AMBIENTE");
    if (root == resources.end() || !root->is_string() || root->get<std::string>().empty()) {
      fail("Invalid " + where + ": PATH_AMBIENTE, the root of its descriptor files, is missing");
    }
    Environment environment;
    environment.name = name;
    environment.root = path::normalize(path::join(base_dir, root->get<std::string>()));
    environment.resources = resources;
    // Made once at load, so a call need not serialize the resources again.
    environment.resources_json = json_compact(resources);
    result.by_name_.emplace(name, std::move(environment));
  }
  return result;
}

const Environment* Environments::find(std::string_view name) const {
  // The transparent comparator lets a string_view be looked up without building a string.
  const auto found = by_name_.find(name);
  return found == by_name_.end() ? nullptr : &found->second;
}

std::vector<std::string> Environments::names() const {
  std::vector<std::string> names;
  // The map's order makes the names sorted.
  for (const auto& [name, environment] : by_name_) names.push_back(name);
  return names;
}

}  // namespace vnl::gateway
