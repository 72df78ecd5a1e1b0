#include "common/page_discard.h"

#include <sys/mman.h>
#include <unistd.h>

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
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) {
    std::memset(data, 0, size);
    return;
  }
  std::memset(data, 0, first - begin);
  std::memset(reinterpret_cast<char*>(last), 0, begin + size - last);
}

}  // namespace vnl::platform
