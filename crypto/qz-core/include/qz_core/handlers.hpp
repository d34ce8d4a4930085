#pragma once
// Event sinks that receive every line after it was written, and the
// fan-out over a runtime's handler list.
#include <memory>
#include <string>
#include <vector>

#include "qz_base/sync.hpp"
#include "qz_core/handlers/spec.hpp"
#include "qz_core/json.hpp"
#include "qz_core/storage.hpp"

namespace qz_core {

class QzHandler {
 public:
  virtual ~QzHandler() = default;
  virtual std::string name() const = 0;
  // Whether the handler wants this event (the parsed line).
  virtual bool accepts(const Json& envelope) = 0;
  // The parsed line and its unchanged bytes. Called from every emitting
  // thread.
  virtual void emit(const Json& envelope, ByteView line) = 0;
  virtual void close() = 0;
};

// A runtime's handlers: appended, never removed.
using HandlerList = qz_base::PoisonMutex<std::vector<std::shared_ptr<QzHandler>>>;
// The mutex name a runtime gives its HandlerList.
inline constexpr const char* kHandlersMutexName = "handlers mutex";

// Hands one written line to every handler that accepts it, in list order.
// The list is copied under its mutex and released before any handler
// runs. A line that does not parse reaches no handler. Any exception
// thrown by a handler's `accepts` or `emit` is swallowed and the next
// handler runs: the line is already written, so the emit must not fail.
// Panics "handlers mutex poisoned" on a poisoned list.
void fan_out_to_handlers(HandlerList& handlers, ByteView line);

}  // namespace qz_core
