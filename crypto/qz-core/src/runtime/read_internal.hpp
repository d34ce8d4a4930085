#pragma once
// Pieces the readers share: member lookups on a parsed line, the
// decryption of a line's group members, and the verified reader's walk.
// Private to the engine's reading code.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/chain.hpp"
#include "qz_core/json_text_reader.hpp"
#include "qz_core/runtime/read.hpp"

namespace qz_core::read::detail {

inline constexpr std::string_view kRyxKitSuffix = ".ryx.mykit";
inline constexpr std::string_view kHibeKeySuffix = ".hibe.sk";
inline constexpr std::string_view kJweKeySuffix = ".jwe.mykey";

inline ByteView bytes_of(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

inline std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The member's string, or the empty text when `v` is not an object, lacks
// the key, or holds another type there.
std::string_view text_member(const Json& v, std::string_view key);

// A group member of a line: an object holding "ciphertext" of any type.
bool is_group_member(const Json& value);

// The ciphertext text of a group member that a reader decrypts: the
// member is an object and its "ciphertext" a string.
const std::string* ciphertext_text(const Json& value);

// The non-empty pieces of a text split at line feeds, white space trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text);

// Which group members of a line a reader opens.
enum class GroupWalk {
  // The runtime's configured groups, in name order; a group it holds no
  // key for leaves no plaintext.
  Configured,
  // Every member holding a ciphertext text, in line order; a group without
  // a key is marked "$no_read_key", and each decoded ciphertext is kept
  // with its field hashes for the row hash.
  AllMembers,
};

// Decrypts the group members of `line` into `plaintext` (a payload, or a
// marker where one damaged ciphertext costs only its own group). Returns
// the text that turns the whole line into a parse-error entry: a
// ciphertext that is not base64, or a payload that is not JSON.
// Payloads are parsed with `json`, one reader per read.
std::optional<std::string> open_groups(const GroupStates& groups, const Json& line, GroupWalk walk,
                                       PlaintextMap& plaintext, RowHashGroups* row_groups, JsonTextReader& json);

// The verified read of the given files: one chain across all of them.
[[nodiscard]] Status verify_files(const ReadContext& ctx, std::span<const std::string> files, const ValidatedSink& sink);

// Error::NotImplemented naming the foreign reader kinds this keystore holds.
[[nodiscard]] Status refuse_foreign_verified(const ReadContext& ctx);

// The foreign read of one log with the keystore's ryx reader kits.
[[nodiscard]] Result<std::vector<ReadEntry>> read_foreign(const ReadContext& ctx, const std::string& path,
                                                          ForeignBadLines bad_lines);

}  // namespace qz_core::read::detail
