#pragma once
// Helpers that make configured paths absolute. Paths are byte strings and
// come back as given; nothing is normalised.
#include <string>
#include <string_view>

namespace qz_core::pathutil {

// True for "/..." and for drive-letter paths "C:\..." / "C:/..." on every
// platform; false otherwise, the empty path included.
bool is_absolute_xplat_path(std::string_view path);

// `path` unchanged when absolute, else `base` joined with it by one "/"
// (none added when `base` is empty or already ends in "/").
std::string resolve(std::string_view base, std::string_view path);

}  // namespace qz_core::pathutil
