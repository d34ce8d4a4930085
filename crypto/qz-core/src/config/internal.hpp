#pragma once
// What the configuration loader's parts (schema, environment references,
// extends chains, loading) share; not part of the engine's public face.
#include <string>
#include <string_view>
#include <utility>

#include "qz_base/utf8.hpp"
#include "qz_core/error.hpp"

namespace qz_core::config_detail {

// A path as shown in a message: invalid UTF-8 replaced.
inline std::string display(std::string_view path) { return qz_base::utf8_lossy(path); }

inline Error invalid(std::string reason) { return Error::invalid_config(std::move(reason)); }

}  // namespace qz_core::config_detail
