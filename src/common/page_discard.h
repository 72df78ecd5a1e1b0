// A job-path speed-up of the platform seam: clearing a large buffer by
// giving its pages back to the kernel instead of writing zeros over them.
// The linkage area uses it for buffers it has found to be private anonymous
// memory. Any thread, for memory that thread owns.
//
// Why it is safe: the pages of a private anonymous mapping that MADV_DONTNEED
// drops read as zero at the next access (Linux guarantees it for private
// anonymous memory, not for shared or file-backed memory). The buffer's
// mapping is checked in /proc/self/maps when the buffer is allocated, and a
// live allocation never moves to another mapping. Only whole pages inside
// the range are dropped; its partial first and last pages are written. When
// madvise fails, the range is written instead. Which pages are in memory or
// in swap comes from /proc/self/pagemap (its two bits that need no
// privilege); where that cannot be read, from mincore, which cannot tell a
// page in swap from one never written, so those pages are then given back.
#pragma once

#include <cstddef>

namespace vnl::platform {

// Ranges at least this large are given back rather than written.
inline constexpr std::size_t kDiscardMin = 256 * 1024;

// Whether [data, data + size) lies within one private anonymous mapping
// (heap or anonymous memory), whose pages read as zero once given back.
bool is_private_anonymous(const void* data, std::size_t size);

// Zero-fills [data, data + size). With `discardable` (the range is private
// anonymous memory), a large range past its first `resident` bytes is
// cleared by the kernel where it can be: the pages still in memory up to
// the last one are written when they are at most kDiscardMin bytes (giving
// them back would cost a flush of other processors' TLBs and a page fault
// at the next write), the pages past them, which read as zero unless one is
// in swap, are given back only then; more pages in memory than that are all
// given back. The first `resident` bytes, and the edges of pages, are
// written as usual.
void zero_fill(char* data, std::size_t size, bool discardable, std::size_t resident = 0) noexcept;

}  // namespace vnl::platform
