#pragma once
// What the parts of the emit pipeline hand one another: the preparation of
// a line (checks, routing, group encryption) and its write (the log, the
// lock, the chain). Private to the engine's emit code.
#include <string>
#include <string_view>

#include "qz_core/runtime.hpp"
#include "qz_core/runtime/admin.hpp"

namespace qz_core::emit_detail {

inline bool is_protocol_event(std::string_view event_type) {
  return event_type.size() >= 3 && event_type.starts_with("qz.");
}

inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// An admin line longer than a snapshot carries.
inline Error admin_line_too_long(std::string_view event_type) {
  return Error::invalid_config("event " + qz_core::quoted(event_type) + " would be written as a line longer than " +
                               std::to_string(admin_replay::kMaxAdminLineBytes) +
                               " bytes, which an admin-log snapshot cannot carry");
}

}  // namespace qz_core::emit_detail

namespace qz_core {

// What the write step needs from the pipeline; everything borrowed.
struct Runtime::WriteInputs {
  std::string_view timestamp;
  std::string_view event_id;
  std::string_view event_type;
  std::string_view level;
  const RowHashFields* public_fields;  // by name, for the row hash
  const RowHashGroups* row_inputs;
  std::string_view body;               // the line's members after the header
  std::optional<bool> sign;
  bool row_hash_on;
  bool snapshot_carried;  // an admin-log snapshot carries lines of this type
  // Set for an append without the exclusive append lock: that lock's path,
  // and whether the append takes its shared side.
  std::string_view beside_lock;
  bool shared_lock = false;
};

}  // namespace qz_core
