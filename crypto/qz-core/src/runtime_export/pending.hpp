#pragma once
// Other devices' kit bundles whose install has begun and is not yet
// recorded. A kill or an I/O error between a bundle's first file and its
// records leaves the group half installed with no publisher recorded; this
// note keeps the group for the device whose package it was, so that only
// that device's retry completes it. A claim covers only the files its
// sender's deliveries brought: a group whose files were put in place by
// hand, or by another device, is nobody's to complete.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/error.hpp"
#include "qz_core/storage.hpp"

namespace qz_core::runtime_export::pending {

// A keystore file of its own: no group file name, no temporary-file name,
// nothing any export packs or any package installs.
inline constexpr std::string_view kFileName = "kit-deliveries.pending";

// The device whose delivery of a group is pending, and by file name the
// digests ("sha256:" and 64 lowercase hexadecimal digits) of every content
// its deliveries not yet recorded bring for the group. An entry an earlier
// build wrote (the device alone) keeps no digest: it covers no file.
struct Claim {
  std::string sender;
  std::map<std::string, std::set<std::string>, std::less<>> files;
  bool operator==(const Claim&) const = default;
};

// Group -> its pending claim.
using Deliveries = std::map<std::string, Claim, std::less<>>;

// What one delivery brings: group -> file name -> digest of its content.
using Delivered = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// The digest a claim keeps of `content`.
std::string digest(ByteView content);

// The pending deliveries noted in the keystore `dir`. A missing note is
// none; so is an unreadable or damaged one, and each entry that does not
// name a kit-bundle group, a did:key and well-formed digests of that
// group's files is passed over: then nobody but this device changes the
// group's files.
Deliveries read(const std::string& dir);

// Whether the note gives `sender` the files of `group`: it claims the
// group for `sender`, some file of the group is in `dir`, and every file
// of the group there holds a content the claim keeps under its name.
bool grants(const std::string& dir, const Deliveries& d, const std::string& group, const std::string& sender);

// Notes the files of `delivered` as pending deliveries of `sender`, beside
// the others, replacing the note whole (temporary file, synced, renamed;
// 0600). A claim of another sender on a group gives way; one of `sender`
// keeps, of its earlier deliveries, the digests of the files in place.
[[nodiscard]] Status begin(const std::string& dir, const std::string& sender, const Delivered& delivered);

// Drops the entries of `groups` that name `sender`; the note goes when it
// is left empty.
[[nodiscard]] Status finish(const std::string& dir, const std::string& sender, const std::vector<std::string>& groups);

// After a failed install: drops the entries of `groups` that name `sender`
// and give it nothing (grants), such as those of groups the delivery
// installed nothing of.
[[nodiscard]] Status abandon(const std::string& dir, const std::string& sender, const std::vector<std::string>& groups);

}  // namespace qz_core::runtime_export::pending
