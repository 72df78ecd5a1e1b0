#include "common/page_discard.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace vnl::platform {

bool is_private_anonymous(const void* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto end = begin + size;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // "start-end perms offset dev inode [path]"
    unsigned long lo = 0;
    unsigned long hi = 0;
    char perms[8] = {};
    unsigned long offset = 0;
    char dev[16] = {};
    unsigned long inode = 0;
    char path[64] = {};
    const int fields = std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %63s", &lo, &hi, perms,
                                   &offset, dev, &inode, path);
    if (fields < 6 || begin < lo || begin >= hi) continue;
    const bool anonymous = inode == 0 && (fields == 6 || std::string_view(path) == "[heap]");
    return end <= hi && perms[3] == 'p' && perms[1] == 'w' && anonymous;
  }
  return false;
}

namespace {

// The length of [first, first + length) up to the end of its last page in
// memory (0 when none is), or `length` when the kernel cannot tell. Both are
// page-aligned. Looks from the end, a bounded number of pages at a time.
std::size_t length_in_memory(std::uintptr_t first, std::size_t length, std::size_t page) noexcept {
  constexpr std::size_t kPagesPerLook = 1024;
  unsigned char in_memory[kPagesPerLook];
  std::size_t end = length;
  while (end > 0) {
    const std::size_t pages = std::min(end / page, kPagesPerLook);
    const std::size_t start = end - pages * page;
    if (::mincore(reinterpret_cast<void*>(first + start), pages * page, in_memory) != 0) {
      return length;
    }
    for (std::size_t i = pages; i > 0; --i) {
      if ((in_memory[i - 1] & 1) != 0) return start + i * page;
    }
    end = start;
  }
  return 0;
}

}  // namespace

void zero_fill(char* data, std::size_t size, bool discardable, std::size_t resident) noexcept {
  if (resident >= size || !discardable || size - resident < kDiscardMin) {
    std::memset(data, 0, size);
    return;
  }
  std::memset(data, 0, resident);
  data += resident;
  size -= resident;
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  // Pages that are in memory are written when there are few of them: giving
  // them back would cost every processor that ran a thread of this process a
  // TLB flush now and the next writer a page fault per page. The pages past
  // the last one in memory are given back all the same: a page that went to
  // swap reads as not in memory and may hold old bytes.
  std::uintptr_t keep = length_in_memory(first, last - first, page);
  if (keep > kDiscardMin) keep = 0;
  std::memset(data, 0, first + keep - begin);
  if (first + keep < last &&
      ::madvise(reinterpret_cast<void*>(first + keep), last - first - keep, MADV_DONTNEED) != 0) {
    std::memset(reinterpret_cast<char*>(first + keep), 0, last - first - keep);
  }
  std::memset(reinterpret_cast<char*>(last), 0, begin + size - last);
}

}  // namespace vnl::platform
