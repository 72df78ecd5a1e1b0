// The buffers of LCMalloc and LCMfree: where the host keeps what a COBOL
// program reads and writes (the session, request and response buffers),
// each in pages of its own between inaccessible pages, so that a program
// that writes past a buffer faults at the first byte instead of corrupting
// the host's memory. Any thread.
//
// What LCMalloc(size) returns, which the host may rely on:
//   - `size` bytes (1 when size is 0) of fresh private anonymous memory
//     (a mapping of its own, no file behind it), all zero;
//   - ending exactly where an inaccessible page begins: reading or writing
//     the byte at buffer + size raises SIGSEGV, which a running program
//     reports as exit code 5 (COBOL_SIGNAL);
//   - starting after an inaccessible page too, with less than a page of
//     accessible slack in between (the size rounded up to whole pages,
//     less the size): writes before the buffer fault once they pass it;
//   - aligned at its start only as far as the size allows (a size that is
//     a multiple of 16 gives a 16-byte aligned buffer; a page multiple, a
//     page aligned one);
//   - or null when the memory cannot be had, with the reason in the
//     runtime log.
// LCMfree(buffer) unmaps it: every later access faults. It ignores null,
// and refuses, with a message in the runtime log and nothing freed, a
// pointer that LCMalloc did not return or that was freed already.
#pragma once

#include <cstddef>

namespace runcbl::buffer_pages {

void* allocate(std::size_t size) noexcept;
void release(void* buffer) noexcept;

}  // namespace runcbl::buffer_pages
