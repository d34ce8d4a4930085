/*
 * Result holds a value or an Error; Status holds only success or an Error.
 */
#pragma once
#include <expected>

#include "qz_ryx/error.hpp"

namespace qz_ryx {

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

}  // namespace qz_ryx
