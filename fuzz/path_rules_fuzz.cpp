// The path rules in both flavours on arbitrary paths: the input is the path
// A, then after its first zero byte (if any) the path B. The directory part
// is a prefix of the path; normalisation is never empty, keeps the path
// absolute or relative, and a second pass changes nothing; a POSIX result
// has no empty or "." component and ".." only at the start of a relative
// path; a Windows result has no "/"; joining ends with B.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/path_rules.h"
#include "fuzz_support.h"

namespace {

using vnl::path::Flavor;

void check_posix_normal_form(const std::string& n) {
  if (n == "." || n == "/") return;
  FUZZ_CHECK(!n.ends_with('/'), n);
  const bool rooted = n.starts_with('/');
  bool leading = !rooted;  // still among the leading ".." of a relative path
  for (std::size_t i = rooted ? 1 : 0; i <= n.size();) {
    std::size_t j = n.find('/', i);
    if (j == std::string::npos) j = n.size();
    const std::string_view part(n.data() + i, j - i);
    FUZZ_CHECK(!part.empty() && part != ".", n);
    if (part == "..") {
      FUZZ_CHECK(leading, n);
    } else {
      leading = false;
    }
    i = j + 1;
  }
}

void check(std::string_view a, std::string_view b, Flavor flavor) {
  namespace path = vnl::path;
  for (const std::string_view p : {a, b}) {
    FUZZ_CHECK(p.starts_with(path::directory_part(p, flavor)), p);
    const std::string n = path::normalize(p, flavor);
    FUZZ_CHECK(!n.empty(), p);
    FUZZ_CHECK(path::normalize(n, flavor) == n, n);
    FUZZ_CHECK(path::is_absolute(n, flavor) == path::is_absolute(p, flavor), p);
    if (flavor == Flavor::posix) {
      check_posix_normal_form(n);
    } else {
      FUZZ_CHECK(n.find('/') == std::string::npos, n);
    }
  }
  const std::string joined = path::join(a, b, flavor);
  if (flavor == Flavor::posix) {
    FUZZ_CHECK(joined.ends_with(b), joined);
    if (!a.empty() && !path::is_absolute(b, flavor)) FUZZ_CHECK(joined.starts_with(a), joined);
    if (path::is_absolute(b, flavor) || a.empty()) FUZZ_CHECK(joined == b, joined);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = input.find('\0');
  const std::string_view a = input.substr(0, zero);
  const std::string_view b = zero == std::string_view::npos ? "" : input.substr(zero + 1);
  check(a, b, Flavor::posix);
  check(a, b, Flavor::windows);
  return 0;
}
