#pragma once
// Other devices' kit bundles whose install has begun and is not yet
// recorded. A kill or an I/O error between a bundle's first file and its
// records leaves the group half installed with no publisher recorded; this
// note keeps the group for the device whose package it was, so that only
// that device's retry completes it.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/error.hpp"

namespace qz_core::runtime_export::pending {

// A keystore file of its own: no group file name, no temporary-file name,
// nothing any export packs or any package installs.
inline constexpr std::string_view kFileName = "kit-deliveries.pending";

// Group -> the device whose delivery of it is pending.
using Deliveries = std::map<std::string, std::string, std::less<>>;

// The pending deliveries noted in the keystore `dir`. A missing note is
// none; so is an unreadable or damaged one, and each entry that does not
// name a kit-bundle group and a did:key is passed over: then nobody but
// this device changes the group's files.
Deliveries read(const std::string& dir);

// Notes `groups` as pending deliveries of `sender`, beside the others,
// replacing the note whole (temporary file, synced, renamed; 0600).
[[nodiscard]] Status begin(const std::string& dir, const std::string& sender, const std::vector<std::string>& groups);

// Drops the entries of `groups` that name `sender`; the note goes when it
// is left empty.
[[nodiscard]] Status finish(const std::string& dir, const std::string& sender, const std::vector<std::string>& groups);

}  // namespace qz_core::runtime_export::pending
