#include "common/path_rules.h"

#include <vector>

namespace vnl::path {

namespace {

char separator(Flavor flavor) noexcept { return flavor == Flavor::windows ? '\\' : '/'; }

// The drive part of a Windows path: "C:", or a UNC "\\server\share". Two
// leading separators always start a UNC drive, which runs to the separator
// after the share name or to the end of the path, so "\\server" alone stays a
// network name and never turns into a rooted local path. A separator is no
// drive letter: "\:a" is rooted, so normalising it keeps it what it is. Empty
// for POSIX paths and paths without a drive.
std::string_view drive_of(std::string_view p, Flavor flavor) noexcept {
  if (flavor != Flavor::windows || p.size() < 2) return {};
  if (is_separator(p[0], flavor) && is_separator(p[1], flavor)) {
    const auto next_separator = [&](std::size_t from) {
      while (from < p.size() && !is_separator(p[from], flavor)) ++from;
      return from;
    };
    const std::size_t server_end = next_separator(2);
    if (server_end == p.size()) return p;
    return p.substr(0, next_separator(server_end + 1));
  }
  if (p[1] == ':' && !is_separator(p[0], flavor)) return p.substr(0, 2);
  return {};
}

bool is_unc(std::string_view drive, Flavor flavor) noexcept {
  return !drive.empty() && is_separator(drive[0], flavor);
}

// Drive names compare without regard to ASCII case: "c:" and "C:" are one drive.
bool same_drive(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_separator(char c, Flavor flavor) noexcept {
  return c == '/' || (flavor == Flavor::windows && c == '\\');
}

bool is_absolute(std::string_view p, Flavor flavor) noexcept {
  if (flavor == Flavor::posix) return !p.empty() && p[0] == '/';
  const std::string_view drive = drive_of(p, flavor);
  if (is_unc(drive, flavor)) return true;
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
    std::string_view drive = drive_of(a, flavor);
    std::string rest(a.substr(drive.size()));
    const std::string_view b_drive = drive_of(b, flavor);
    const std::string_view b_rest = b.substr(b_drive.size());
    if (!b_rest.empty() && is_separator(b_rest[0], flavor)) {
      // A rooted B replaces A's path and keeps A's drive unless it has one.
      if (!b_drive.empty() || drive.empty()) drive = b_drive;
      rest = b_rest;
    } else {
      if (!b_drive.empty()) {
        if (!same_drive(b_drive, drive)) return std::string(b);
        drive = b_drive;
      }
      // "C:" + "x" stays drive-relative: "C:x".
      if (!rest.empty() && !is_separator(rest.back(), flavor)) rest += separator(flavor);
      rest += b_rest;
    }
    // A UNC drive needs a separator before a relative rest.
    if (is_unc(drive, flavor) && !rest.empty() && !is_separator(rest[0], flavor)) {
      return std::string(drive) + separator(flavor) + rest;
    }
    return std::string(drive) + rest;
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
  // A first component that reads as a drive ("C:x" of ".\C:x") would turn
  // the result into a path on that drive; the "." in front keeps the name.
  if (flavor == Flavor::windows && drive.empty() && !rooted && !parts.empty() &&
      parts[0].size() >= 2 && parts[0][1] == ':') {
    out += '.';
    out += sep;
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace vnl::path
