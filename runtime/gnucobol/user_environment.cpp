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

// The slot of the first environment entry for `name`, or null; `count`
// receives the number of entries when there is none.
char** find_entry(std::string_view name, std::size_t* count = nullptr) {
  char** entry = environ;
  for (; entry != nullptr && *entry != nullptr; ++entry) {
    if (names(*entry, name)) return entry;
  }
  if (count != nullptr) *count = entry == nullptr ? 0 : static_cast<std::size_t>(entry - environ);
  return nullptr;
}

bool in_environment(const char* buffer) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (*entry == buffer) return true;
  }
  return false;
}

// A "NAME=VALUE" buffer with room for values of `room` bytes.
char* make_entry(std::string_view name, std::string_view value, std::size_t room) {
  char* buffer = static_cast<char*>(malloc(name.size() + room + 2));
  if (buffer == nullptr) throw std::bad_alloc();
  memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '=';
  memcpy(buffer + name.size() + 1, value.data(), value.size());
  buffer[name.size() + value.size() + 1] = '\0';
  return buffer;
}

// Whether a buffer with room for `room` bytes of value serves for `value`:
// it holds it, and a large one left by a long value does not stay for
// short ones.
bool serves(std::size_t room, std::string_view value) {
  return value.size() <= room && room - value.size() <= 4096;
}

void rewrite_value(char* buffer, std::string_view name, std::string_view value) {
  memcpy(buffer + name.size() + 1, value.data(), value.size());
  buffer[name.size() + value.size() + 1] = '\0';
}

// Whether the entry in `slot` reads exactly "name=value".
bool holds(char** slot, std::string_view name, std::string_view value) {
  const char* text = *slot + name.size() + 1;
  return strncmp(text, value.data(), value.size()) == 0 && text[value.size()] == '\0';
}

}  // namespace

UserEnvironment::~UserEnvironment() {
  // Buffers still in the environment, and our array while it is the
  // environment, must outlive this object; the rest go.
  for (auto& [name, variable] : variables_) release_if_unused(variable);
  if (array_ != nullptr && environ != array_) free(array_);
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
  auto it = variables_.find(name);
  if (it == variables_.end()) it = variables_.emplace(std::string(name), Variable{}).first;
  Variable& variable = it->second;
  std::size_t count = 0;
  char** slot = find_entry(name, &count);
  if (!variable.put_since_reset) {
    variable.had_value = slot != nullptr;
    if (slot != nullptr) variable.previous.assign(*slot + name.size() + 1);
    variable.put_since_reset = true;
  }
  if (slot != nullptr && holds(slot, name, value)) return true;  // already so
  install(name, variable, slot, value, count);
  return true;
}

void UserEnvironment::add_entry(char* buffer, std::size_t count) {
  // glibc's putenv would scan the environment again and reallocate the
  // array for every entry added; an array of our own grows by doubling. When
  // someone else has replaced the array since, ours is no longer in use.
  if (environ != array_ || count + 2 > capacity_) {
    const std::size_t capacity = (count + 2) * 2;
    auto* array = static_cast<char**>(malloc(capacity * sizeof(char*)));
    if (array == nullptr) throw std::bad_alloc();
    if (count != 0) memcpy(array, environ, count * sizeof(char*));
    array[count] = nullptr;
    char** previous = array_;
    environ = array;
    array_ = array;
    capacity_ = capacity;
    free(previous);
  }
  environ[count] = buffer;
  environ[count + 1] = nullptr;
}

void UserEnvironment::install(std::string_view name, Variable& variable, char** slot,
                              std::string_view value, std::size_t count) {
  if (variable.owned != nullptr && slot != nullptr && *slot == variable.owned) {
    // Our entry is the variable: rewritten where it stands when the value
    // fits, or replaced by a larger one.
    if (serves(variable.room, value)) {
      rewrite_value(variable.owned, name, value);
      return;
    }
    char* buffer = make_entry(name, value, value.size());
    *slot = buffer;
    free(variable.owned);
    variable.owned = buffer;
    variable.room = value.size();
    return;
  }
  // Someone else's entry is the variable, or none is. Our buffer is out of
  // the environment then, unless as a second entry of the name: that one
  // waits for a reset to free it.
  if (variable.owned != nullptr && slot != nullptr && in_environment(variable.owned)) {
    orphans_.push_back(variable.owned);
    variable.owned = nullptr;
  }
  if (variable.owned != nullptr && serves(variable.room, value)) {
    rewrite_value(variable.owned, name, value);
  } else {
    char* buffer = make_entry(name, value, value.size());
    free(variable.owned);
    variable.owned = buffer;
    variable.room = value.size();
  }
  if (slot != nullptr) {
    *slot = variable.owned;
  } else {
    add_entry(variable.owned, count);
  }
}

void UserEnvironment::reset() {
  removed_.clear();  // names that had no value before
  for (auto& [name, variable] : variables_) {
    if (!variable.put_since_reset) continue;
    variable.put_since_reset = false;
    if (variable.had_value) {
      std::size_t count = 0;
      char** slot = find_entry(name, &count);
      if (slot == nullptr || !holds(slot, name, variable.previous)) {
        install(name, variable, slot, variable.previous, count);
      }
    } else {
      removed_.push_back(name);
    }
  }
  if (!removed_.empty()) {
    // One pass removes every entry of those names, whoever put them, and
    // keeps the order of the others.
    char** kept = environ;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      bool drop = false;
      for (std::string_view name : removed_) drop = drop || names(*entry, name);
      if (!drop) *kept++ = *entry;
    }
    if (kept != nullptr) *kept = nullptr;
    // Their buffers are out of the environment now, kept for the next put
    // of the name while there are few names.
    if (variables_.size() > kKeptNames) {
      for (std::string_view name : removed_) {
        const auto it = variables_.find(name);
        free(it->second.owned);
        variables_.erase(it);  // `name` views this key: not used after
      }
    }
    removed_.clear();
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
