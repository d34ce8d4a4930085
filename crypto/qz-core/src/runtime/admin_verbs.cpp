// The admin verbs: recipients of ryx publisher groups (add, revoke, count),
// vault links, and the emit-time check that keeps a group's cipher in step
// with its publisher state file.
//
// The state file is the reference between processes: a verb reads it, makes
// its change on that content and writes the result back, all under the
// file's lock, then adopts the result as this runtime's in-memory state. So
// two runtimes of one keystore never mint the same leaf and never undo each
// other's revocations.
#include <algorithm>
#include <cstring>
#include <functional>

#include "qz_base/codec.hpp"
#include "qz_base/secret.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/util.hpp"

namespace qz_core {

namespace {

constexpr std::string_view kKitSuffix = ".ryx.mykit";

// The last component of a path as a plain name; "" when the path has none
// ("", "/", "x/..") or it is not UTF-8. Empty and "." components are passed
// over, so "a/b/" and "a/b/." name "b".
std::string kit_file_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last == ".." || !qz_base::is_utf8(last)) return {};
  return std::string(last);
}

Error kit_name_error(std::string_view group, std::string_view name) {
  return Error::invalid_config(
      "admin_add_recipient: out_kit_path basename must end with '.ryx.mykit' (e.g. " + quoted(group) +
      ".ryx.mykit, or " + quoted(group) + "_alt.ryx.mykit for a second kit in the same group), got " + quoted(name) +
      ". The kit-bundle export picks up only files ending in '.ryx.mykit': any other file is skipped and the "
      "publisher's own kit is shipped in its place. To mint, name and export a kit for one recipient in one call, "
      "use admin_add_agent_runtime.");
}

IoError stopped() { return IoError::custom(IoErrorKind::Other, "publisher state update stopped"); }

Error not_descending(std::string_view group) {
  return Error::invalid_config("keystore state for group " + quoted(group) +
                               " does not descend from the state this runtime loaded");
}

// Copies a publisher state through its wire form (states are not copyable).
[[nodiscard]] Result<qz_ryx::PublisherState> parse_state(ByteView bytes) {
  auto state = qz_ryx::PublisherState::from_bytes(bytes);
  if (!state) return std::unexpected(Error(std::move(state.error())));
  return std::move(*state);
}

// The state a change builds on: the file's (`on_disk`) when it differs
// from the one held and descends from it, the one held when there is no
// file or it holds the same.
[[nodiscard]] Result<qz_ryx::PublisherState> working_state(const qz_ryx::PublisherState& held,
                                                           std::optional<ByteView> on_disk, std::string_view group) {
  const qz_base::SecretBytes memory = held.to_bytes();
  // Equal bytes need no second look: the memory state is the file's.
  const bool from_disk = on_disk && !std::ranges::equal(*on_disk, memory.span());
  auto working = parse_state(from_disk ? *on_disk : memory.span());
  if (!working) return std::unexpected(std::move(working.error()));
  // Another runtime's change builds on what this one holds; a file that
  // does not (an older copy put back, a state made elsewhere) is no
  // change to build on.
  if (from_disk && !working->descends_from(held)) return std::unexpected(not_descending(group));
  return working;
}

// The state a change would build on now (working_state over the keystore's
// file), with the file's bytes. Runs under the caller's hold of the
// publisher mutex.
struct CurrentState {
  qz_ryx::PublisherState working;
  std::optional<qz_base::SecretBytes> on_disk;
};
[[nodiscard]] Result<CurrentState> current_state(const LocalKeystore& keystore, const qz_ryx::PublisherState& held,
                                                 std::string_view group) {
  auto on_disk = keystore.read_state(group);
  if (!on_disk) return std::unexpected(Error(std::move(on_disk.error())));
  auto working =
      working_state(held, *on_disk ? std::optional<ByteView>((*on_disk)->span()) : std::nullopt, group);
  if (!working) return std::unexpected(std::move(working.error()));
  return CurrentState{std::move(*working), std::move(*on_disk)};
}

// The identity of the group's state file when it still holds `written`
// (else none: the next emit looks again). Marked before the read-back: a
// mark only ever goes with content at least as new as its file.
std::optional<StateFileMark> mark_if_current(const LocalKeystore& keystore, std::string_view group, ByteView written) {
  std::optional<StateFileMark> mark = mark_state_file(keystore.state_path(group));
  auto back = keystore.read_state(group);
  if (!mark || !back || !*back || !std::ranges::equal((*back)->span(), written)) return std::nullopt;
  return mark;
}

// Applies `change` to the group's state as the state file holds it (the
// in-memory state when the file is absent), writes the result over the file
// and adopts it as `held`'s state. Any failure leaves memory and file as
// they were. Runs under the caller's hold of the publisher mutex. Answers
// the identity of the file now on disk when it still holds what was
// written (else none: the next emit looks again).
[[nodiscard]] Result<std::optional<StateFileMark>> update_publisher_state(
    const LocalKeystore& keystore, std::string_view group, cipher::RyxPublisherCipher& held,
    const std::function<Status(qz_ryx::PublisherState&)>& change) {
  std::optional<Error> failure;
  std::optional<qz_ryx::PublisherState> next;
  qz_base::SecretBytes next_bytes;
  auto written = keystore.update_state(group, [&](std::optional<ByteView> on_disk) -> IoResult<ByteView> {
    auto working = working_state(held.state(), on_disk, group);
    if (!working) {
      failure.emplace(std::move(working.error()));
      return std::unexpected(stopped());
    }
    if (auto r = change(*working); !r) {
      failure.emplace(std::move(r.error()));
      return std::unexpected(stopped());
    }
    next_bytes = working->to_bytes();
    next.emplace(std::move(*working));
    return ByteView(next_bytes.span());
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (!written) return std::unexpected(Error(std::move(written.error())));
  held = cipher::RyxPublisherCipher(std::move(*next));
  return mark_if_current(keystore, group, next_bytes.span());
}

std::optional<ByteView> own_kit_of(const OwnKitBytes& kits, std::string_view group) {
  const auto it = kits.find(group);
  if (it == kits.end() || !it->second) return std::nullopt;
  return it->second->span();
}

// The road of add and revoke: under the publisher mutex, the change from
// the state file, `after_write` (the kit file), the cipher rebuilt with the
// group's own kit; then, the mutex released, the swap.
[[nodiscard]] Status change_publisher_state(Runtime& rt, std::string_view group, const SharedRyxPublisher& publisher,
                              const std::function<Status(qz_ryx::PublisherState&)>& change,
                              const std::function<Status()>& after_write = {}) {
  SharedGroupCipher rebuilt;
  std::optional<StateFileMark> state_file;
  {
    auto held = publisher->lock();
    auto updated = update_publisher_state(rt.keystore(), group, *held, change);
    if (!updated) return std::unexpected(std::move(updated.error()));
    state_file = std::move(*updated);
    if (after_write) {
      if (auto r = after_write(); !r) return r;
    }
    auto cipher = cipher_build::rebuild_ryx_cipher(held->state(), own_kit_of(rt.own_kit_bytes(), group));
    if (!cipher) return std::unexpected(std::move(cipher.error()));
    rebuilt = std::move(*cipher);
  }
  rt.swap_group_cipher(group, std::move(rebuilt), std::move(state_file));
  return {};
}

Error not_a_publisher(std::string_view group) {
  return Error::invalid_config("admin_add_recipient: group " + quoted(group) +
                               " is not a ryx publisher group in this runtime");
}

Json added_fields(std::string_view group, std::uint64_t leaf, std::string kit_sha256,
                  const std::optional<std::string>& recipient_did) {
  Json fields = Json::object();
  fields["group"] = group;
  fields["leaf_index"] = leaf;
  fields["recipient_identity"] = recipient_did ? Json(*recipient_did) : Json(nullptr);
  fields["kit_sha256"] = std::move(kit_sha256);
  fields["cipher"] = "ryx";
  return fields;
}

Status emit_added(Runtime& rt, std::string_view group, std::uint64_t leaf, ByteView kit,
                  const std::optional<std::string>& recipient_did) {
  return rt.emit("info", "qz.recipient.added",
                 added_fields(group, leaf, "sha256:" + qz_base::hex_encode(util::sha2_256(kit)), recipient_did));
}

}  // namespace

Result<std::uint64_t> Runtime::admin_add_recipient(std::string_view group, const std::string& out_kit_path,
                                                   const std::optional<std::string>& recipient_did) {
  const std::string name = kit_file_name(out_kit_path);
  if (!name.ends_with(kKitSuffix) || name.size() == kKitSuffix.size()) {
    return std::unexpected(kit_name_error(group, name));
  }
  const auto publisher = ryx_publishers_.find(group);
  if (publisher == ryx_publishers_.end()) return std::unexpected(not_a_publisher(group));
  // The record is part of the change: a line emit would refuse refuses the
  // whole call before any leaf is minted.
  if (auto r = admin_check_added(group, recipient_did); !r) return std::unexpected(std::move(r.error()));

  std::uint64_t leaf = 0;
  std::optional<qz_base::SecretBytes> kit;
  auto mint = [&](qz_ryx::PublisherState& state) -> Status {
    auto minted = state.mint();
    if (!minted) return std::unexpected(Error(std::move(minted.error())));
    auto bytes = minted->to_bytes();
    if (!bytes) return std::unexpected(Error(std::move(bytes.error())));
    leaf = minted->leaf;
    kit.emplace(std::move(*bytes));
    return {};
  };
  // A kit is a key: 0600, like the keystore's own files.
  auto write_kit = [&]() -> Status {
    if (auto w = storage_->write_bytes(out_kit_path, kit->span(), FileMode::Secret); !w) {
      return std::unexpected(Error(std::move(w.error())));
    }
    return {};
  };
  if (auto r = change_publisher_state(*this, group, publisher->second, mint, write_kit); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = emit_added(*this, group, leaf, kit->span(), recipient_did); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return leaf;
}

Result<Runtime::MintedKit> Runtime::admin_mint_kit(std::string_view group) const {
  const auto publisher = ryx_publishers_.find(group);
  if (publisher == ryx_publishers_.end()) return std::unexpected(not_a_publisher(group));
  const LocalKeystore ks = keystore();
  auto held = publisher->second->lock();
  auto current = current_state(ks, held->state(), group);
  if (!current) return std::unexpected(std::move(current.error()));
  auto minted = current->working.mint();
  if (!minted) return std::unexpected(Error(std::move(minted.error())));
  auto kit = minted->to_bytes();
  if (!kit) return std::unexpected(Error(std::move(kit.error())));
  MintedKit out;
  out.group = std::string(group);
  out.leaf = minted->leaf;
  out.kit = std::move(*kit);
  out.next_state = current->working.to_bytes();
  out.prior = std::move(current->on_disk);
  return out;
}

Result<Status> Runtime::admin_store_minted(const MintedKit& kit) {
  const auto publisher = ryx_publishers_.find(kit.group);
  if (publisher == ryx_publishers_.end()) return std::unexpected(not_a_publisher(kit.group));
  const LocalKeystore ks = keystore();
  Status rebuilt_status;
  SharedGroupCipher rebuilt;
  std::optional<StateFileMark> mark;
  {
    auto held = publisher->second->lock();
    auto next = parse_state(kit.next_state.span());
    if (!next) return std::unexpected(std::move(next.error()));
    bool diverged = false;
    auto written = ks.update_state(kit.group, [&](std::optional<ByteView> on_disk) -> IoResult<ByteView> {
      const bool same = on_disk.has_value() == kit.prior.has_value() &&
                        (!on_disk || std::ranges::equal(*on_disk, kit.prior->span()));
      if (!same) {
        diverged = true;
        return std::unexpected(stopped());
      }
      return kit.next_state.span();
    });
    if (diverged) return std::unexpected(Error(Error::KeystoreDiverged{kit.group}));
    if (!written) return std::unexpected(Error(std::move(written.error())));
    *held = cipher::RyxPublisherCipher(std::move(*next));
    mark = mark_if_current(ks, kit.group, kit.next_state.span());
    auto cipher = cipher_build::rebuild_ryx_cipher(held->state(), own_kit_of(own_kit_bytes_, kit.group));
    if (cipher) {
      rebuilt = std::move(*cipher);
    } else {
      rebuilt_status = std::unexpected(std::move(cipher.error()));
    }
  }
  if (rebuilt) swap_group_cipher(kit.group, std::move(rebuilt), std::move(mark));
  return rebuilt_status;
}

Status Runtime::admin_check_added(std::string_view group, const std::optional<std::string>& recipient_did) {
  const auto publisher = ryx_publishers_.find(group);
  if (publisher == ryx_publishers_.end()) return std::unexpected(not_a_publisher(group));
  // The leaf the next mint hands out, from the state it would be minted
  // from; the digest of any kit has the same length.
  std::uint64_t leaf = 0;
  {
    const LocalKeystore ks = keystore();
    auto held = publisher->second->lock();
    auto current = current_state(ks, held->state(), group);
    if (!current) return std::unexpected(std::move(current.error()));
    leaf = current->working.next_leaf();
  }
  return check_line_fits("info", "qz.recipient.added",
                         added_fields(group, leaf, "sha256:" + std::string(64, '0'), recipient_did));
}

Status Runtime::admin_record_added(const MintedKit& kit, const std::optional<std::string>& recipient_did) {
  return emit_added(*this, kit.group, kit.leaf, kit.kit.span(), recipient_did);
}

Status Runtime::admin_revoke_recipient(std::string_view group, std::uint64_t leaf_index) {
  const auto publisher = ryx_publishers_.find(group);
  if (publisher == ryx_publishers_.end()) {
    return std::unexpected(
        Error::invalid_config("admin_revoke_recipient: group " + quoted(group) + " is not a ryx publisher group"));
  }

  const std::string which = "admin_revoke_recipient: leaf " + std::to_string(leaf_index) + " of group " + quoted(group);
  if (leaf_index > qz_ryx::MAX_LEAF) {
    return std::unexpected(
        Error::invalid_config(which + " is outside the tree (0.." + std::to_string(qz_ryx::MAX_LEAF) + ")"));
  }
  const std::optional<ByteView> own_kit = own_kit_of(own_kit_bytes_, group);
  const auto refusal = [&](const qz_ryx::PublisherState& state) -> std::optional<Error> {
    // A leaf not yet handed out would be revoked ahead of time: the next add
    // would give it to a reader whose kit opens nothing while the roster
    // lists it active.
    const qz_ryx::LeafIndex leaf{leaf_index};
    if (leaf_index >= state.next_leaf() && !state.revoked().contains(leaf)) {
      return Error::invalid_config(which + " has not been issued");
    }
    // The leaf this device reads its own lines with: revoking it would
    // leave the publisher unable to read what it writes from then on.
    if (own_kit) {
      auto kit = qz_ryx::ReaderKit::from_bytes(*own_kit);
      if (kit && kit->leaf == leaf_index && kit->publisher_id == state.publisher_id() &&
          kit->epoch == state.epoch()) {
        return Error::invalid_config(which + " is this device's own kit; revoking it would cut this device off");
      }
    }
    return std::nullopt;
  };
  // Refused before the state file is locked, so that a refusal leaves the
  // keystore folder as it was; checked again on the state the change sees,
  // which also reports a state that cannot be read.
  {
    const LocalKeystore ks = keystore();
    auto held = publisher->second->lock();
    if (auto current = current_state(ks, held->state(), group)) {
      if (auto why = refusal(current->working)) return std::unexpected(std::move(*why));
    }
  }
  bool revoked_before = false;
  auto revoke = [&](qz_ryx::PublisherState& state) -> Status {
    if (auto why = refusal(state)) return std::unexpected(std::move(*why));
    revoked_before = state.revoked().contains(qz_ryx::LeafIndex{leaf_index});
    if (auto r = state.revoke_by_leaf(leaf_index); !r) return std::unexpected(Error(std::move(r.error())));
    return {};
  };
  if (auto r = change_publisher_state(*this, group, publisher->second, revoke); !r) return r;

  // One line per revoked leaf: a second would list the leaf without its
  // recipient. Only this device's own records tell whether it wrote one:
  // those kept and those of its lines in the logs. A leaf revoked before
  // may be the retry of a revocation whose line was written and whose
  // record was not (a full disk, a kill): its records are brought up to
  // date from the logs first, so that the revocation still counts once its
  // line has left them.
  auto own = revoked_before ? own_records_kept() : own_records();
  if (!own) return std::unexpected(std::move(own.error()));
  if (own->revoked(group, leaf_index)) return {};
  Json fields = Json::object();
  fields["group"] = group;
  fields["leaf_index"] = leaf_index;
  fields["recipient_identity"] = nullptr;
  return emit("info", "qz.recipient.revoked", std::move(fields));
}

Result<std::uint64_t> Runtime::admin_revoked_count(std::string_view group) {
  const auto publisher = ryx_publishers_.find(group);
  if (publisher == ryx_publishers_.end()) {
    return std::unexpected(
        Error::invalid_config("admin_revoked_count: group " + quoted(group) + " is not a ryx publisher group"));
  }
  return static_cast<std::uint64_t>(publisher->second->lock()->state().revoked_count());
}

Status Runtime::vault_link(std::string_view vault_did, std::string_view project_id) {
  // Only this device's own lines decide: another device's line may claim a
  // link this device never made.
  if (auto own = own_records(); own && own->vault_linked(vault_did, project_id)) return {};
  Json fields = Json::object();
  fields["vault_identity"] = vault_did;
  fields["project_id"] = project_id;
  fields["linked_at"] = util::current_timestamp_rfc3339();
  return emit("info", "qz.vault.linked", std::move(fields));
}

Status Runtime::vault_unlink(std::string_view vault_did, std::string_view project_id,
                             const std::optional<std::string>& reason) {
  Json fields = Json::object();
  fields["vault_identity"] = vault_did;
  fields["project_id"] = project_id;
  fields["unlinked_at"] = util::current_timestamp_rfc3339();
  fields["reason"] = reason ? Json(*reason) : Json(nullptr);
  return emit("info", "qz.vault.unlinked", std::move(fields));
}

void Runtime::follow_state_file(std::string_view group) {
  const auto publisher = ryx_publishers_.find(group);
  if (publisher == ryx_publishers_.end()) return;
  const auto group_state = groups_.find(group);
  if (group_state == groups_.end()) return;
  const LocalKeystore ks = keystore();
  const std::string path = ks.state_path(group);
  // A file that cannot be looked at leaves the memory state in charge.
  const std::optional<StateFileId> now = state_file_id(path);
  if (!now) return;
  {
    const auto current = group_state->second->read();
    if (current->state_file && current->state_file->id == *now) return;
  }

  SharedGroupCipher rebuilt;
  std::optional<StateFileMark> mark;
  {
    auto held = publisher->second->lock();
    // Marked before the read, so the mark never names a newer file than the
    // content adopted.
    mark = mark_state_file(path);
    auto bytes = ks.read_state(group);
    // A file that cannot be read or parsed, or whose state does not descend
    // from the one held (an older copy put back, a state made elsewhere),
    // is no state change to follow (the verbs refuse to work from it): the
    // group keeps its cipher, and the mark keeps later emits from reading
    // the same file again.
    if (bytes && *bytes) {
      if (auto state = parse_state((*bytes)->span()); state && state->descends_from(held->state())) {
        if (auto cipher = cipher_build::rebuild_ryx_cipher(*state, own_kit_of(own_kit_bytes_, group))) {
          *held = cipher::RyxPublisherCipher(std::move(*state));
          rebuilt = std::move(*cipher);
        }
      }
    }
  }
  if (rebuilt) {
    qz_core::swap_group_cipher(group_state->second, std::move(rebuilt), std::move(mark));
  } else {
    group_state->second->write()->state_file = std::move(mark);
  }
}

}  // namespace qz_core
