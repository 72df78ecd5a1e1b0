// Finding COBOL programs and cancelling them. A program named by a plain name
// is the entry point of that name in "<dir>/<name>.so", searched in each
// directory of the runtime variable CODE_PREFIX in turn (the current
// directory when CODE_PREFIX is unset or blank); a name with a directory part
// is a path, tried as given and with ".so" appended. The same search serves
// acu_cobol and every dynamic call of programs: this library takes over
// libcob's resolvers (cob_resolve_cobol for CALL "literal", cob_call_field
// for CALL identifier and SET ... TO ENTRY, cob_resolve_func for
// user-defined FUNCTIONs, cob_resolve for C code), which look beside the
// caller (another PROGRAM-ID of its file), then through CODE_PREFIX, then
// hand the name to libcob's own search (system routines, COB_LIBRARY_PATH,
// where libcob's errors apply). A CODE_PREFIX
// change between calls is thus honoured. Every module announces its cancel
// entry when it initialises (cob_set_cancel, also taken over, and not passed
// on: libcob's call table would otherwise find the module by name whatever
// CODE_PREFIX says), which is how cancel_all and CANCEL (cob_cancel) reach
// every program, whichever directory it came from. Main thread only.
#pragma once

#include <string>

namespace runcbl::programs {

// Most parameters that a program call passes; the rest are passed as null.
inline constexpr int kMaxParams = 16;

using ProgramEntry = int (*)(void*, void*, void*, void*, void*, void*, void*, void*, void*, void*,
                             void*, void*, void*, void*, void*, void*);

// The result of a search: the entry point, or the call error (1: no program
// file; 2: a file that cannot be loaded or lacks the entry point) with a
// message naming the name, the directories or the file.
struct Lookup {
  ProgramEntry entry = nullptr;
  int call_error = 0;
  std::string message;
};

// Finds the program `name` for acu_cobol. Found entries are cached per
// directory and file, so a repeated call costs a CODE_PREFIX read and a hash
// lookup; a name missing from a directory is looked for there again after a
// second at most.
Lookup find_program(const char* name);

// Runs the cancel entry of every module that has initialised, each in a
// guarded run, so that the next call of any of them starts with fresh
// WORKING-STORAGE. Returns the number of cancels that failed, with the
// first failure described in `message`.
int cancel_all(std::string& message);

}  // namespace runcbl::programs
