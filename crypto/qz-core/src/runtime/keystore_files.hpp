#pragma once
// Small helpers shared by the code that reads keystore files.
#include <optional>
#include <string_view>

#include "qz_base/secret.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/storage.hpp"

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

}  // namespace qz_core::keystore_files
