// Who this installation deals with, computed once per exchange.
#include "qz_core/runtime.hpp"
#include "runtime_export_internal.hpp"

namespace qz_core::runtime_export {

[[nodiscard]] Result<Trust> trust_of(const Runtime& rt) {
  auto own = rt.own_records_kept();
  if (!own) return std::unexpected(std::move(own.error()));
  admin_replay::Names known = own->known();
  return Trust{std::move(*own), std::move(known)};
}

}  // namespace qz_core::runtime_export
