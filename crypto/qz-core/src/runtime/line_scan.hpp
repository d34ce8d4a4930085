#pragma once
// The members of a log line that the start-up scans and the tip refresh
// use, read without building the engine's JSON document: simdjson
// validates the whole line (so a line that is not valid JSON never counts),
// and anything it cannot settle the way the engine's JSON reader would (a
// nesting limit, a number it refuses) is handed to that reader instead, so
// both always agree.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qz_core/json.hpp"

namespace qz_core::line_scan {

// What one line holds. The texts point into the scanner (or the reference
// document) and stay valid until the next line is scanned.
struct HeadFields {
  // The line is one JSON object, as the engine's JSON reader accepts it.
  bool object = false;
  // Members of the usable type (the last one when a key repeats); none
  // when absent or of another type.
  std::optional<std::string_view> event_type;
  std::optional<std::uint64_t> sequence;  // a non-negative integer that fits 64 bits
  std::optional<std::string_view> row_hash;
  std::optional<std::string_view> device_identity;
};

// The fields of a parsed line (an object); the texts point into `v`.
HeadFields head_fields_of(const Json& v);

// Extra bytes that must be readable after a line handed to `scan_padded`.
std::size_t padding();

class Scanner {
 public:
  Scanner();
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Scans one line (without its line feed).
  HeadFields scan(std::string_view line);
  // The same for a line followed in memory by at least `padding()`
  // readable bytes (their values do not matter): no copy is made.
  HeadFields scan_padded(std::string_view line);

  // The full parse the scan is checked against: the engine's JSON reader.
  HeadFields scan_reference(std::string_view line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz_core::line_scan
