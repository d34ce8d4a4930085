#pragma once
// Per recipient group: the cipher that encrypts and decrypts its fields,
// the keyed state of its index tokens and its configured AAD; and the
// construction of all of them from the configuration and the keystore.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qz_base/secret.hpp"
#include "qz_base/sync.hpp"
#include "qz_core/cipher/group_cipher.hpp"
#include "qz_core/cipher/ryx.hpp"
#include "qz_core/config.hpp"
#include "qz_core/error.hpp"
#include "qz_core/indexing.hpp"
#include "qz_core/json.hpp"
#include "qz_core/storage.hpp"
#include "qz_core/unique_fd.hpp"

namespace qz_core {

using SharedGroupCipher = std::shared_ptr<const cipher::GroupCipher>;

// A publisher state file as it sits on disk: its device and inode. Every
// write of the file renames a new one in, so a change of either means that
// the file was replaced.
struct StateFileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const StateFileId&) const = default;
};

// The state file a cipher was built from. The open descriptor keeps the
// file's inode in use, so no later file can take over its identity (inode
// numbers of removed files are handed out again) while the mark is held.
struct StateFileMark {
  StateFileId id;
  UniqueFd pin;
};

// The identity of the file at `path` (one stat), none when it cannot be
// looked at.
std::optional<StateFileId> state_file_id(const std::string& path);
// Opens the file at `path` and marks it; none when it cannot be opened.
std::optional<StateFileMark> mark_state_file(const std::string& path);

struct GroupState {
  // The members that change after construction (swap_group_cipher).
  SharedGroupCipher cipher;
  IndexKey index_key;
  Json aad = Json::object();  // the group's configured AAD, in document order
  // Ryx publisher groups: the state file `cipher` was built from; none when
  // unknown (the next emit then reloads the cipher from the file).
  std::optional<StateFileMark> state_file;
};

// Readers (emit, reads) hold the read lock while they use the cipher and
// the index key; a cipher swap takes the write lock.
using SharedGroupState = std::shared_ptr<qz_base::PoisonRwLock<GroupState>>;
inline constexpr const char* kGroupStateLockName = "group state RwLock";

using GroupStates = std::map<std::string, SharedGroupState, std::less<>>;
using SharedRyxPublisher = std::shared_ptr<qz_base::PoisonMutex<cipher::RyxPublisherCipher>>;
inline constexpr const char* kRyxPublisherMutexName = "ryx_admin Mutex";
using RyxPublishers = std::map<std::string, SharedRyxPublisher, std::less<>>;
// Per configured group: the serialized own reader kit a rebuilt publisher
// cipher decrypts with (ryx groups with at least one kit file only).
using OwnKitBytes = std::map<std::string, std::optional<qz_base::SecretBytes>, std::less<>>;

// Replaces the group's cipher under its write lock, together with the state
// file it reflects; the old cipher is released before the lock is.
void swap_group_cipher(const SharedGroupState& state, SharedGroupCipher cipher,
                       std::optional<StateFileMark> state_file = std::nullopt);

namespace cipher_build {

struct GroupStateMaps {
  GroupStates groups;
  RyxPublishers ryx_publishers;
  OwnKitBytes own_kit_bytes;
};

// One GroupState per configured group, in ascending name order; the first
// error ends the whole construction.
[[nodiscard]] Result<GroupStateMaps> build_group_states(const Config& config, std::span<const std::uint8_t, 32> index_master,
                                          const std::string& keystore_dir, Storage& storage);

struct BuiltCipher {
  std::optional<cipher::RyxPublisherCipher> publisher;  // no reader kits
  SharedGroupCipher cipher;
  std::optional<qz_base::SecretBytes> own_kit;
  std::optional<StateFileMark> state_file;  // with `publisher`: the file it was read from
};

// The cipher of one group from its keystore files, by cipher kind: "ryx";
// "hibe"; "jwe" and "bearer" are refused with a message that names the
// migration (this engine has no cipher for them); anything else is unknown.
[[nodiscard]] Result<BuiltCipher> build_cipher_with_admin_with_storage(std::string_view cipher_kind, const std::string& keystore_dir,
                                                         std::string_view group, Storage& storage);

// The HibeCipher of a "hibe" group from "<group>.hibe.mpk" and
// "<group>.hibe.idpath" (required), "<group>.hibe.sk", "<group>.hibe.msk",
// "<group>.hibe.idpath.history" and every "<group>.hibe.sk.previous.*"
// (optional). A HIBE group has no publisher and no own kit bytes.
[[nodiscard]] Result<SharedGroupCipher> build_hibe_cipher_with_storage(const std::string& keystore_dir, std::string_view group,
                                                         Storage& storage);

// A fresh publisher cipher over an independent copy of `state`, reading
// with the one given kit (or none), for swapping in after a recipient verb.
[[nodiscard]] Result<SharedGroupCipher> rebuild_ryx_cipher(const qz_ryx::PublisherState& state,
                                             std::optional<ByteView> own_kit);

// The refusal texts, shared with tests.
inline constexpr const char* kHostRuntimeOnly =
    "groups with cipher \"jwe\" or \"bearer\" are served by the Python (host-language) runtime; migrate them to "
    "cipher \"ryx\"";

}  // namespace cipher_build

// The keystore side of the ryx recipient verbs: reads and compare-and-swap
// writes of a group's publisher state file "<group>.ryx.state".
class LocalKeystore {
 public:
  LocalKeystore(std::string keystore_dir, std::shared_ptr<Storage> storage)
      : dir_(std::move(keystore_dir)), storage_(std::move(storage)) {}

  // The state file's bytes, none when it does not exist.
  [[nodiscard]] IoResult<std::optional<qz_base::SecretBytes>> read_state(std::string_view group) const;

  struct Diverged {
    std::string group;
  };
  struct WriteError {
    std::variant<IoError, Diverged> error;
    // Error::Io or Error::KeystoreDiverged.
    Error to_error() const;
  };
  // Replaces the state file when its content is still `expected` (none: the
  // file must not exist yet). The file is written with mode 0600.
  [[nodiscard]] std::expected<void, WriteError> write_state(std::string_view group, std::optional<ByteView> expected,
                                              ByteView bytes) const;
  // Replaces the state file with what `update` makes of its current content
  // (none when absent), all under the file's lock; mode 0600.
  [[nodiscard]] IoStatus update_state(std::string_view group, const Storage::UpdateFn& update) const;

  std::string state_path(std::string_view group) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::shared_ptr<Storage> storage_;
};

}  // namespace qz_core
