#include "user_environment.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <unordered_set>

namespace runcbl {

namespace {

// The name part of an environment entry ("NAME=VALUE", or a bare "NAME").
std::string_view entry_name(const char* entry) {
  return {entry, static_cast<std::size_t>(strchrnul(entry, '=') - entry)};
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

// Whether the environment points at `buffer`: a scan, for the rare buffer
// that may be a second entry of its name, which the index does not know.
bool in_environment(const char* buffer) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (*entry == buffer) return true;
  }
  return false;
}

}  // namespace

UserEnvironment::~UserEnvironment() {
  // Buffers still in the environment, and our array while it is the
  // environment, must outlive this object; the rest go. Without memory for
  // the set, nothing is freed (the process is ending anyway).
  try {
    std::unordered_set<const char*> in_use;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      in_use.insert(*entry);
    }
    for (auto& [name, variable] : variables_) {
      if (variable.owned != nullptr && in_use.count(variable.owned) == 0) free(variable.owned);
    }
    for (char* buffer : orphans_) {
      if (in_use.count(buffer) == 0) free(buffer);
    }
  } catch (...) {
  }
  if (array_ != nullptr && environ != array_) free(array_);
}

bool UserEnvironment::in_step() const noexcept {
  return array_ != nullptr && environ == array_ && array_[count_] == nullptr &&
         (count_ == 0 || array_[count_ - 1] != nullptr);
}

void UserEnvironment::adopt() {
  std::size_t count = 0;
  while (environ != nullptr && environ[count] != nullptr) ++count;
  if (environ != array_ || array_ == nullptr) {
    // Someone else's array (the process's first, or one that setenv made):
    // copied into one of ours, which then grows by doubling.
    const std::size_t capacity = std::max<std::size_t>((count + 2) * 2, 16);
    auto* array = static_cast<char**>(malloc(capacity * sizeof(char*)));
    if (array == nullptr) throw std::bad_alloc();
    if (count != 0) memcpy(array, environ, count * sizeof(char*));
    array[count] = nullptr;
    char** previous = array_;
    environ = array;
    array_ = array;
    capacity_ = capacity;
    free(previous);  // no longer the environment, since environ was not it
  }
  count_ = count;
  rebuild_index();
}

void NameIndex::clear(std::size_t count) {
  std::size_t size = 16;
  while (size < 2 * (count + 1)) size *= 2;
  // Shrinks after many names have gone, so that clearing it costs no more
  // than the names it is for.
  if (table_.size() < size || table_.size() > 4 * size) {
    table_.assign(size, 0);
  } else {
    std::fill(table_.begin(), table_.end(), 0);
  }
}

void UserEnvironment::rebuild_index() {
  index_.clear(count_);
  const auto name_of = [this](std::size_t position) { return entry_name(array_[position]); };
  for (std::size_t position = 0; position < count_; ++position) index_.insert(position, name_of);
}

char** UserEnvironment::find_entry(std::string_view name) const noexcept {
  // The index has the position of an entry whose name part is `name`.
  const std::size_t position =
      index_.find(name, [this](std::size_t at) { return entry_name(array_[at]); });
  return position != NameIndex::kNone ? array_ + position : nullptr;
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
  if (!in_step()) adopt();
  char** slot = find_entry(name);
  if (!variable.put_since_reset) {
    touched_.push_back(&*it);  // first: a failure here changes nothing
    variable.had_value = slot != nullptr;
    if (slot != nullptr) variable.previous.assign(*slot + name.size() + 1);
    variable.put_since_reset = true;
  }
  if (slot != nullptr && holds(slot, name, value)) return true;  // already so
  install(name, variable, slot, value);
  return true;
}

void UserEnvironment::add_entry(char* buffer) {
  // glibc's putenv would scan the environment again and reallocate the
  // array for every entry added; ours grows by doubling.
  if (count_ + 2 > capacity_) {
    const std::size_t capacity = (count_ + 2) * 2;
    auto* array = static_cast<char**>(malloc(capacity * sizeof(char*)));
    if (array == nullptr) throw std::bad_alloc();
    memcpy(array, array_, count_ * sizeof(char*));
    char** previous = array_;
    environ = array;
    array_ = array;
    capacity_ = capacity;
    free(previous);
  }
  array_[count_] = buffer;
  array_[count_ + 1] = nullptr;
  ++count_;
  if (index_.fits(count_)) {
    index_.insert(count_ - 1, [this](std::size_t at) { return entry_name(array_[at]); });
  } else {
    rebuild_index();
  }
}

void UserEnvironment::install(std::string_view name, Variable& variable, char** slot,
                              std::string_view value) {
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
    add_entry(variable.owned);
  }
}

void UserEnvironment::reset() {
  if (touched_.empty() && orphans_.empty()) return;
  if (!in_step()) adopt();
  removed_.clear();  // names that had no value before
  for (auto* touched : touched_) {
    const std::string& name = touched->first;
    Variable& variable = touched->second;
    if (!variable.put_since_reset) continue;  // a put that failed, or listed twice
    variable.put_since_reset = false;
    if (variable.had_value) {
      char** slot = find_entry(name);
      if (slot == nullptr || !holds(slot, name, variable.previous)) {
        install(name, variable, slot, variable.previous);
      }
    } else {
      removed_.push_back(name);
    }
  }
  touched_.clear();
  if (!removed_.empty()) {
    // One pass removes every entry of those names, whoever put them, and
    // keeps the order of the others.
    const auto removed_name = [this](std::size_t at) { return removed_[at]; };
    removed_index_.clear(removed_.size());
    for (std::size_t i = 0; i < removed_.size(); ++i) removed_index_.insert(i, removed_name);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (removed_index_.find(entry_name(array_[i]), removed_name) == NameIndex::kNone) {
        array_[kept++] = array_[i];
      }
    }
    array_[kept] = nullptr;
    count_ = kept;
    rebuild_index();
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
    std::unordered_set<const char*> in_use(array_, array_ + count_);
    std::erase_if(orphans_, [&in_use](char* buffer) {
      if (in_use.count(buffer) != 0) return false;
      free(buffer);
      return true;
    });
  }
}

}  // namespace runcbl
