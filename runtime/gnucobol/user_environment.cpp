#include "user_environment.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

namespace runcbl {
namespace {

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
  std::string key(name);
  Variable& variable = variables_[key];
  if (!variable.put_since_reset) {
    const char* current = getenv(key.c_str());
    variable.previous = current != nullptr ? std::optional<std::string>(current) : std::nullopt;
    variable.put_since_reset = true;
  }
  install(key, variable, value);
  return true;
}

void UserEnvironment::reset() {
  for (auto& [name, variable] : variables_) {
    if (!variable.put_since_reset) continue;
    if (variable.previous) {
      install(name, variable, *variable.previous);
    } else {
      unsetenv(name.c_str());
      release_if_unused(variable);
    }
    variable.put_since_reset = false;
    variable.previous.reset();
  }
  sweep();
}

void UserEnvironment::install(const std::string& name, Variable& variable, std::string_view value) {
  char* buffer = make_entry(name, value);
  if (putenv(buffer) != 0) {
    free(buffer);
    throw std::bad_alloc();
  }
  // putenv replaced the environment's entry for the name, so an older buffer
  // of ours is referenced only if the environment held the name twice.
  char* old = variable.owned;
  variable.owned = buffer;
  if (old == nullptr) return;
  if (in_environment(old)) {
    orphans_.push_back(old);
  } else {
    free(old);
  }
}

void UserEnvironment::release_if_unused(Variable& variable) {
  if (variable.owned != nullptr && !in_environment(variable.owned)) {
    free(variable.owned);
    variable.owned = nullptr;
  }
}

void UserEnvironment::sweep() {
  std::erase_if(orphans_, [](char* buffer) {
    if (in_environment(buffer)) return false;
    free(buffer);
    return true;
  });
  // A restored value stays ours until something else (setenv, a program's
  // DISPLAY UPON ENVIRONMENT-VALUE, the host's own restore) replaces it.
  for (auto it = variables_.begin(); it != variables_.end();) {
    release_if_unused(it->second);
    if (it->second.owned == nullptr && !it->second.put_since_reset) {
      it = variables_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace runcbl
