// The runtime log: the file named with "-e" on the runtime command line.
// Runtime messages, libcob's error output and trace lines go there, one line
// each, never to the host's standard output or error. Without "-e" the lines
// go to standard error. Any thread; lines are written whole under a mutex.
#pragma once

#include <stdio.h>

#include <string>

namespace runcbl::runtime_log {

// Opens (creating or appending to) the log at `path`, close-on-exec so that
// no process a program starts inherits it. On failure returns false with
// the reason in `error`; the log then stays on standard error.
bool open(const std::string& path, std::string& error);

// Writes one line: local time, process id, the formatted message, a line end.
// The message must not hold the line end. Never fails loudly.
void write(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The open log file, or null when there is none. Owned by this module.
FILE* file();

}  // namespace runcbl::runtime_log
