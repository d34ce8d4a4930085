// The keystore side of the ryx recipient verbs: the publisher state file of
// a group, read plainly and replaced only by compare-and-swap.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "qz_base/secret.hpp"
#include "qz_core/runtime/group_state.hpp"
#include "keystore_files.hpp"
#include "owned_files.hpp"

namespace qz_core {

// Joins dir_ and "{group}.ryx.state", adding a slash only when dir_ is non-empty and lacks one:
// "ks" or "ks/" with group "g" gives "ks/g.ryx.state", and an empty dir_ gives "g.ryx.state".
std::string LocalKeystore::state_path(std::string_view group) const {
  std::string name(group);
  name += ".ryx.state";
  std::string p = dir_;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  return p + name;
}

// A state file that does not exist is an empty optional, not an error; the bytes read pass through
// take_secret, so the plain buffer is wiped before return.
IoResult<std::optional<qz_base::SecretBytes>> LocalKeystore::read_state(std::string_view group) const {
  const std::string path = state_path(group);
  if (!storage_->exists(path)) return std::optional<qz_base::SecretBytes>{};
  auto bytes = storage_->read_bytes_no_follow(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<qz_base::SecretBytes>(keystore_files::take_secret(*bytes));
}

// Dead temporary files are cleared before the compare-and-swap; an AlreadyExists from cas_write
// becomes Diverged naming the group, and any other I/O error is returned as it is.
std::expected<void, LocalKeystore::WriteError> LocalKeystore::write_state(std::string_view group,
                                                                          std::optional<ByteView> expected,
                                                                          ByteView bytes) const {
  keystore_files::remove_dead_temps(dir_);
  auto r = storage_->cas_write(state_path(group), expected, bytes, FileMode::Secret);
  if (r) return {};
  if (r.error().kind == IoErrorKind::AlreadyExists) return std::unexpected(WriteError{Diverged{std::string(group)}});
  return std::unexpected(WriteError{std::move(r.error())});
}

IoStatus LocalKeystore::update_state(std::string_view group, const Storage::UpdateFn& update) const {
  keystore_files::remove_dead_temps(dir_);
  return storage_->cas_update(state_path(group), update, FileMode::Secret);
}

namespace {
// A file is identified by its device and inode numbers rather than by its path.
StateFileId id_of(const struct stat& st) {
  return StateFileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
}  // namespace

// Any stat failure, a missing file included, gives none.
std::optional<StateFileId> state_file_id(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return id_of(st);
}

// The id comes from the stat that open_regular fills and is kept together with what open_regular
// returns.
std::optional<StateFileMark> mark_state_file(const std::string& path) {
  struct stat st{};
  auto pin = owned_files::open_regular(path, st);
  if (!pin) return std::nullopt;
  return StateFileMark{id_of(st), std::move(*pin)};
}

Error LocalKeystore::WriteError::to_error() const {
  if (const auto* d = std::get_if<Diverged>(&error)) return Error::KeystoreDiverged{d->group};
  return Error(std::get<IoError>(error));
}

}  // namespace qz_core
