#pragma once
// Lexical path helpers of the file storage. Paths are byte strings; nothing
// here touches the file system or resolves symbolic links or "..".
#include <optional>
#include <string>
#include <string_view>

namespace qz_core::storage_paths {

// The path with repeated separators, "." components and trailing separators
// removed ("a//./b/" -> "a/b", "./x" -> "x", "/" stays, "." for a relative
// path with nothing left). Two paths with equal components give equal text.
std::string normalize(std::string_view path);

// Parent and final name of a normalized path. `parent` is empty for a bare
// name (and for "/", "." and ".."); `name` is absent when the last component
// is not a normal name ("/", ".", "..", "a/..").
struct Split {
  std::string parent;
  std::optional<std::string> name;
};
Split split(std::string_view normalized);

// `dir` joined with `name` by one separator ("" joins to `name` alone).
std::string join(std::string_view dir, std::string_view name);

}  // namespace qz_core::storage_paths
