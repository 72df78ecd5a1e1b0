// The main routine of both worker programs: opens the channel, has the
// runtime context built, announces the worker and serves the server's
// messages until told to stop or a failure. Runs on the main thread and
// never returns: every run ends the process with an exit code.
#pragma once

namespace vnl {

[[noreturn]] void vnl_cobol_process(bool isbatch = false);

}  // namespace vnl
