// RUNCBL_EXPORT marks what libruncbl.so exports: the runtime's C interface
// and the libcob entry points it takes over. The library is built with
// hidden visibility, so nothing else leaves it.
#pragma once

#define RUNCBL_EXPORT __attribute__((visibility("default")))
