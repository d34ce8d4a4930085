// Who this installation deals with, computed once per exchange.
#include "qz_core/runtime.hpp"
#include "runtime_export_internal.hpp"

namespace qz_core::runtime_export {

[[nodiscard]] Result<Trust> trust_of(const Runtime& rt) {
  auto own = rt.own_records();
  if (!own) return std::unexpected(std::move(own.error()));
  Trust t;
  t.known = own->known();
  t.publishers = own->recorded_publishers();
  t.enrolled = own->enrolled();
  t.absorbed_packages = own->absorbed_packages();
  return t;
}

}  // namespace qz_core::runtime_export
