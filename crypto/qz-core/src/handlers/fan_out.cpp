#include "qz_core/handlers.hpp"

namespace qz_core {

void fan_out_to_handlers(HandlerList& handlers, ByteView line) {
  std::vector<std::shared_ptr<QzHandler>> copy;
  {
    auto list = handlers.lock();
    if (list->empty()) return;
    copy = *list;
  }
  auto envelope = parse_json(line);
  if (!envelope) return;
  for (const auto& handler : copy) {
    // The line is on disk already: a failing handler loses only its own
    // output for this event, never the emit, and never the later handlers.
    try {
      if (handler->accepts(*envelope)) handler->emit(*envelope, line);
    } catch (...) {
    }
  }
}

}  // namespace qz_core
