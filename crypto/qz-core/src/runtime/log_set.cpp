// The files that make up the main log: its static path, or every existing
// file a path template can produce.
#include "qz_core/log_writers.hpp"
#include "runtime/read_internal.hpp"

namespace qz_core::read {

std::vector<std::string> main_log_files(const ReadContext& ctx) {
  if (ctx.main_writers != nullptr) {
    if (const auto* d = ctx.main_writers->as_dynamic()) return existing_template_files(d->tmpl, ctx.storage);
    if (const auto* s = ctx.main_writers->as_static()) {
      if (ctx.storage.exists(s->path)) return {s->path};
      return {};
    }
  }
  if (ctx.storage.exists(ctx.main_log_path)) return {ctx.main_log_path};
  return {};
}

}  // namespace qz_core::read
