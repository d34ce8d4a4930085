#pragma once
// Internal: the algorithms with their randomness drawn from a given source.
// The public operations pass the operating system's source; the tests pass
// fixed bytes to reproduce known vectors and to check the order of draws.
#include <span>

#include "qz_bbg/scheme.hpp"

namespace qz_bbg::detail {

class RandomSource {
 public:
  virtual void fill(std::span<std::uint8_t> out) = 0;

 protected:
  ~RandomSource() = default;
};

RandomSource& os_random();

// 64 bytes of the source read little-endian and reduced mod r.
Scalar random_scalar(RandomSource& rng);

[[nodiscard]] Result<SetupOutput> setup(std::uint64_t max_depth, RandomSource& rng);
// `base` is base(id), or null to compute it.
[[nodiscard]] Result<PrivateKey> keygen(const PublicParams& params, const MasterKey& msk, const Identity& id, const G2* base,
                          RandomSource& rng);
[[nodiscard]] Result<PrivateKey> delegate(const PublicParams& params, const PrivateKey& parent, ByteView label, RandomSource& rng);
[[nodiscard]] Result<Bytes> kem_wrap(const PublicParams& params, const Identity& id, const G2* base,
                       std::span<const std::uint8_t, kCekLen> cek, RandomSource& rng);
[[nodiscard]] Result<Bytes> seal_with_aad(const PublicParams& params, const Identity& id, const G2* base, ByteView body,
                            ByteView aad, RandomSource& rng);

}  // namespace qz_bbg::detail
