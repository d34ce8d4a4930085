// The per-process cache of decoded parameters and keys: hits, eviction of the
// least recently used entry (and its release), errors never kept, and keys
// served from the cache opening exactly what freshly decoded keys open.
#include "qz_hibe_py/decoded_cache.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "qz_bbg/bbg.hpp"

namespace {

using qz_hibe_py::DecodedCache;
using Bytes = std::vector<std::uint8_t>;

// A decoded value that reports its own release.
struct Tracked {
  std::string text;
  std::vector<std::string>* released;
  Tracked(std::string t, std::vector<std::string>* r) : text(std::move(t)), released(r) {}
  Tracked(Tracked&& o) noexcept : text(std::move(o.text)), released(o.released) { o.released = nullptr; }
  ~Tracked() {
    if (released != nullptr) released->push_back(text);
  }
};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(DecodedCache, HitsEvictsTheLeastRecentlyUsedAndNeverKeepsErrors) {
  std::vector<std::string> released;
  int decodes = 0;
  DecodedCache<Tracked> cache(2);
  const auto get = [&](const std::string& s) {
    return cache.get_or_decode(bytes_of(s), [&](std::span<const std::uint8_t> b) -> qz_bbg::Result<Tracked> {
      ++decodes;
      if (b.empty()) return std::unexpected(qz_bbg::BbgError::malformed("PrivateKey"));
      return Tracked(std::string(b.begin(), b.end()), &released);
    });
  };
  EXPECT_EQ(get("a").value()->text, "a");
  EXPECT_EQ(get("b").value()->text, "b");
  EXPECT_EQ(get("a").value()->text, "a");  // hit; "b" is now the oldest
  EXPECT_EQ(decodes, 2);
  EXPECT_TRUE(released.empty());

  EXPECT_EQ(get("c").value()->text, "c");  // evicts "b", released at once
  EXPECT_EQ(released, std::vector<std::string>{"b"});
  EXPECT_EQ(get("a").value()->text, "a");
  EXPECT_EQ(decodes, 3);
  EXPECT_EQ(get("b").value()->text, "b");  // decoded again; evicts "c"
  EXPECT_EQ(decodes, 4);
  EXPECT_EQ(released, (std::vector<std::string>{"b", "c"}));

  // A failed decoding is reported each time and takes no slot.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get("").error().message(), "malformed PrivateKey encoding");
  EXPECT_EQ(decodes, 6);
  EXPECT_EQ(cache.stats().size, 2u);

  // An entry still held by a caller is released when the caller lets go.
  auto held = get("a").value();
  cache.clear();
  EXPECT_EQ(released, (std::vector<std::string>{"b", "c", "b"}));
  held.reset();
  EXPECT_EQ(released, (std::vector<std::string>{"b", "c", "b", "a"}));
}

TEST(DecodedCache, CachedKeysOpenWhatFreshKeysOpen) {
  // More keys than the cache holds, used in a random order, so that hits,
  // misses and evictions all occur; every open must agree with one through
  // a freshly decoded key, for the right key and for a wrong one.
  const qz_bbg::SetupOutput authority = qz_bbg::setup(2).value();
  const qz_bbg::PublicParams params = qz_bbg::PublicParams::from_bytes(authority.params).value();
  const qz_bbg::MasterKey master = qz_bbg::MasterKey::from_bytes(authority.master_key.span()).value();
  std::vector<std::string> paths = {"a", "b", "c", "a/x", "b/y"};
  std::vector<qz_base::SecretBytes> keys;
  std::vector<Bytes> blobs;
  for (const std::string& p : paths) {
    const qz_bbg::Identity id = qz_bbg::Identity::try_from_str_path(p).value();
    keys.push_back(qz_bbg::keygen(params, master, id).value().to_bytes());
    blobs.push_back(qz_bbg::seal::seal_with_aad(params, id, bytes_of("body of " + p), {}).value());
  }
  DecodedCache<qz_bbg::PrivateKey> cache(3);
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const std::size_t k = rng() % keys.size();
    const std::size_t b = rng() % blobs.size();
    const auto cached = cache.get_or_decode(keys[k].span(), [](std::span<const std::uint8_t> s) {
      return qz_bbg::PrivateKey::from_bytes(s);
    });
    const qz_bbg::PrivateKey fresh = qz_bbg::PrivateKey::from_bytes(keys[k].span()).value();
    const auto via_cache = qz_bbg::seal::open_with_aad(*cached.value(), blobs[b], {});
    const auto via_fresh = qz_bbg::seal::open_with_aad(fresh, blobs[b], {});
    ASSERT_EQ(via_cache.has_value(), k == b) << "round " << round;
    ASSERT_EQ(via_fresh.has_value(), k == b);
    if (k == b) {
      EXPECT_EQ(*via_cache, *via_fresh);
    } else {
      EXPECT_EQ(via_cache.error().message(), via_fresh.error().message());
    }
  }
  const auto stats = cache.stats();
  EXPECT_EQ(stats.size, 3u);
  EXPECT_GT(stats.hits, 0u);
  EXPECT_GT(stats.misses, 3u);
}
