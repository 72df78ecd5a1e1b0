// Each buffer is one mapping: a guard page, the buffer's pages (read and
// write), a guard page. The buffer sits at the end of its pages. The table
// of live buffers, under a mutex, is how release() finds a mapping and
// knows the pointers it may unmap.
#include "buffer_pages.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

#include "runtime_log.h"

namespace runcbl::buffer_pages {
namespace {

struct Mapping {
  void* base;
  std::size_t length;
};

struct Table {
  std::mutex mutex;
  std::unordered_map<void*, Mapping> live;  // key: the buffer handed out
};

// Never destroyed: the host may free its buffers while the process ends.
Table& table() {
  static Table* const instance = new Table;
  return *instance;
}

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

void* allocate(std::size_t size) noexcept {
  if (size == 0) size = 1;
  const std::size_t page = page_size();
  if (size > SIZE_MAX - 3 * page) {
    runtime_log::write("LCMalloc: %zu bytes cannot be mapped", size);
    return nullptr;
  }
  const std::size_t data = (size + page - 1) / page * page;
  const std::size_t length = data + 2 * page;
  // Reserved inaccessible, then the middle opened: fresh anonymous pages
  // read as zero, and the guard pages never count as memory in use.
  void* base = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    runtime_log::write("LCMalloc: cannot map %zu bytes: %s", size, strerror(errno));
    return nullptr;
  }
  char* pages = static_cast<char*>(base) + page;
  if (mprotect(pages, data, PROT_READ | PROT_WRITE) != 0) {
    runtime_log::write("LCMalloc: cannot open %zu bytes: %s", size, strerror(errno));
    munmap(base, length);
    return nullptr;
  }
  char* buffer = pages + (data - size);
  try {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.live.emplace(buffer, Mapping{base, length});
  } catch (const std::bad_alloc&) {
    runtime_log::write("LCMalloc: out of memory recording a buffer of %zu bytes", size);
    munmap(base, length);
    return nullptr;
  }
  return buffer;
}

void release(void* buffer) noexcept {
  if (buffer == nullptr) return;
  Mapping mapping{};
  {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.live.find(buffer);
    if (it == t.live.end()) {
      runtime_log::write(
          "LCMfree: %p is not a buffer of LCMalloc, or was freed already; left alone", buffer);
      return;
    }
    mapping = it->second;
    t.live.erase(it);
  }
  if (munmap(mapping.base, mapping.length) != 0) {
    runtime_log::write("LCMfree: cannot unmap the buffer at %p: %s", buffer, strerror(errno));
  }
}

}  // namespace runcbl::buffer_pages
