// The whole content of a file, for tests that check what was written.
#pragma once

#include <string>

#include "common/platform.h"

namespace vnl::test {

// The file's bytes; empty when it cannot be read.
inline std::string file_text(const std::string& path) {
  try {
    return platform::read_file(path);
  } catch (const platform::FileReadError&) {
    return "";
  }
}

}  // namespace vnl::test
