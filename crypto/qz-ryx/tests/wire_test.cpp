// Wire formats: layouts, round trips, every parser error text, and random
// and mutated input thrown at the parsers.
#include <gtest/gtest.h>

#include <random>

#include "ryx_test_util.hpp"

using namespace qz_ryx;
using namespace ryx_test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Holds encoded blobs from one publisher run, which the layout, error-text and fuzz tests below
// share.
struct Artifacts {
  Bytes ciphertext;  // three subset entries and a body
  // This is encrypted before any revocation, so it holds a single full-tree entry.
  Bytes full_ciphertext;
  // The reader kit of the first minted leaf.
  Bytes kit;
  Bytes state;  // issued {0,1,2}, revoked {1, 9}
  Bytes retired;
};

// Built once on first use; the steps run in order, so each blob reflects the state at that point.
const Artifacts& artifacts() {
  static const Artifacts a = [] {
    Artifacts out;
    PublisherState st = make_state(counting_seed());
    out.kit = to_vec(st.mint().value().to_bytes().value());
    mint_all(st, 2);
    out.full_ciphertext = st.encrypt_with_aad(bytes_of("body"), {}).value().to_bytes().value();
    EXPECT_TRUE(st.revoke_by_leaf(1));
    EXPECT_TRUE(st.revoke_by_leaf(9));
    out.ciphertext = st.encrypt_with_aad(bytes_of("body"), {}).value().to_bytes().value();
    out.state = to_vec(st.to_bytes());
    // Retired with timestamp 77, which the layout test reads back.
    out.retired = to_vec(st.retire(77).to_bytes());
    return out;
  }();
  return a;
}

// Writes v big-endian from off, most significant byte first. The caller must ensure off+4 fits in
// the buffer.
void put_u32(Bytes& b, std::size_t off, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[off + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

// Takes b by value, so the shared artifact is never changed.
Bytes with(Bytes b, std::size_t off, std::uint8_t v) {
  b[off] = v;
  return b;
}

// n must not exceed b.size().
Bytes truncated(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

Bytes plus_byte(Bytes b) {
  b.push_back(0);
  return b;
}

// Returns "<parsed>" on success, so a case that parses unexpectedly shows up as a mismatched text.
// Every failure must also be of kind Malformed.
template <class T>
std::string parse_error(const Bytes& b) {
  const auto r = T::from_bytes(b);
  if (r) return "<parsed>";
  EXPECT_EQ(r.error().kind(), Error::Kind::Malformed);
  return r.error().message();
}

// The em dash the parsers put in their hint texts.
const std::string kDash = "\u2014";

}  // namespace

TEST(RyxWire, LayoutsAndRoundTrips) {
  const Artifacts& a = artifacts();
  EXPECT_EQ(a.kit.size(), 1881u);
  // The header is the magic 0xB7, wire version 1 and kind 2 for a reader kit.
  EXPECT_EQ(Bytes(a.kit.begin(), a.kit.begin() + 3), (Bytes{0xB7, 0x01, 0x02}));
  EXPECT_EQ(a.kit[47], 0x00);
  // Bytes 47-48 hold the big-endian key count 0x0024 = 36, one per path key. The 32-byte full-tree
  // key then starts at 1849 = 49 + 36*50, so each key takes 50 bytes, and 1849 + 32 = 1881.
  EXPECT_EQ(a.kit[48], 0x24);
  EXPECT_EQ(to_vec(ReaderKit::from_bytes(a.kit).value().to_bytes().value()), a.kit);

  // 57 fixed bytes, 59 per subset entry, the body (4 bytes + tag).
  const Ciphertext ct = Ciphertext::from_bytes(a.ciphertext).value();
  EXPECT_EQ(a.ciphertext.size(), 57 + 59 * ct.entries.size() + 20);
  // Of the 57 fixed bytes, 41 come before the entries and the 12-byte nonce and 4-byte body length
  // follow them. The full-tree entry is a tag byte plus a 40-byte wrapped key. That gives 57 + 41
  // + 20 = 118 bytes.
  EXPECT_EQ(a.full_ciphertext.size(), 57u + 41u + 20u);
  EXPECT_EQ(ct.to_bytes().value(), a.ciphertext);
  EXPECT_EQ(Ciphertext::from_bytes(a.full_ciphertext).value().to_bytes().value(), a.full_ciphertext);

  // After the header come a 32-byte seed, a 4-byte epoch at 35, an 8-byte next_leaf at 39, a
  // 4-byte issued count at 47 with 8 bytes per leaf, then a 4-byte revoked count with 8 bytes per
  // leaf.
  EXPECT_EQ(a.state.size(), 55u + 8u * 4u);
  const PublisherState st = PublisherState::from_bytes(a.state).value();
  EXPECT_EQ(to_vec(st.to_bytes()), a.state);
  EXPECT_EQ(st.issued_count(), 2u);
  EXPECT_EQ(st.revoked_count(), 2u);
  // Pins the id derived from the counting seed, so any change to its derivation shows up here.
  EXPECT_EQ(hex(st.publisher_id()), "d7d11af3d677df9d8d0cf1eb2a4bb6f5ada725a6e913187b65571fa3e1496d67");

  ASSERT_EQ(a.retired.size(), 79u);
  const RetiredPublisherState r = RetiredPublisherState::from_bytes(a.retired).value();
  EXPECT_EQ(r.retired_at_unix_secs, 77u);
  EXPECT_EQ(to_vec(r.to_bytes()), a.retired);
}

TEST(RyxWire, RepeatedLeavesCollapseOnLoad) {
  Bytes b = {0xB7, 1, 3};
  b.insert(b.end(), 32, 0x11);
  const Bytes tail = {0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 8,  0, 0, 0, 2,  0, 0, 0, 0,
                      0, 0, 0, 7,  0, 0, 0, 0, 0, 0, 0, 7,  0, 0, 0, 0};
  b.insert(b.end(), tail.begin(), tail.end());
  // The blob records next_leaf 8, two issued leaves that are both 7, and zero revoked leaves.
  const PublisherState st = PublisherState::from_bytes(b).value();
  EXPECT_EQ(st.issued_count(), 1u);
  // The repeated 7 is stored once, so the blob written back is one 8-byte leaf shorter.
  EXPECT_EQ(st.to_bytes().size(), b.size() - 8);
}

TEST(RyxWire, CursorErrorTexts) {
  const Artifacts& a = artifacts();
  const std::string ct = "malformed ciphertext wire data: ";
  const std::string kit = "malformed reader_kit wire data: ";
  // The full-tree ciphertext: entry tag at 41, wrapped key at 42, nonce at
  // 82, body length at 94, body at 98.
  Bytes huge_body = a.full_ciphertext;
  // A body length of 2^32-1 must come back as a short read at the body, not as an allocation of
  // that size.
  put_u32(huge_body, 94, 0xFFFFFFFF);
  Bytes many_keys = truncated(a.kit, 60);
  // The key count is set to 65535 while only 60 bytes remain; the error comes from the first read
  // that runs out, not from the count.
  many_keys[47] = 0xFF;
  many_keys[48] = 0xFF;

  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", parse_error<Ciphertext>({}), ct + "short read: need 1 bytes at offset 0, buffer len is 0"},
      {"two header bytes", parse_error<Ciphertext>({0xB7, 1}), ct + "short read: need 1 bytes at offset 2, buffer len is 2"},
      {"magic", parse_error<Ciphertext>(with(a.ciphertext, 0, 0)),
       ct + "wrong magic byte 0x0; expected 0xb7 " + kDash + " is this actually a ryx wire artifact?"},
      {"version", parse_error<ReaderKit>(with(a.kit, 1, 2)),
       kit + "unsupported wire version 2; this build supports 1. Regenerate with a matching library version."},
      {"kit as ciphertext", parse_error<Ciphertext>(a.kit),
       ct + "wrong kind byte 0x2; expected 0x1 " + kDash +
           " did you pass a Ciphertext to ReaderKit::from_bytes (or vice versa)?"},
      {"ciphertext as kit", parse_error<ReaderKit>(a.ciphertext),
       kit + "wrong kind byte 0x1; expected 0x2 " + kDash +
           " did you pass a Ciphertext to ReaderKit::from_bytes (or vice versa)?"},
      {"subset tag 2", parse_error<Ciphertext>(with(a.ciphertext, 41, 2)),
       ct + "unknown subset label tag 0x2; expected 0x00 or 0x01"},
      {"tag 0xff", parse_error<Ciphertext>(with(a.ciphertext, 41, 0xFF)),
       ct + "unknown subset label tag 0xff; expected 0x00 or 0x01"},
      {"cut inside wrapped", parse_error<Ciphertext>(truncated(a.full_ciphertext, 50)),
       ct + "short read: need 40 bytes at offset 42, buffer len is 50"},
      {"body length beyond the buffer", parse_error<Ciphertext>(huge_body),
       ct + "short read: need 4294967295 bytes at offset 98, buffer len is 118"},
      {"ciphertext trailing", parse_error<Ciphertext>(plus_byte(a.full_ciphertext)),
       ct + "trailing bytes: parsed 118 of 119 bytes; expected exact fit"},
      {"kit trailing", parse_error<ReaderKit>(plus_byte(a.kit)),
       kit + "trailing bytes: parsed 1881 of 1882 bytes; expected exact fit"},
      {"kit count beyond the buffer", parse_error<ReaderKit>(many_keys),
       kit + "short read: need 8 bytes at offset 59, buffer len is 60"},
      {"kit without full-tree key", parse_error<ReaderKit>(truncated(a.kit, 1849 + 16)),
       kit + "short read: need 32 bytes at offset 1849, buffer len is 1865"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(RyxWire, PublisherStateErrorTexts) {
  const Artifacts& a = artifacts();
  const std::string ps = "malformed publisher_state wire data: ";
  // Offset 40 falls inside next_leaf, which spans bytes 39-46.
  Bytes header_40 = truncated(a.state, 40);
  Bytes many_issued = truncated(a.state, 60);
  // The issued count becomes 2^32-1 with only 60 bytes left, so it fails at the first leaf that
  // does not fit.
  put_u32(many_issued, 47, 0xFFFFFFFF);
  // issued {0, 2} with next_leaf 2: leaf 2 would be minted again.
  Bytes reissue = a.state;
  // Byte 46 is the low byte of the big-endian next_leaf.
  reissue[46] = 2;

  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  // This parser words its errors differently from the cursor ones and checks the 3-byte header
  // length before reading it.
  const Case cases[] = {
      {"two bytes", parse_error<PublisherState>({0xB7, 1}), ps + "buffer too short: 2 bytes"},
      {"magic", parse_error<PublisherState>(with(a.state, 0, 0xB8)), ps + "wrong magic byte 0xb8; expected 0xb7"},
      {"version", parse_error<PublisherState>(with(a.state, 1, 2)), ps + "unsupported wire version 2; this build supports 1"},
      {"kind", parse_error<PublisherState>(a.kit),
       ps + "wrong kind byte 0x2; expected 0x3 " + kDash + " is this a publisher-state blob?"},
      {"seed cut", parse_error<PublisherState>(truncated(a.state, 10)),
       ps + "short read at offset 3: need 32 bytes, buffer len 10"},
      {"epoch cut", parse_error<PublisherState>(truncated(a.state, 36)),
       ps + "short read at offset 35: need 4 bytes, buffer len 36"},
      {"next_leaf cut", parse_error<PublisherState>(header_40), ps + "short read at offset 39: need 8 bytes, buffer len 40"},
      {"issued count beyond the buffer", parse_error<PublisherState>(many_issued),
       ps + "short read at offset 59: need 8 bytes, buffer len 60"},
      {"revoked count cut", parse_error<PublisherState>(truncated(a.state, 51 + 16 + 2)),
       ps + "short read at offset 67: need 4 bytes, buffer len 69"},
      {"trailing", parse_error<PublisherState>(plus_byte(a.state)), ps + "trailing bytes: parsed 87 of 88 bytes"},
      {"issued leaf at next_leaf", parse_error<PublisherState>(reissue), ps + "issued leaf 2 is not below next_leaf 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(RyxWire, RetiredStateErrorTexts) {
  const Artifacts& a = artifacts();
  const std::string rs = "malformed retired_publisher_state wire data: ";
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  // The length must be exactly 79 and is checked before the header. So a blob with both a bad
  // magic and an extra byte reports the length, and the empty buffer does too.
  const Case cases[] = {
      {"80 bytes, length before header", parse_error<RetiredPublisherState>(plus_byte(with(a.retired, 0, 0))),
       rs + "buffer length 80 != expected 79"},
      {"empty", parse_error<RetiredPublisherState>({}), rs + "buffer length 0 != expected 79"},
      {"magic", parse_error<RetiredPublisherState>(with(a.retired, 0, 0x01)), rs + "wrong magic byte 0x1; expected 0xb7"},
      {"version", parse_error<RetiredPublisherState>(with(a.retired, 1, 0)),
       rs + "unsupported wire version 0; this build supports 1"},
      {"kind", parse_error<RetiredPublisherState>(with(a.retired, 2, 3)),
       rs + "wrong kind byte 0x3; expected 0x4 " + kDash + " did you pass a publisher_state blob?"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(RyxWire, WritersRefuseCountsTheirFieldsCannotHold) {
  Ciphertext ct;
  // The entry count is written in 16 bits, so 65536 entries are refused with Internal, as a writer
  // fault, rather than truncated.
  ct.entries.resize(65536);
  const auto r = ct.to_bytes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Internal);
  ct.entries.resize(65535);
  // 65535 is the largest count that still round-trips.
  EXPECT_EQ(Ciphertext::from_bytes(ct.to_bytes().value()).value().entries.size(), 65535u);

  ReaderKit kit;
  kit.path_keys.resize(65536);
  // The kit's path-key count has the same 16-bit limit.
  EXPECT_EQ(kit.to_bytes().error().kind(), Error::Kind::Internal);
}

TEST(RyxWire, RandomAndMutatedInputNeverCrashesTheParsers) {
  const Artifacts& a = artifacts();
  const Bytes seeds[] = {a.ciphertext, a.full_ciphertext, a.kit, a.state, a.retired};
  std::mt19937_64 rng(99);
  // Each blob goes through all four parsers. Ciphertext, kit and retired state must write back
  // byte for byte. Publisher state only needs to come back no larger, because repeated leaves
  // collapse on load.
  const auto check = [](const Bytes& b) {
    // Whatever parses must write back to a form that parses to the same value.
    if (auto ct = Ciphertext::from_bytes(b)) {
      ASSERT_EQ(ct->to_bytes().value(), b);
    } else {
      ASSERT_EQ(ct.error().kind(), Error::Kind::Malformed);
    }
    if (auto kit = ReaderKit::from_bytes(b)) {
      ASSERT_EQ(to_vec(kit->to_bytes().value()), b);
    } else {
      ASSERT_EQ(kit.error().kind(), Error::Kind::Malformed);
    }
    if (auto st = PublisherState::from_bytes(b)) {
      ASSERT_LE(st->to_bytes().size(), b.size());
    } else {
      ASSERT_EQ(st.error().kind(), Error::Kind::Malformed);
    }
    if (auto r = RetiredPublisherState::from_bytes(b)) {
      ASSERT_EQ(to_vec(r->to_bytes()), b);
    } else {
      ASSERT_EQ(r.error().kind(), Error::Kind::Malformed);
    }
  };
  for (int it = 0; it < 400; ++it) {
    // Pure noise, sometimes behind a valid header.
    Bytes noise(rng() % 200);
    for (auto& x : noise) x = static_cast<std::uint8_t>(rng());
    // Even rounds put the magic, version 1 and a kind of 1-4 in front of the noise, so parsing
    // gets past the header.
    if (noise.size() >= 3 && it % 2 == 0) {
      noise[0] = 0xB7;
      noise[1] = 1;
      noise[2] = static_cast<std::uint8_t>(1 + it % 4);
    }
    check(noise);
  }
  for (int it = 0; it < 3000; ++it) {
    Bytes b = seeds[it % 5];
    switch (rng() % 4) {
      case 0:  // flip a few bytes, counts and lengths included
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 1:  // cut
        // This may cut the blob to nothing; b.size() is never zero here because every seed blob is
        // non-empty.
        b.resize(rng() % b.size());
        break;
      case 2:  // extend
        for (int k = 0; k < 1 + static_cast<int>(rng() % 8); ++k) b.push_back(static_cast<std::uint8_t>(rng()));
        break;
      default:  // saturate a count or length field
        // Among these offsets are the kit's key count at 47-48, the state's next_leaf starting at
        // 39 and its issued count at 47-50.
        for (std::size_t off : {39u, 40u, 47u, 48u, 49u, 50u}) {
          if (off < b.size() && rng() % 2) b[off] = 0xFF;
        }
        break;
    }
    check(b);
  }
}

TEST(RyxWire, CursorStaysPutOnAFailedRead) {
  const Bytes b = {0x01, 0x02, 0x03};
  // The artifact kind picks the name used in error texts.
  wire::Reader r(b, wire::ARTIFACT_CIPHERTEXT);
  // Reads are big-endian: 0x01, 0x02 gives 0x0102.
  EXPECT_EQ(r.u16().value(), 0x0102);
  const auto fail = r.u32();
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message(), "malformed ciphertext wire data: short read: need 4 bytes at offset 2, buffer len is 3");
  // The failed four-byte read leaves the position at 2, so the following u8 still gets 0x03.
  EXPECT_EQ(r.position(), 2u);
  // The check reports false while any byte is unread and true once all three are read.
  EXPECT_FALSE(r.check_fully_consumed());
  EXPECT_EQ(r.u8().value(), 0x03);
  EXPECT_TRUE(r.check_fully_consumed());
  // The hex form is lowercase with no zero padding, as in "wrong magic byte 0x0".
  EXPECT_EQ(wire::hex_form(0), "0x0");
  EXPECT_EQ(wire::hex_form(0xb7), "0xb7");
}
