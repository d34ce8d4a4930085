// This device's own records as the replay and the exchanges use them: the
// records kept beside the logs (KeptRecords), the trust they give (who
// publishes a group, whom this device knows), and which lines of other
// devices count under them.
#include <string>
#include <utility>

#include "qz_core/admin_reduce.hpp"
#include "qz_core/runtime/admin.hpp"
#include "qz_core/signing.hpp"
#include "runtime/read_internal.hpp"

namespace qz_core::admin_replay {

namespace delta = admin_reduce::delta;

// True for exactly these five event types, compared as whole strings; any other type, a prefix of
// one included, gives false.
bool keeps_records(std::string_view event_type) {
  return event_type == "qz.group.added" || event_type == "qz.enrolment.absorbed" ||
         event_type == "qz.enrolment.compiled" || event_type == "qz.recipient.added" ||
         event_type == "qz.recipient.revoked";
}

// Returns whether anything new was stored. A RecipientAdded or RecipientRevoked without a leaf
// index stores nothing and gives false, as does any delta of another kind.
bool KeptRecords::add(const admin_reduce::StateDelta& d) {
  if (const auto* g = std::get_if<delta::GroupAdded>(&d)) {
    // The first insert runs on its own line so that the short-circuit of the `||` below cannot
    // skip it.
    const bool changed = group_records[g->group].insert(g->publisher_identity).second;
    return publishers[g->group].insert(g->publisher_identity).second || changed;
  }
  if (const auto* e = std::get_if<delta::EnrolmentAbsorbed>(&d)) {
    bool changed = publishers[e->group].insert(e->publisher_identity).second;
    changed |= absorbed_packages.insert(e->package_sha256).second;
    if (e->as_of) {
      // operator[] starts a new entry at "", so any non-empty as_of raises it; values compare as
      // text, so a held "9" is not raised by "10".
      std::string& latest = latest_as_of[{e->group, e->publisher_identity}];
      if (*e->as_of > latest) {
        latest = *e->as_of;
        changed = true;
      }
    }
    return changed;
  }
  if (const auto* c = std::get_if<delta::EnrolmentCompiled>(&d)) return compiled_peers.insert(c->peer_identity).second;
  if (const auto* a = std::get_if<delta::RecipientAdded>(&d)) {
    return a->leaf_index && added.emplace(a->group, *a->leaf_index, a->recipient_identity).second;
  }
  if (const auto* r = std::get_if<delta::RecipientRevoked>(&d)) {
    return r->leaf_index && revoked.emplace(r->group, *r->leaf_index).second;
  }
  return false;
}

// True exactly when add(d) would return false: each branch tests the same inserts and the same
// as_of comparison that add makes, and a delta add ignores counts as held.
bool KeptRecords::holds(const admin_reduce::StateDelta& d) const {
  const auto named = [](const PublisherMap& map, std::string_view group, std::string_view did) {
    const auto it = map.find(group);
    return it != map.end() && it->second.contains(did);
  };
  if (const auto* g = std::get_if<delta::GroupAdded>(&d)) {
    return named(group_records, g->group, g->publisher_identity) && named(publishers, g->group, g->publisher_identity);
  }
  if (const auto* e = std::get_if<delta::EnrolmentAbsorbed>(&d)) {
    if (!named(publishers, e->group, e->publisher_identity) || !absorbed_packages.contains(e->package_sha256)) {
      return false;
    }
    if (!e->as_of) return true;
    // An "as_of" counts when it is later than the one held ("" when none).
    const auto it = latest_as_of.find(std::make_pair(e->group, e->publisher_identity));
    // A missing entry compares as "", the value add's operator[] would start it at.
    return *e->as_of <= (it == latest_as_of.end() ? std::string() : it->second);
  }
  if (const auto* c = std::get_if<delta::EnrolmentCompiled>(&d)) return compiled_peers.contains(c->peer_identity);
  if (const auto* a = std::get_if<delta::RecipientAdded>(&d)) {
    return !a->leaf_index || added.contains(std::make_tuple(a->group, *a->leaf_index, a->recipient_identity));
  }
  if (const auto* r = std::get_if<delta::RecipientRevoked>(&d)) {
    return !r->leaf_index || revoked.contains(std::make_pair(r->group, *r->leaf_index));
  }
  return true;
}

// False unless row_hash and signature are non-empty, device_identity is this device, the row hash
// matches the content, the signature decodes and the verifier accepts it.
bool OwnSignatures::signed_by_own(const Json& envelope) {
  const std::string_view row_hash = read::detail::text_member(envelope, "row_hash");
  const std::string_view signature = read::detail::text_member(envelope, "signature");
  if (row_hash.empty() || signature.empty() || read::detail::text_member(envelope, "device_identity") != own_did_) {
    return false;
  }
  // The signature covers the row-hash text only: the text must be the
  // one this content gives, else a signed row hash would vouch for any line.
  if (!read::row_hash_matches(envelope)) return false;
  const auto sig = signing::signature_from_b64(signature);
  if (!sig) return false;
  // The verifier is built on the first call that gets this far and reused by every later call.
  if (!verifier_) verifier_.emplace(DidVerifier::parse_own(own_did_));
  const auto ok = verifier_->verify(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(row_hash.data()), row_hash.size()), *sig);
  // An error from verify and a negative answer both give false.
  return ok && *ok;
}

namespace {

// Returns whether any name was new. An empty set in `from` is skipped, so no group is created here
// without a publisher.
bool merge_names(PublisherMap& into, const PublisherMap& from) {
  bool changed = false;
  for (const auto& [group, dids] : from) {
    if (dids.empty()) continue;  // an empty entry would name a group with no publisher at all
    Names& mine = into[group];
    for (const std::string& did : dids) changed |= mine.insert(did).second;
  }
  return changed;
}

// The names in `from` that `have` lacks, grouped as in `from`; a group gets an entry only when it
// has at least one missing name.
PublisherMap names_missing(const PublisherMap& have, const PublisherMap& from) {
  PublisherMap out;
  for (const auto& [group, dids] : from) {
    const auto mine = have.find(group);
    for (const std::string& did : dids) {
      if (mine == have.end() || !mine->second.contains(did)) out[group].insert(did);
    }
  }
  return out;
}

}  // namespace

// Takes the union of every member; for latest_as_of the greater text wins per (group, publisher)
// key. Returns whether anything changed.
bool KeptRecords::merge(const KeptRecords& other) {
  bool changed = merge_names(publishers, other.publishers);
  changed |= merge_names(group_records, other.group_records);
  for (const auto& [key, as_of] : other.latest_as_of) {
    std::string& latest = latest_as_of[key];
    if (as_of > latest) {
      latest = as_of;
      changed = true;
    }
  }
  for (const std::string& p : other.absorbed_packages) changed |= absorbed_packages.insert(p).second;
  for (const std::string& p : other.compiled_peers) changed |= compiled_peers.insert(p).second;
  for (const auto& a : other.added) changed |= added.insert(a).second;
  for (const auto& r : other.revoked) changed |= revoked.insert(r).second;
  return changed;
}

// What `other` holds beyond this object: merging the result into this object brings in exactly
// these. An as_of is included only when it is later than the one held here, or none is held.
KeptRecords KeptRecords::missing_from(const KeptRecords& other) const {
  KeptRecords out;
  out.publishers = names_missing(publishers, other.publishers);
  out.group_records = names_missing(group_records, other.group_records);
  for (const auto& [key, as_of] : other.latest_as_of) {
    const auto mine = latest_as_of.find(key);
    if (mine == latest_as_of.end() || as_of > mine->second) out.latest_as_of.emplace(key, as_of);
  }
  for (const std::string& p : other.absorbed_packages) {
    if (!absorbed_packages.contains(p)) out.absorbed_packages.insert(p);
  }
  for (const std::string& p : other.compiled_peers) {
    if (!compiled_peers.contains(p)) out.compiled_peers.insert(p);
  }
  for (const auto& a : other.added) {
    if (!added.contains(a)) out.added.insert(a);
  }
  for (const auto& r : other.revoked) {
    if (!revoked.contains(r)) out.revoked.insert(r);
  }
  return out;
}

bool KeptRecords::empty() const {
  return publishers.empty() && group_records.empty() && latest_as_of.empty() && absorbed_packages.empty() && compiled_peers.empty() &&
         added.empty() && revoked.empty();
}

OwnRecords::OwnRecords(std::string own_did, Names published)
    : own_did_(std::move(own_did)), published_(std::move(published)) {}

// Lines of other devices are ignored. Any change to kept_ drops the cached fact_publishers_. A
// link records the vault's project as active; an unlink keeps the project but marks it inactive,
// and an unlink of an unknown vault does nothing.
void OwnRecords::add(std::string_view device, const admin_reduce::StateDelta& d) {
  if (device != own_did_) return;
  if (kept_.add(d)) fact_publishers_.reset();
  if (const auto* l = std::get_if<delta::VaultLinked>(&d)) {
    vaults_.insert_or_assign(l->vault_identity, std::make_pair(l->project_id, true));
  } else if (const auto* u = std::get_if<delta::VaultUnlinked>(&d)) {
    if (const auto it = vaults_.find(u->vault_identity); it != vaults_.end()) it->second.second = false;
  }
}

// Only this device's admin events are reduced; a reduction that fails is dropped without effect.
void OwnRecords::add(std::string_view device, const Json& merged) {
  if (device != own_did_ || admin_event_type(merged) == nullptr) return;
  if (auto reduced = admin_reduce::reduce(merged)) add(device, *reduced);
}

// A delta kept_ already holds changes nothing, so it needs no signature check; any other delta is
// taken only when the envelope carries this device's own valid signature. holds runs first, so the
// verification is skipped whenever it can be.
void OwnRecords::add(std::string_view device, const admin_reduce::StateDelta& d, const Json& envelope,
                     OwnSignatures& signatures) {
  if (device != own_did_) return;
  if (!kept_.holds(d) && !signatures.signed_by_own(envelope)) return;
  add(device, d);
}

void OwnRecords::add_kept(const KeptRecords& kept) {
  if (kept_.merge(kept)) fact_publishers_.reset();
}

// When this object holds nothing yet, the incoming records are moved in whole; otherwise they are
// merged as a copy. An empty argument leaves everything, the cache included, as it was.
void OwnRecords::add_kept(KeptRecords&& kept) {
  if (!kept_.empty()) return add_kept(static_cast<const KeptRecords&>(kept));
  if (kept.empty()) return;
  kept_ = std::move(kept);
  fact_publishers_.reset();
}

// An equal set keeps the cached fact_publishers_.
void OwnRecords::set_published(Names published) {
  if (published == published_) return;
  published_ = std::move(published);
  fact_publishers_.reset();
}

// This device, every publisher of any group, every compiled peer, and each added recipient that
// has an identity and whose (group, leaf) pair is not revoked.
Names OwnRecords::known() const {
  Names out{own_did_};
  for (const auto& [group, devices] : kept_.publishers) out.insert(devices.begin(), devices.end());
  out.insert(kept_.compiled_peers.begin(), kept_.compiled_peers.end());
  for (const auto& [group, leaf, identity] : kept_.added) {
    if (identity && !kept_.revoked.contains(std::make_pair(group, leaf))) out.insert(*identity);
  }
  return out;
}

// Points into kept_, so it stays valid only until kept_ next changes; nullptr when no as_of is
// held for the pair.
const std::string* OwnRecords::latest_as_of(std::string_view group, std::string_view publisher) const {
  const auto it = kept_.latest_as_of.find(std::make_pair(std::string(group), std::string(publisher)));
  return it == kept_.latest_as_of.end() ? nullptr : &it->second;
}

bool OwnRecords::revoked(std::string_view group, std::uint64_t leaf) const {
  return kept_.revoked.contains(std::make_pair(std::string(group), leaf));
}

// True only when the vault's last record is a link and that link named this project.
bool OwnRecords::vault_linked(std::string_view vault, std::string_view project) const {
  const auto it = vaults_.find(vault);
  return it != vaults_.end() && it->second.second && it->second.first == project;
}

// Built on demand and cached until add, add_kept or set_published resets it: the kept publishers,
// with each group this device publishes narrowed to this device alone.
const PublisherMap& OwnRecords::fact_publishers() const {
  if (!fact_publishers_) {
    PublisherMap map = kept_.publishers;
    for (const std::string& group : published_) map[group] = Names{own_did_};
    fact_publishers_ = std::move(map);
  }
  return *fact_publishers_;
}

// This device's lines always count; a group with no publisher entry counts every device, otherwise
// the device must be listed.
bool fact_counts(const PublisherMap& publishers, std::string_view own_did, std::string_view group,
                 std::string_view device) {
  if (device == own_did) return true;
  const auto it = publishers.find(group);
  return it == publishers.end() || it->second.contains(device);
}

// As fact_counts, except that for a group with no entry only the device the event itself names
// counts.
bool group_added_counts(const PublisherMap& publishers, std::string_view own_did, std::string_view group,
                        std::string_view device, std::string_view named) {
  if (device == own_did) return true;
  const auto it = publishers.find(group);
  return it == publishers.end() ? device == named : it->second.contains(device);
}

// A missing keystore directory gives an empty set. Each name ending in ".ryx.state" or ".hibe.msk"
// yields the group before the suffix, "g.hibe.msk" giving "g"; a name that is the suffix alone is
// skipped, and a group with both files is listed once.
Result<Names> published_groups(Storage& storage, const std::string& keystore_dir) {
  Names out;
  if (!storage.exists(keystore_dir)) return out;
  auto entries = storage.list(keystore_dir);
  if (!entries) return std::unexpected(Error(std::move(entries.error())));
  for (const std::string& entry : *entries) {
    const std::string_view name = read::detail::file_name_of(entry);
    for (const std::string_view suffix : {std::string_view(".ryx.state"), std::string_view(".hibe.msk")}) {
      if (name.size() > suffix.size() && name.ends_with(suffix)) {
        out.emplace(name.substr(0, name.size() - suffix.size()));
      }
    }
  }
  return out;
}

}  // namespace qz_core::admin_replay
