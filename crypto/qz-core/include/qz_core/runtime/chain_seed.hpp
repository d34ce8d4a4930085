#pragma once
// Start-up scans of existing logs: the per-event-type chain heads, and
// whether a ceremony initialisation entry ("qz.ceremony.init") exists.
//
// Only lines whose "device_identity" is this device's own did:key seed its
// chains: a line another device wrote (or one made to look like it) must
// not become the line this device chains onto.
#include <string>
#include <string_view>

#include "qz_core/chain.hpp"
#include "qz_core/error.hpp"
#include "qz_core/log_file.hpp"
#include "qz_core/path_template.hpp"
#include "qz_core/storage.hpp"

namespace qz_core::log_rotation {

inline constexpr std::string_view kCeremonyInitEvent = "qz.ceremony.init";

// Collects the chain heads of one log into `heads` (replacing the entries
// of the types it finds): per event type the last of this device's entries
// in file order with a usable sequence and row hash. Answers whether the
// log holds an initialisation entry (from any device); false, with nothing
// collected, when the file does not exist. Unparsable lines are skipped; an
// unreadable or non-UTF-8 file is an error. `mark`, when given, receives
// how far the file was read (left as it is when the file does not exist or
// was read through the storage).
[[nodiscard]] Result<bool> collect_heads_from_log(const std::string& path, std::string_view own_did,
                                                  ChainState::Heads& heads, Storage& storage,
                                                  ScanMark* mark = nullptr);

// The same over every "*.ndjson" file of the directory a dynamic template
// writes into: per event type this device's entry with the highest
// sequence (of equal ones the first read). Never fails; unreadable files
// are skipped, and so is another user's file (or a link) where other users
// can write the directory.
bool collect_heads_from_template(const PathTemplate& tmpl, std::string_view own_did, ChainState::Heads& heads,
                                 Storage& storage);

// Whether the log holds an initialisation entry; false when it does not
// exist. Lines that are not JSON objects are passed over; a file that
// cannot be read, or is not UTF-8, is an error.
[[nodiscard]] Result<bool> scan_for_ceremony_init(const std::string& path, Storage& storage);

}  // namespace qz_core::log_rotation
