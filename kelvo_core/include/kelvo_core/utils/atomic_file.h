#pragma once
// The one way the project replaces a file: the new contents go to a temporary file in the
// target's folder, which is then renamed over the target, so a failed save never leaves a
// partial or damaged file.
//
// - A symbolic link is followed (through every level) and its final target is replaced; the
//   link itself stays a link.
// - An existing target keeps its permission bits (and, where the caller may, its owner).
//   A new file gets the bits a plain create would give it (0666 less the umask).
// - A target whose permission bits do not let the caller write it (the owner, group or other
//   bits that apply to the caller, whatever the caller's privileges) is refused and left alone,
//   as is a target that is not a regular file.

#include <functional>
#include <string>
#include <string_view>

namespace kelvo {

// Writes `contents` to `path` as above. Returns an empty string on success, otherwise why the
// file could not be written (the target is unchanged).
std::string SaveFileAtomically(const std::string& path, std::string_view contents);

// The same for writers that open files by name: `write` fills the temporary file whose path it
// receives (it exists and is empty; the writer may truncate or recreate it) and returns whether
// it succeeded.
std::string SaveFileAtomically(const std::string& path, const std::function<bool(const std::string&)>& write);

}  // namespace kelvo
