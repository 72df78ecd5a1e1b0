// What the libFuzzer harnesses share: a property that does not hold aborts
// with its description, so that libFuzzer keeps the input as a crash; and a
// private directory for the harnesses whose code reads and makes files.
// Each harness runs on one thread.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/platform.h"

namespace vnl::fuzz {

[[noreturn]] inline void property_failed(const char* property, std::string_view detail) {
  std::fprintf(stderr, "property failed: %s\n  detail: %.*s\n", property,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(condition, detail)                                     \
  do {                                                                    \
    if (!(condition)) ::vnl::fuzz::property_failed(#condition, (detail)); \
  } while (0)

// A fresh directory, removed with the object (a crash leaves it behind for
// the post-mortem). It lies in /dev/shm where there is one: a disk file
// system flushes a file rewritten from the start when it is closed, which
// made the harnesses wait on the disk for most of their time.
class Sandbox {
 public:
  Sandbox() {
    std::error_code ec;
    const std::string base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : platform::temp_directory();
    std::string pattern = base + "/vnl_fuzz_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) property_failed("mkdtemp", pattern);
    root_ = pattern;
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const noexcept { return root_; }
  std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }

  void write(std::string_view name, std::string_view bytes) const {
    std::FILE* file = std::fopen(path(name).c_str(), "wb");
    if (file == nullptr) property_failed("open a sandbox file", name);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) property_failed("write a sandbox file", name);
  }

  // Removes every entry of the sandbox whose name is not in `keep`.
  void clear_except(std::initializer_list<std::string_view> keep) const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
      const std::string name = entry.path().filename().string();
      bool kept = false;
      for (const std::string_view k : keep) kept = kept || name == k;
      if (!kept) std::filesystem::remove_all(entry.path(), ec);
    }
  }

 private:
  std::string root_;
};

}  // namespace vnl::fuzz
