// The user environment: process environment variables that the host sets
// through ACPutEnvironment for the programs of a call and drops again with
// ACResetUserEnvironment. Programs read them with ACCEPT ... FROM ENVIRONMENT.
//
// glibc's setenv never frees a value that it replaces, so a host that puts
// changing values on every call would grow without bound. This module puts
// "NAME=VALUE" buffers of its own (replacing an existing entry in place, or
// appending one to an environment array of its own that grows by doubling)
// and frees each one as soon as the process environment no longer points at
// it, so memory stays flat over any number of puts and resets. A host puts
// much the same names on every call: a name keeps its record and buffer
// across resets, and a value that fits is written into the buffer it has,
// so a call allocates nothing once the names are known. A put scans the
// environment once; a reset removes all its names in one pass. glibc's
// setenv and putenv keep working on the array: they copy it when they grow
// it. Main thread only (the environment is shared by the whole process and
// glibc does not lock it against writers).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace runcbl {

class UserEnvironment {
 public:
  UserEnvironment() = default;
  UserEnvironment(const UserEnvironment&) = delete;
  UserEnvironment& operator=(const UserEnvironment&) = delete;
  ~UserEnvironment();

  // Sets `name` to `value` in the process environment. The first put of a
  // name since the last reset remembers the value it had (or its absence).
  // Returns false with the reason in `error` for a name that cannot be an
  // environment variable (empty, holding '=' or NUL) or a value holding NUL.
  bool put(std::string_view name, std::string_view value, std::string& error);

  // Gives every variable put since the last reset its remembered value back,
  // or removes it when it had none.
  void reset();

  // Records of names kept for reuse beyond this many are dropped by a reset
  // once their variable is out of the environment: names that change from
  // call to call cost an allocation, never memory.
  static constexpr std::size_t kKeptNames = 64;

 private:
  struct Variable {
    char* owned = nullptr;         // "NAME=VALUE" buffer of ours, maybe in environ
    std::size_t room = 0;          // the longest value `owned` holds
    bool put_since_reset = false;  // `had_value` and `previous` are meaningful
    bool had_value = false;        // the name was set before the first put
    std::string previous;          // its value then
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };

  // Makes the environment read `name`=`value`: the entry in `slot` (the
  // first for the name) is rewritten or replaced, or one is added when
  // `slot` is null (the environment then has `count` entries).
  void install(std::string_view name, Variable& variable, char** slot, std::string_view value,
               std::size_t count);
  // Appends an entry to the environment of `count` entries.
  void add_entry(char* buffer, std::size_t count);
  // Frees `variable.owned` unless the environment still points at it.
  static void release_if_unused(Variable& variable);

  std::unordered_map<std::string, Variable, NameHash, std::equal_to<>> variables_;
  // Replaced buffers that the environment still pointed at (a name held
  // twice in environ); freed by a later reset once it no longer does.
  std::vector<char*> orphans_;
  // Names that a reset removes; kept to reuse its room.
  std::vector<std::string_view> removed_;
  // The environment array of ours (null until the first entry added), with
  // room for `capacity_` pointers, null past the last entry.
  char** array_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace runcbl
