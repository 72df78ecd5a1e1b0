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
// so a call allocates nothing once the names are known.
//
// Time is linear in the number of variables: the environment array is ours
// and an index (open addressing, by name, to the position of the first
// entry of each name) finds an entry without a scan. glibc's setenv,
// putenv and unsetenv keep working on the array (they copy it when they
// grow it, and remove entries in place); the index is trusted only while
// `environ` is still our array with the length we know, and rebuilt from
// whatever `environ` holds otherwise. A reset removes all its names in one
// pass. Main thread only (the environment is shared by the whole process
// and glibc does not lock it against writers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace runcbl {

// Positions 0..n-1 of a sequence of names, found by name: open addressing
// over a table at most half full, which is kept between fillings so that
// filling it again allocates nothing. `name_of(position)` gives a name.
class NameIndex {
 public:
  // Empties the index and makes room for `count` positions.
  void clear(std::size_t count);
  // Whether `count` positions fit without a clear() first.
  bool fits(std::size_t count) const noexcept { return 2 * (count + 1) <= table_.size(); }
  // Enters `position` unless a position of the same name is in already.
  template <class NameOf>
  void insert(std::size_t position, NameOf name_of) noexcept {
    const std::string_view name = name_of(position);
    for (std::size_t at = start(name);; at = next(at)) {
      if (table_[at] == 0) {
        table_[at] = static_cast<std::uint32_t>(position + 1);
        return;
      }
      if (name_of(table_[at] - 1) == name) return;
    }
  }
  // The position entered for `name`, or kNone.
  template <class NameOf>
  std::size_t find(std::string_view name, NameOf name_of) const noexcept {
    for (std::size_t at = start(name); table_[at] != 0; at = next(at)) {
      if (name_of(table_[at] - 1) == name) return table_[at] - 1;
    }
    return kNone;
  }
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

 private:
  std::size_t start(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name) & (table_.size() - 1);
  }
  std::size_t next(std::size_t at) const noexcept { return (at + 1) & (table_.size() - 1); }

  std::vector<std::uint32_t> table_ = std::vector<std::uint32_t>(2);  // position + 1; 0 free
};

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

  // Whether `environ` is still our array of `count_` entries, so that the
  // index holds.
  bool in_step() const noexcept;
  // Makes whatever `environ` holds our array and indexes it.
  void adopt();
  // Indexes the `count_` entries of our array anew.
  void rebuild_index();
  // The slot of the first environment entry for `name`, or null. Needs
  // in_step().
  char** find_entry(std::string_view name) const noexcept;

  // Makes the environment read `name`=`value`: the entry in `slot` (the
  // first for the name) is rewritten or replaced, or one is added when
  // `slot` is null. Needs in_step().
  void install(std::string_view name, Variable& variable, char** slot, std::string_view value);
  // Appends an entry to the environment.
  void add_entry(char* buffer);

  using Variables = std::unordered_map<std::string, Variable, NameHash, std::equal_to<>>;
  Variables variables_;
  // The variables put since the last reset, which the reset visits.
  std::vector<Variables::value_type*> touched_;
  // Replaced buffers that the environment still pointed at (a name held
  // twice in environ); freed by a later reset once it no longer does.
  std::vector<char*> orphans_;
  // Names that a reset removes (views of keys of `variables_`), and their
  // index.
  std::vector<std::string_view> removed_;
  NameIndex removed_index_;
  // The environment array of ours (null until the first put), with room for
  // `capacity_` pointers; `count_` entries, then null.
  char** array_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  // The first entry of each name among those of `array_`.
  NameIndex index_;
};

}  // namespace runcbl
