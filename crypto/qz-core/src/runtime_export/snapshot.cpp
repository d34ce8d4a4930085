// The admin-log snapshot: export's scan of the admin envelopes and
// absorb's merge of another device's envelopes.
#include "qz_core/runtime.hpp"
#include "runtime_export_internal.hpp"

namespace qz_core::runtime_export {

Result<SnapshotContent> admin_snapshot_content(const Runtime&) {
  return std::unexpected(Error(Error::NotImplemented{"admin_log_snapshot export"}));
}

Result<AbsorbReceipt> absorb_admin_log_snapshot(const Runtime&, const qzpkg::Manifest&, const qzpkg::BodyMembers&) {
  return std::unexpected(Error(Error::NotImplemented{"admin_log_snapshot absorb"}));
}

}  // namespace qz_core::runtime_export
