// The files and directories that a worker asks its server to delete once it
// has ended: the register messages it sends ("delete" a file, "deltree" a
// directory), which WorkerProcess collects and carries out. Removal works on
// open directory handles and never follows a symbolic link: a link inside a
// registered directory is removed as a link, its target stays. Plain
// functions; any thread, but removing a tree that another process is
// changing may fail part-way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vnl::server {

// One registered action: its kind and the path it names, as the worker sent
// them (the value keeps any further "|").
struct CleanupAction {
  std::string kind;
  std::string path;
};

// The action that a register message carries; nothing when the message is
// not a register message or has no value after its kind.
std::optional<CleanupAction> read_cleanup_action(std::string_view message);

// Carries out one action and says what happened: "removed" or "already gone".
// Fails with "OSError" naming the path when the removal fails part-way, and
// refuses ("AssertionError", nothing touched) a kind other than "delete" and
// "deltree", a path that is not absolute, is the root or holds a "." or ".."
// component, a "delete" that names a directory, and a "deltree" that names
// anything but a directory, a symbolic link included. Directories above the
// named entry are taken as they are, links included: the worker named them.
std::string carry_out(const CleanupAction& action);

}  // namespace vnl::server
