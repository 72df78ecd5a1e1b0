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
// madvise fails, the range is written instead.
#pragma once

#include <cstddef>

namespace vnl::platform {

// Ranges at least this large are given back rather than written.
inline constexpr std::size_t kDiscardMin = 256 * 1024;

// Whether [data, data + size) lies within one private anonymous mapping
// (heap or anonymous memory), whose pages read as zero once given back.
bool is_private_anonymous(const void* data, std::size_t size);

// Zero-fills [data, data + size). With `discardable` (the range is private
// anonymous memory), a large range past its first `resident` bytes gives its
// whole pages back to the kernel instead of writing them: they read as zero
// again at once and cost a page fault only when written next. Of those, the
// pages still in memory up to the last one are written instead when they are
// at most kDiscardMin bytes, which saves a flush of other processors' TLBs.
// The first `resident` bytes, and the edges of pages, are written as usual.
void zero_fill(char* data, std::size_t size, bool discardable, std::size_t resident = 0) noexcept;

}  // namespace vnl::platform
