#pragma once
// The built-in handler that prints events on standard output, as a short
// human line ("05:38:15.123 INFO   seq=3  order.created") or as the raw
// JSON line.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/handlers.hpp"
#include "qz_core/yaml_value.hpp"

namespace qz_core {

enum class StdoutFormat { Human, Json };

// Json for "json" in any ASCII case, surrounding white space ignored;
// Human for anything else.
StdoutFormat parse_stdout_format(std::string_view text);

class StdoutHandler : public QzHandler {
 public:
  StdoutHandler(std::string name, FilterSpec filter, StdoutFormat format)
      : name_(std::move(name)), filter_(std::move(filter)), format_(format) {}

  std::string name() const override { return name_; }
  // Protocol events ("qz." types) only when QZ_STDOUT_INCLUDE_ADMIN is
  // "1" (white space around it ignored), then the filter. The variable is
  // read at every call.
  bool accepts(const Json& envelope) override;
  // Prints under the standard-output lock, in the format QZ_STDOUT_FORMAT
  // names when it is set and non-empty, else in the handler's own.
  void emit(const Json& envelope, ByteView line) override;
  void close() override {}

  StdoutFormat format() const { return format_; }
  const FilterSpec& filter() const { return filter_; }

 private:
  std::string name_;
  FilterSpec filter_;
  StdoutFormat format_;
};

// The human line of an envelope, ending with a line feed; none when the
// timestamp's fraction would have to be cut inside a character.
std::optional<std::string> format_human_line(const Json& envelope);

// The stdout handler a runtime attaches at start-up, from its `handlers`
// configuration: none when QZ_NO_STDOUT is exactly "1", or when the list
// is non-empty without a mapping whose "kind" is "stdout"; else a handler
// named "stdout" with an empty filter, in the format of that entry's
// "format" string (the human format otherwise).
std::shared_ptr<StdoutHandler> default_stdout_handler(const std::vector<yaml::Value>& handlers);

}  // namespace qz_core
