// Who this installation deals with, computed once per exchange.
#include "qz_core/runtime.hpp"
#include "runtime_export_internal.hpp"

namespace qz_core::runtime_export {

[[nodiscard]] Result<Trust> trust_of(const Runtime& rt) {
  auto state = rt.admin_state();
  if (!state) return std::unexpected(std::move(state.error()));
  Trust t;
  t.known.insert(rt.device_key().did());
  if (state->ceremony) t.known.insert(state->ceremony->device_identity);
  for (const AdminGroupRecord& g : state->groups) {
    t.known.insert(g.publisher_identity);
    t.publishers[g.group].insert(g.publisher_identity);
  }
  for (const AdminEnrolment& e : state->enrolments) {
    t.known.insert(e.peer_identity);
    if (e.status != kStatusAbsorbed) continue;
    t.publishers[e.group].insert(e.peer_identity);
    t.enrolled.emplace(e.group, e.peer_identity);
  }
  for (const AdminRecipientRecord& r : state->recipients) {
    if (r.active_status == kStatusActive && r.recipient_identity) t.known.insert(*r.recipient_identity);
  }
  return t;
}

}  // namespace qz_core::runtime_export
