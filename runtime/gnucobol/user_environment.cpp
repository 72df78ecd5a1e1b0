#include "user_environment.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <vector>

namespace runcbl {

namespace {

// Whether `entry` ("NAME=VALUE") is an entry for `name`.
bool names(const char* entry, std::string_view name) {
  return entry[0] == name[0] && strncmp(entry, name.data(), name.size()) == 0 &&
         entry[name.size()] == '=';
}

// The slot of the first environment entry for `name`, or null.
char** find_entry(std::string_view name) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (names(*entry, name)) return entry;
  }
  return nullptr;
}

bool in_environment(const char* buffer) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (*entry == buffer) return true;
  }
  return false;
}

char* make_entry(std::string_view name, std::string_view value) {
  char* buffer = static_cast<char*>(malloc(name.size() + value.size() + 2));
  if (buffer == nullptr) throw std::bad_alloc();
  memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '=';
  memcpy(buffer + name.size() + 1, value.data(), value.size());
  buffer[name.size() + value.size() + 1] = '\0';
  return buffer;
}

// Whether the entry in `slot` reads exactly "name=value".
bool holds(char** slot, std::string_view name, std::string_view value) {
  const char* text = *slot + name.size() + 1;
  return strncmp(text, value.data(), value.size()) == 0 && text[value.size()] == '\0';
}

}  // namespace

UserEnvironment::~UserEnvironment() {
  // Buffers still in the environment must outlive this object; the rest go.
  for (auto& [name, variable] : variables_) release_if_unused(variable);
  for (char* buffer : orphans_) {
    if (!in_environment(buffer)) free(buffer);
  }
}

bool UserEnvironment::put(std::string_view name, std::string_view value, std::string& error) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    error = "invalid environment variable name '" + std::string(name) + "'";
    return false;
  }
  if (value.find('\0') != std::string_view::npos) {
    error = "value of environment variable '" + std::string(name) + "' holds a NUL byte";
    return false;
  }
  Variable& variable = variables_[std::string(name)];
  char** slot = find_entry(name);
  if (!variable.put_since_reset) {
    variable.previous = slot != nullptr ? std::optional<std::string>(*slot + name.size() + 1)
                                        : std::nullopt;
    variable.put_since_reset = true;
  }
  if (slot != nullptr && holds(slot, name, value)) return true;  // already so
  install(name, variable, slot, value);
  return true;
}

void UserEnvironment::install(std::string_view name, Variable& variable, char** slot,
                              std::string_view value) {
  char* buffer = make_entry(name, value);
  char* replaced = nullptr;
  if (slot != nullptr) {
    // The entry is replaced in place: one scan per put, no copy of environ.
    replaced = *slot;
    *slot = buffer;
  } else if (putenv(buffer) != 0) {
    free(buffer);
    throw std::bad_alloc();
  }
  char* old = variable.owned;
  variable.owned = buffer;
  if (old == nullptr) return;
  if (old == replaced) {
    free(old);
  } else {
    orphans_.push_back(old);  // maybe a second entry of the name; the next reset decides
  }
}

void UserEnvironment::reset() {
  std::vector<std::string_view> removed;  // names that had no value before
  for (auto& [name, variable] : variables_) {
    if (!variable.put_since_reset) continue;
    if (variable.previous) {
      char** slot = find_entry(name);
      if (slot == nullptr || !holds(slot, name, *variable.previous)) {
        install(name, variable, slot, *variable.previous);
      }
    } else {
      removed.push_back(name);
    }
    variable.put_since_reset = false;
    variable.previous.reset();
  }
  if (!removed.empty()) {
    // One pass removes every entry of those names, whoever put them, and
    // keeps the order of the others.
    char** kept = environ;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      bool drop = false;
      for (std::string_view name : removed) drop = drop || names(*entry, name);
      if (!drop) *kept++ = *entry;
    }
    if (kept != nullptr) *kept = nullptr;
    // Their buffers are out of the environment now.
    for (std::string_view name : removed) {
      const auto it = variables_.find(std::string(name));
      free(it->second.owned);
      variables_.erase(it);
    }
  }
  if (!orphans_.empty()) {
    std::erase_if(orphans_, [](char* buffer) {
      if (in_environment(buffer)) return false;
      free(buffer);
      return true;
    });
  }
}

void UserEnvironment::release_if_unused(Variable& variable) {
  if (variable.owned != nullptr && !in_environment(variable.owned)) {
    free(variable.owned);
    variable.owned = nullptr;
  }
}

}  // namespace runcbl
