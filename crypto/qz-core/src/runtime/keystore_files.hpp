#pragma once
// Small helpers shared by the code that reads and writes keystore files.
#include <optional>
#include <string>
#include <string_view>

#include "qz_base/secret.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/storage.hpp"
#include "owned_files.hpp"

namespace qz_core::keystore_files {

// Key material moves into a self-wiping container; the plain buffer the
// storage handed out is wiped and emptied.
inline qz_base::SecretBytes take_secret(Bytes& bytes) {
  qz_base::SecretBytes s(bytes);
  if (!bytes.empty()) qz_base::secure_wipe(bytes.data(), bytes.size());
  bytes.clear();
  return s;
}

// The last component of a listed path when it is a plain, UTF-8 file name.
inline std::optional<std::string_view> plain_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (!qz_base::is_utf8(name)) return std::nullopt;
  return name;
}

// A name the keystore gives its files: the device's own three, and a
// group's files (the group name, then the kind of file), earlier HIBE keys
// kept as "{group}.hibe.sk.previous.{stamp}" among them.
inline bool is_keystore_file_name(std::string_view name) {
  if (name == "local.public" || name == "local.private" || name == "index_master.key") return true;
  constexpr std::string_view kGroupSuffixes[] = {
      ".ryx.state", ".ryx.mykit", ".jwe.mykey", ".jwe.sender",          ".jwe.recipients", ".hibe.msk",
      ".hibe.mpk",  ".hibe.sk",   ".hibe.idpath", ".hibe.idpath.history", ".hibe.grants"};
  for (std::string_view suffix : kGroupSuffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  }
  const std::size_t previous = name.find(".hibe.sk.previous.");
  return previous != std::string_view::npos && previous > 0;
}

// A keystore write first clears what killed writers of any keystore file
// left in `dir`: each such temporary file may hold a whole key.
inline void remove_dead_temps(const std::string& dir) { owned_files::remove_dead_temps(dir, is_keystore_file_name); }

}  // namespace qz_core::keystore_files
