// Textual path rules shared by the configuration loader, the descriptor
// loader and the runtime host: directory part, join, normalisation. Pure
// functions without file-system access, in a POSIX and a Windows flavour
// (drives, "\" and "/" separators); kNative picks the running platform's.
#pragma once

#include <string>
#include <string_view>

#include "common/platform.h"

namespace vnl::path {

enum class Flavor { posix, windows };
inline constexpr Flavor kNative = platform::kWindows ? Flavor::windows : Flavor::posix;

bool is_separator(char c, Flavor flavor = kNative) noexcept;
bool is_absolute(std::string_view path, Flavor flavor = kNative) noexcept;

// The text before the last separator, less the separators at its end; a root
// stays a root; empty when the path holds no separator. On Windows the drive
// is kept in front ("C:\a" -> "C:\", "C:a" -> "C:"); two leading separators
// start a UNC drive "\\server\share", which runs to the separator after the
// share name or to the end of the path.
std::string directory_part(std::string_view path, Flavor flavor = kNative);

// B when B is absolute or A is empty; otherwise A, one separator unless A
// ends with one, and B. On Windows a B with another drive replaces A (drive
// letters compare without regard to case), a rooted B without a drive keeps
// A's drive, and a B on A's drive with a relative path continues A. A bare
// drive letter takes no separator ("C:" + "x" is "C:x"), a bare UNC drive
// does ("\\s\sh" + "x" is "\\s\sh\x").
std::string join(std::string_view a, std::string_view b, Flavor flavor = kNative);

// Repeated separators become one, a separator at the end goes, "." goes,
// ".." removes the component before it (below the root it goes; leading ".."
// of a relative path stay); on Windows "/" becomes "\", and a "." stays in
// front of a first component that would read as a drive (".\C:x"). Empty
// becomes ".".
std::string normalize(std::string_view path, Flavor flavor = kNative);

}  // namespace vnl::path
