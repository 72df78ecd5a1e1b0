#include "common/page_discard.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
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

// What a range of whole pages holds: where its last page in memory ends
// (0 when none is), and whether a page past that one is in swap. A page
// that is neither reads as zero.
struct PageScan {
  std::size_t in_memory = 0;
  bool past_in_swap = true;  // so unless the kernel has said otherwise
};

// The page map of this process, read for the two bits of each page table
// entry that need no privilege: in memory (63) and in swap (62). Opened
// once; a child made by fork() opens its own, since the descriptor would
// still show its parent's pages.
constexpr std::uint64_t kPageInMemory = std::uint64_t{1} << 63;
constexpr std::uint64_t kPageInSwap = std::uint64_t{1} << 62;
std::atomic<int> page_map_fd{-2};  // -2: not opened yet; -1: cannot be read

int page_map() noexcept {
  int fd = page_map_fd.load(std::memory_order_acquire);
  if (fd != -2) return fd;
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      const int inherited = page_map_fd.exchange(-2);
      if (inherited >= 0) ::close(inherited);
    });
  });
  fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  int expected = -2;
  if (!page_map_fd.compare_exchange_strong(expected, fd < 0 ? -1 : fd)) {
    if (fd >= 0) ::close(fd);  // another thread was first
    return expected;
  }
  return fd < 0 ? -1 : fd;
}

// What the kernel says of each page: a page neither in memory nor perhaps
// in swap reads as zero.
constexpr unsigned char kInMemory = 1;
constexpr unsigned char kMaybeInSwap = 2;
constexpr std::size_t kPagesPerLook = 512;

// Fills `states` for the `pages` pages from `at`; false when the kernel
// cannot tell.
using Look = bool (*)(std::uintptr_t at, std::size_t pages, std::size_t page,
                      unsigned char* states);

bool look_in_page_map(std::uintptr_t at, std::size_t pages, std::size_t page,
                      unsigned char* states) {
  const int fd = page_map();
  std::uint64_t entries[kPagesPerLook];
  const auto bytes = static_cast<ssize_t>(pages * sizeof entries[0]);
  const auto offset = static_cast<off_t>(at / page * sizeof entries[0]);
  if (fd < 0 || ::pread(fd, entries, static_cast<std::size_t>(bytes), offset) != bytes) {
    return false;
  }
  for (std::size_t i = 0; i < pages; ++i) {
    states[i] = static_cast<unsigned char>(((entries[i] & kPageInMemory) != 0 ? kInMemory : 0) |
                                           ((entries[i] & kPageInSwap) != 0 ? kMaybeInSwap : 0));
  }
  return true;
}

// mincore tells a page in swap from one never written by neither bit: every
// page not in memory may be in swap.
bool look_in_memory(std::uintptr_t at, std::size_t pages, std::size_t page,
                    unsigned char* states) {
  if (::mincore(reinterpret_cast<void*>(at), pages * page, states) != 0) return false;
  for (std::size_t i = 0; i < pages; ++i) {
    states[i] = (states[i] & 1) != 0 ? kInMemory : kMaybeInSwap;
  }
  return true;
}

// The range [first, first + length) of whole pages, looked at from its end
// a bounded number of pages at a time; nothing when the kernel cannot tell.
std::optional<PageScan> scan_pages(Look look, std::uintptr_t first, std::size_t length,
                                   std::size_t page) noexcept {
  unsigned char states[kPagesPerLook];
  PageScan scan;
  scan.past_in_swap = false;
  std::size_t end = length;
  while (end > 0) {
    const std::size_t pages = std::min(end / page, kPagesPerLook);
    const std::size_t start = end - pages * page;
    if (!look(first + start, pages, page, states)) return std::nullopt;
    for (std::size_t i = pages; i > 0; --i) {
      if ((states[i - 1] & kInMemory) != 0) {
        scan.in_memory = start + i * page;
        return scan;
      }
      if ((states[i - 1] & kMaybeInSwap) != 0) scan.past_in_swap = true;
    }
    end = start;
  }
  return scan;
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
  // TLB flush now and the next writer a page fault per page. Past the last
  // page in memory, pages are given back only when one of them may be in
  // swap, which is where old bytes could still be; the others read as zero.
  std::optional<PageScan> found = scan_pages(look_in_page_map, first, last - first, page);
  if (!found) found = scan_pages(look_in_memory, first, last - first, page);
  // Nothing known, or too much in memory to write: every page is given back.
  PageScan scan = found && found->in_memory <= kDiscardMin ? *found : PageScan{};
  const std::uintptr_t keep = first + scan.in_memory;
  std::memset(data, 0, keep - begin);
  if (keep < last && scan.past_in_swap &&
      ::madvise(reinterpret_cast<void*>(keep), last - keep, MADV_DONTNEED) != 0) {
    std::memset(reinterpret_cast<char*>(keep), 0, last - keep);
  }
  std::memset(reinterpret_cast<char*>(last), 0, begin + size - last);
}

}  // namespace vnl::platform
