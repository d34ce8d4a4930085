#pragma once
// Path helpers of the engine: making configured paths absolute, joining,
// and taking paths apart. Paths are byte strings and come back as given;
// nothing is normalised and nothing touches the file system.
#include <optional>
#include <string>
#include <string_view>

namespace qz_core::pathutil {

// True for "/..." and for drive-letter paths "C:\..." / "C:/..." on every
// platform; false otherwise, the empty path included.
bool is_absolute_xplat_path(std::string_view path);

// `path` unchanged when absolute, else `base` joined with it by one "/"
// (none added when `base` is empty or already ends in "/").
std::string resolve(std::string_view base, std::string_view path);

// Joins like a POSIX path library: `rel` when it starts with "/" or `base`
// is empty, else `base` and `rel` with one "/" between them (none added when
// `base` already ends in "/").
std::string join_path(std::string_view base, std::string_view rel);

// The parent as a component-wise path library gives it: none for the empty
// path and a lone root, the empty path for a bare name; trailing "/" and
// "." components after the first are no components of their own
// ("a/b/" and "a/b/." give "a", "/a" gives "/").
std::optional<std::string> parent_of(std::string_view path);

// The last component of a path, trailing separators ignored ("a/b/" gives
// "b"); the path itself when it has no separator.
std::string_view file_name_of(std::string_view path);

}  // namespace qz_core::pathutil
