#include "common/path_rules.h"

#include <vector>

namespace vnl::path {

namespace {

char separator(Flavor flavor) noexcept { return flavor == Flavor::windows ? '\\' : '/'; }

// The drive part of a Windows path: "C:" or a UNC "\\server\share"; empty
// for POSIX paths and paths without one.
std::string_view drive_of(std::string_view p, Flavor flavor) noexcept {
  if (flavor != Flavor::windows) return {};
  if (p.size() >= 2 && p[1] == ':') return p.substr(0, 2);
  if (p.size() >= 2 && is_separator(p[0], flavor) && is_separator(p[1], flavor) &&
      (p.size() == 2 || !is_separator(p[2], flavor))) {
    // \\server\share: the drive runs to the separator after the share name.
    std::size_t i = 2;
    while (i < p.size() && !is_separator(p[i], flavor)) ++i;
    if (i >= p.size() || i == 2) return {};
    std::size_t j = i + 1;
    while (j < p.size() && !is_separator(p[j], flavor)) ++j;
    if (j == i + 1) return {};
    return p.substr(0, j);
  }
  return {};
}

}  // namespace

bool is_separator(char c, Flavor flavor) noexcept {
  return c == '/' || (flavor == Flavor::windows && c == '\\');
}

bool is_absolute(std::string_view p, Flavor flavor) noexcept {
  if (flavor == Flavor::posix) return !p.empty() && p[0] == '/';
  const std::string_view drive = drive_of(p, flavor);
  if (drive.size() > 2) return true;  // UNC
  const std::string_view rest = p.substr(drive.size());
  return !rest.empty() && is_separator(rest[0], flavor);
}

std::string directory_part(std::string_view p, Flavor flavor) {
  const std::string_view drive = drive_of(p, flavor);
  std::string_view rest = p.substr(drive.size());
  std::size_t last = rest.size();
  while (last > 0 && !is_separator(rest[last - 1], flavor)) --last;
  if (last == 0) return std::string(drive);  // no separator
  std::string_view head = rest.substr(0, last);
  std::size_t end = head.size();
  while (end > 0 && is_separator(head[end - 1], flavor)) --end;
  // Only separators before the last one: the root, kept as one separator.
  if (end == 0) return std::string(drive) + head[0];
  return std::string(drive) + std::string(head.substr(0, end));
}

std::string join(std::string_view a, std::string_view b, Flavor flavor) {
  if (flavor == Flavor::windows) {
    const std::string_view a_drive = drive_of(a, flavor);
    const std::string_view b_drive = drive_of(b, flavor);
    const std::string_view b_rest = b.substr(b_drive.size());
    if (!b_drive.empty() && b_drive != a_drive) return std::string(b);
    if (!b_rest.empty() && is_separator(b_rest[0], flavor)) {
      return std::string(b_drive.empty() ? a_drive : b_drive) + std::string(b_rest);
    }
    if (!b_drive.empty()) b = b_rest;  // same drive, relative rest
    if (a.empty()) return std::string(b);
    std::string out(a);
    // "C:" + "x" stays drive-relative: "C:x".
    const bool bare_drive = a_drive.size() == 2 && a.size() == 2;
    if (!is_separator(out.back(), flavor) && !bare_drive) out += separator(flavor);
    out += b;
    return out;
  }
  if (is_absolute(b, flavor) || a.empty()) return std::string(b);
  std::string out(a);
  if (!is_separator(out.back(), flavor)) out += '/';
  out += b;
  return out;
}

std::string normalize(std::string_view p, Flavor flavor) {
  const std::string_view drive = drive_of(p, flavor);
  std::string_view rest = p.substr(drive.size());
  const bool rooted = !rest.empty() && is_separator(rest[0], flavor);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_separator(rest[i], flavor)) ++i;
    std::size_t j = i;
    while (j < rest.size() && !is_separator(rest[j], flavor)) ++j;
    const std::string_view part = rest.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  const char sep = separator(flavor);
  std::string out(drive);
  if (flavor == Flavor::windows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  if (rooted) out += sep;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace vnl::path
