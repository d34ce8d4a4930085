#pragma once
// Seeded random damage to a JSON text for the tests that hold two readers
// against each other: one to three bytes replaced, inserted or cut, the
// bytes mostly chosen where JSON readers decide things.
#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace qz_test {

inline std::string mutate_json_text(std::string line, std::mt19937_64& rng) {
  static constexpr std::string_view kBytes = "{}[]\",:\\0123456789-+.eEtrufalsn \t\r\x01\x7f\xc3\xa9\xef\xbb\xbf";
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !line.empty(); ++e) {
    const std::size_t at = rng() % line.size();
    const char b = (rng() % 4 == 0) ? static_cast<char>(rng() % 256) : kBytes[rng() % kBytes.size()];
    switch (rng() % 3) {
      case 0: line[at] = b; break;
      case 1: line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), b); break;
      default: line.erase(at, 1 + rng() % 4); break;
    }
  }
  return line;
}

}  // namespace qz_test
