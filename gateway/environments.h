// The environments a gateway serves: the resources file of its node, a JSON
// object that maps each environment name to its resource environment (the
// RES of every call there), whose PATH_AMBIENTE is the root of the
// environment's descriptor files. Loaded at start and at every reload; a
// loaded Environments is immutable and may be read from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "common/json_writer.h"

namespace vnl::gateway {

struct Environment {
  std::string name;
  std::string root;            // PATH_AMBIENTE; a relative one taken from the file's directory
  Json resources;              // the resource environment as the file gives it
  std::string resources_json;  // its compact JSON, the RES of every call
};

class Environments {
 public:
  Environments() = default;

  // Reads the resources file. Fails with "ConfigurationError" naming the
  // file and the environment at fault: not readable, not a JSON object, an
  // entry that is not an object, a PATH_AMBIENTE missing, empty or not a
  // text, a value that is neither a text nor null, or the reserved name "-".
  static Environments from_file(const std::string& path);

  // The same checks on the parsed content; `base_dir` resolves relative roots
  // and `origin` names the source in messages.
  static Environments from_json(const Json& content, const std::string& base_dir,
                                const std::string& origin);

  // The environment of that name, or nullptr.
  const Environment* find(std::string_view name) const;

  // The names, in order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Environment, std::less<>> by_name_;
};

}  // namespace vnl::gateway
