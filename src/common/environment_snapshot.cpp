/*
 * Copies the process environment into a name-to-value map and puts it back later. take() stores
 * the map and, through remember_entries(), each raw entry's text and address. restore() returns
 * early when unchanged() finds the same entries. Otherwise it unsets names absent from the map,
 * sets every mapped one, and remembers the new entries so the next restore can skip.
 */
#include "common/environment_snapshot.h"

#include <stdlib.h>

#include <string_view>

#include "common/platform.h"

extern char** environ;

namespace vnl::platform {

std::map<std::string, std::string> environment_snapshot() {
  std::map<std::string, std::string> snapshot;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    // Entries without '=' or with an empty name are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    // If a name appears twice, emplace keeps its first value.
    snapshot.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return snapshot;
}

EnvironmentSnapshot EnvironmentSnapshot::take() {
  EnvironmentSnapshot snapshot;
  snapshot.variables_ = environment_snapshot();
  snapshot.remember_entries();
  return snapshot;
}

bool EnvironmentSnapshot::unchanged() const noexcept {
  std::size_t i = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry, ++i) {
    if (i >= entries_.size()) return false;
    // An entry matches when either its address or its text is the same.
    if (addresses_[i] != *entry && entries_[i] != *entry) return false;
  }
  // Fewer entries than were remembered also count as a change.
  return i == entries_.size();
}

void EnvironmentSnapshot::remember_entries() {
  entries_.clear();
  addresses_.clear();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries_.emplace_back(*entry);
    addresses_.push_back(*entry);
  }
}

void EnvironmentSnapshot::restore() {
  if (unchanged()) return;
  std::vector<std::string> added;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' gives its whole text as the name.
    const std::string name(text.substr(0, text.find('=')));
    if (!variables_.contains(name)) added.push_back(name);
  }
  // The names are gathered first and unset afterwards, because unsetenv may rearrange the environ
  // array being walked above.
  for (const std::string& name : added) ::unsetenv(name.c_str());
  for (const auto& [name, value] : variables_) set_env(name, value);
  remember_entries();
}

}  // namespace vnl::platform
