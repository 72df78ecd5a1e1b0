// The whole content of a file, for tests that check what was written.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vnl::test {

// The file's bytes; empty when it cannot be read.
inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vnl::test
