#pragma once
// The core-schema scalar tests shared by the YAML reader (tagged scalars)
// and writer (which strings may stay unquoted).
#include <optional>
#include <string_view>

#include "qz_core/yaml_value.hpp"

namespace qz_core::yaml::scalar {

bool is_alnum(char c);
bool is_null_text(std::string_view s);
std::optional<bool> bool_text(std::string_view s);
std::optional<double> float_value(std::string_view s);
std::optional<Value> int_value(std::string_view s);

}  // namespace qz_core::yaml::scalar
