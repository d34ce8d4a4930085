// The cipher of a "hibe" group, built from the group's files in the keystore.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_base/secret.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/cipher/hibe.hpp"
#include "qz_core/runtime/group_state.hpp"
#include "keystore_files.hpp"
#include "storage_paths.hpp"

namespace qz_core::cipher_build {

namespace {

// The bytes of `path`, none when the storage reports that it does not exist.
[[nodiscard]] Result<std::optional<Bytes>> read_optional(Storage& storage, const std::string& path) {
  if (!storage.exists(path)) return std::optional<Bytes>();
  auto bytes = storage.read_bytes_no_follow(path);
  if (!bytes) return std::unexpected(Error(std::move(bytes.error())));
  return std::optional<Bytes>(std::move(*bytes));
}

[[nodiscard]] Result<std::optional<qz_base::SecretBytes>> read_optional_secret(Storage& storage, const std::string& path) {
  auto bytes = read_optional(storage, path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<qz_base::SecretBytes>();
  return std::optional<qz_base::SecretBytes>(keystore_files::take_secret(**bytes));
}

// The history file's lines, each checked and brought to its canonical text.
// Every piece between line feeds is a line, empty ones included; a final
// line feed adds none.
[[nodiscard]] Result<std::vector<std::string>> parse_history(std::string_view group, std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  std::vector<std::string> history;
  history.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') {
      return std::unexpected(Error::invalid_config("hibe group " + std::string(group) + ": idpath history line " +
                                                   std::to_string(i + 1) + " contains CR"));
    }
    auto id = cipher::hibe::validate_identity_path(line);
    if (!id) return std::unexpected(std::move(id.error()));
    auto canonical = cipher::hibe::identity_to_path(id->labels());
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    history.push_back(std::move(*canonical));
  }
  return history;
}

}  // namespace

Result<SharedGroupCipher> build_hibe_cipher_with_storage(const std::string& keystore_dir, std::string_view group,
                                                         Storage& storage) {
  const std::string g(group);
  const auto path_of = [&](std::string_view suffix) { return storage_paths::join(keystore_dir, g + std::string(suffix)); };

  auto mpk = read_optional(storage, path_of(".hibe.mpk"));
  if (!mpk) return std::unexpected(std::move(mpk.error()));
  if (!*mpk) return std::unexpected(Error::invalid_config("hibe group " + g + ": no " + g + ".hibe.mpk in keystore"));

  auto idpath_bytes = read_optional(storage, path_of(".hibe.idpath"));
  if (!idpath_bytes) return std::unexpected(std::move(idpath_bytes.error()));
  if (!*idpath_bytes) {
    return std::unexpected(Error::invalid_config("hibe group " + g + ": no " + g + ".hibe.idpath in keystore"));
  }
  // Used as stored: a trailing line feed stays and fails the path check.
  std::string idpath((*idpath_bytes)->begin(), (*idpath_bytes)->end());
  if (!qz_base::is_utf8(idpath)) {
    return std::unexpected(Error::invalid_config("hibe group " + g + ": idpath is not utf-8"));
  }

  // The keys are handed over unexamined: the cipher reports a bad key when
  // it is needed for a decryption.
  auto sk = read_optional_secret(storage, path_of(".hibe.sk"));
  if (!sk) return std::unexpected(std::move(sk.error()));
  auto msk = read_optional_secret(storage, path_of(".hibe.msk"));
  if (!msk) return std::unexpected(std::move(msk.error()));

  std::vector<std::string> history;
  auto history_bytes = read_optional(storage, path_of(".hibe.idpath.history"));
  if (!history_bytes) return std::unexpected(std::move(history_bytes.error()));
  if (*history_bytes) {
    const std::string_view text(reinterpret_cast<const char*>((*history_bytes)->data()), (*history_bytes)->size());
    if (!qz_base::is_utf8(text)) {
      return std::unexpected(Error::invalid_config("hibe group " + g + ": idpath history is not utf-8"));
    }
    auto parsed = parse_history(g, text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    history = std::move(*parsed);
  }

  // Earlier keys, greatest file name first by bytes (so ".2" is read before
  // ".10"). The listed paths share the directory, so path order is name order.
  auto listing = storage.list(keystore_dir);
  if (!listing) return std::unexpected(Error(std::move(listing.error())));
  const std::string prefix = g + ".hibe.sk.previous.";
  std::vector<std::string> previous_paths;
  for (const std::string& path : *listing) {
    const auto name = keystore_files::plain_file_name(path);
    if (name && name->starts_with(prefix)) previous_paths.push_back(path);
  }
  std::sort(previous_paths.begin(), previous_paths.end(), std::greater<>());
  std::vector<qz_base::SecretBytes> previous;
  previous.reserve(previous_paths.size());
  for (const std::string& path : previous_paths) {
    auto bytes = storage.read_bytes_no_follow(path);
    if (!bytes) return std::unexpected(Error(std::move(bytes.error())));
    previous.push_back(keystore_files::take_secret(*bytes));
  }

  auto cipher = cipher::HibeCipher::create(**mpk, std::move(idpath), std::move(*sk), std::move(*msk),
                                           std::move(history), std::move(previous));
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  return std::make_shared<cipher::HibeCipher>(std::move(*cipher));
}

}  // namespace qz_core::cipher_build
