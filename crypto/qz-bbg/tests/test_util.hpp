#pragma once
// Helpers of the HIBE tests: byte strings from text, small scalars, and a
// random source that hands out scripted draws in a fixed order.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "detail.hpp"
#include "qz_base/codec.hpp"
#include "qz_bbg/bbg.hpp"

namespace qz_bbg::test {

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Label label(std::string_view s) { return Label(s.begin(), s.end()); }
inline std::string hex(ByteView b) { return qz_base::hex_encode(b); }
inline Bytes unhex(std::string_view h) { return qz_base::hex_decode(h).value(); }

// The 64-byte little-endian draw that reduces to the scalar v.
inline Bytes wide_le(std::uint64_t v) {
  Bytes out(64, 0);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
inline Scalar scalar(std::uint64_t v) {
  const Bytes w = wide_le(v);
  return Scalar::from_wide_le(std::span<const std::uint8_t, 64>(w.data(), 64));
}

// Hands out the queued draws in order; a draw of another size than the next
// queued one, or past the end, is a test failure.
class ScriptedRandom final : public detail::RandomSource {
 public:
  ScriptedRandom& then(Bytes draw) {
    draws_.push_back(std::move(draw));
    return *this;
  }
  ScriptedRandom& then_scalar(std::uint64_t v) { return then(wide_le(v)); }
  ScriptedRandom& then_fill(std::size_t n, std::uint8_t byte) { return then(Bytes(n, byte)); }

  void fill(std::span<std::uint8_t> out) override {
    if (draws_.empty()) {
      ADD_FAILURE() << "unexpected draw of " << out.size() << " bytes";
      std::fill(out.begin(), out.end(), 0);
      return;
    }
    const Bytes d = std::move(draws_.front());
    draws_.pop_front();
    EXPECT_EQ(d.size(), out.size()) << "draw of an unexpected size";
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i < d.size() ? d[i] : 0;
  }
  std::size_t left() const { return draws_.size(); }

 private:
  std::deque<Bytes> draws_;
};

}  // namespace qz_bbg::test
