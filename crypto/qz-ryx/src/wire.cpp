// Parsers and writers of the four ryx wire artifacts.
#include "qz_ryx/wire.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "qz_base/panic.hpp"
#include "qz_ryx/ciphertext.hpp"
#include "qz_ryx/publisher.hpp"
#include "qz_ryx/reader.hpp"
#include "text.hpp"

namespace qz_ryx {
namespace wire {

std::string hex_form(std::uint64_t v) {
  char buf[2 + 16] = {'0', 'x'};
  // The buffer holds the "0x" prefix plus at most 16 hex digits, enough for any 64-bit value;
  // to_chars writes the digits after the prefix and r.ptr marks their end, so 5 becomes "0x5" and
  // 255 becomes "0xff".
  const auto r = std::to_chars(buf + 2, buf + sizeof buf, v, 16);  // lowercase, no leading zeros
  return std::string(buf, r.ptr);
}

// The test is written as size > len - pos_ rather than pos_ + size > len so that a huge size
// cannot wrap around; pos_ never passes buf_.size(), because each read first passes this check.
Status Reader::need(std::size_t size) const {
  if (size > buf_.size() - pos_) {
    return std::unexpected(Error::malformed(
        artifact_, detail::cat("short read: need ", size, " bytes at offset ", pos_, ", buffer len is ", buf_.size())));
  }
  return {};
}

// Reads size bytes most significant first; callers pass only 1, 2, 4 or 8, so the value always
// fits. For the bytes 01 02 the loop gives (1 << 8) | 2 = 258. On a short read pos_ is left where
// it was.
Result<std::uint64_t> Reader::uint_be(std::size_t size) {
  if (auto s = need(size); !s) return std::unexpected(std::move(s.error()));
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < size; ++k) v = (v << 8) | buf_[pos_ + k];
  pos_ += size;
  return v;
}

// The narrowing casts in u8, u16 and u32 lose nothing, because uint_be read exactly that many
// bytes.
Result<std::uint8_t> Reader::u8() {
  auto v = uint_be(1);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint8_t>(*v);
}
Result<std::uint16_t> Reader::u16() {
  auto v = uint_be(2);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint16_t>(*v);
}
Result<std::uint32_t> Reader::u32() {
  auto v = uint_be(4);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}
Result<std::uint64_t> Reader::u64() { return uint_be(8); }

// Copies straight into storage the caller owns, such as a label's span, and returns only a status.
// memcpy is skipped for an empty span, so a null data pointer never reaches it.
Status Reader::read_into(std::span<std::uint8_t> out) {
  if (auto s = need(out.size()); !s) return s;
  if (!out.empty()) std::memcpy(out.data(), buf_.data() + pos_, out.size());
  pos_ += out.size();
  return {};
}

// need runs before the iterator arithmetic, so pos_ + n stays inside the buffer even when n comes
// from a 32-bit length field on the wire.
Result<std::vector<std::uint8_t>> Reader::bytes_vec(std::size_t n) {
  if (auto s = need(n); !s) return std::unexpected(std::move(s.error()));
  std::vector<std::uint8_t> out(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

// Each parser calls this last, so any byte after the final field rejects the whole artifact.
Status Reader::check_fully_consumed() const {
  if (pos_ != buf_.size()) {
    return std::unexpected(Error::malformed(
        artifact_, detail::cat("trailing bytes: parsed ", pos_, " of ", buf_.size(), " bytes; expected exact fit")));
  }
  return {};
}

// All three header bytes are read before any is checked, so a buffer under 3 bytes fails as a
// short read. After that, magic, version and kind are checked in that order, so a wrong magic is
// the one reported even when the other two are also wrong.
Status read_header(Reader& r, std::uint8_t expected_kind) {
  auto magic = r.u8();
  if (!magic) return std::unexpected(std::move(magic.error()));
  auto version = r.u8();
  if (!version) return std::unexpected(std::move(version.error()));
  auto kind = r.u8();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*magic != MAGIC) {
    return std::unexpected(Error::malformed(
        r.artifact(), detail::cat("wrong magic byte ", hex_form(*magic), "; expected ", hex_form(MAGIC),
                                  " \u2014 is this actually a ryx wire artifact?")));
  }
  if (*version != VERSION) {
    return std::unexpected(Error::malformed(
        r.artifact(), detail::cat("unsupported wire version ", *version, "; this build supports ", VERSION,
                                  ". Regenerate with a matching library version.")));
  }
  if (*kind != expected_kind) {
    return std::unexpected(Error::malformed(
        r.artifact(), detail::cat("wrong kind byte ", hex_form(*kind), "; expected ", hex_form(expected_kind),
                                  " \u2014 did you pass a Ciphertext to ReaderKit::from_bytes (or vice versa)?")));
  }
  return {};
}

}  // namespace wire

namespace {

// Fills a buffer allocated once at its final size, in layout order.
class Writer {
 public:
  // The span is not owned. The caller must keep the buffer alive and size it to the exact total of
  // the layout, which finish then checks.
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  void u8(std::uint8_t v) { uint_be(v, 1); }
  void u16(std::uint16_t v) { uint_be(v, 2); }
  void u32(std::uint32_t v) { uint_be(v, 4); }
  void u64(std::uint64_t v) { uint_be(v, 8); }
  // A panic rather than an error result, because the callers compute the buffer size from the same
  // fields they write; an overrun means the size computation and the writes disagree.
  void bytes(std::span<const std::uint8_t> b) {
    if (b.size() > out_.size() - pos_) qz_base::panic("ryx writer overran its buffer");
    if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }
  // Writes the same three bytes that wire::read_header expects: magic, version, kind.
  void header(std::uint8_t kind) {
    u8(wire::MAGIC);
    u8(wire::VERSION);
    u8(kind);
  }
  // A node takes 9 bytes: the depth byte, then the index as 8 bytes big-endian. This is the 9 in
  // the entry length constants below.
  void node(const NodePos& n) {
    u8(n.depth);
    u64(n.index);
  }
  // A size that ran ahead of the writes would leave zero bytes at the end of the output, so an
  // incomplete fill panics.
  void finish() const {
    if (pos_ != out_.size()) qz_base::panic("ryx writer did not fill its buffer");
  }

 private:
  // Writes the most significant byte first: v = 258 with size 2 gives 01 02. Bits above size bytes
  // would be dropped, but each public writer passes a value of exactly that width.
  void uint_be(std::uint64_t v, std::size_t size) {
    if (size > out_.size() - pos_) qz_base::panic("ryx writer overran its buffer");
    for (std::size_t k = 0; k < size; ++k) out_[pos_ + k] = static_cast<std::uint8_t>(v >> (8 * (size - 1 - k)));
    pos_ += size;
  }
  // out_ is the destination and pos_ the next offset to write; pos_ only grows.
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

// Early return of a failed parse step; `var` receives the value otherwise.
#define RYX_TRY(var, expr)                                        \
  auto var##_r = (expr);                                          \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// The same early return as RYX_TRY, for steps that yield a Status and no value; the do/while makes
// it a single statement after an if.
#define RYX_TRY_STATUS(expr)                                                   \
  do {                                                                         \
    if (auto s_ = (expr); !s_) return std::unexpected(std::move(s_.error())); \
  } while (0)

// The depth and index are taken as they are, with no range check, so a parsed label can name a
// node outside the tree.
[[nodiscard]] Result<NodePos> read_node(wire::Reader& r) {
  RYX_TRY(depth, r.u8());
  RYX_TRY(index, r.u64());
  return NodePos{depth, index};
}

// Wire sizes: a full-tree entry is a tag byte plus the wrapped key, a subset entry adds two 9-byte
// nodes, and a path key is two nodes plus a 32-byte label. They must agree with what the writers
// emit, or Writer::finish panics.
constexpr std::size_t kFullTreeEntryLen = 1 + WRAPPED_KEY_LEN;
constexpr std::size_t kSubsetEntryLen = 1 + 9 + 9 + WRAPPED_KEY_LEN;
constexpr std::size_t kPathKeyLen = 9 + 9 + 32;

}  // namespace

// ---- kind 1: ciphertext ----

Result<std::vector<std::uint8_t>> Ciphertext::to_bytes() const {
  // The count and length fields are u16 and u32. Sizes too large for them return an internal error
  // before anything is allocated, rather than writing a truncated field.
  if (entries.size() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(Error::internal(
        detail::cat("ciphertext has ", entries.size(), " cover entries; the count field holds at most 65535")));
  }
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error::internal(
        detail::cat("ciphertext body is ", body.size(), " bytes; the length field holds at most 4294967295")));
  }
  // Fixed part: 3 header bytes, 32 of publisher id, 4 of epoch, 2 of entry count, the nonce, and 4
  // of body length, then the body. The entries add their per-tag length on the next lines.
  std::size_t size = 3 + 32 + 4 + 2 + NONCE_LEN + 4 + body.size();
  for (const CoverEntry& e : entries) {
    size += std::holds_alternative<FullTree>(e.label) ? kFullTreeEntryLen : kSubsetEntryLen;
  }
  std::vector<std::uint8_t> out(size);
  Writer w(out);
  w.header(wire::KIND_CIPHERTEXT);
  w.bytes(publisher_id);
  w.u32(epoch);
  w.u16(static_cast<std::uint16_t>(entries.size()));
  for (const CoverEntry& e : entries) {
    // Tag 1 is followed by the two nodes i and j; tag 0 (FullTree) carries no nodes. The wrapped
    // key follows in both cases.
    if (const auto* s = std::get_if<Subset>(&e.label)) {
      w.u8(1);
      w.node(s->i);
      w.node(s->j);
    } else {
      w.u8(0);
    }
    w.bytes(e.wrapped);
  }
  w.bytes(nonce);
  w.u32(static_cast<std::uint32_t>(body.size()));
  w.bytes(body);
  w.finish();
  return out;
}

// Fields are read in the same order to_bytes writes them, and the first failing step is returned
// unchanged.
Result<Ciphertext> Ciphertext::from_bytes(std::span<const std::uint8_t> bytes) {
  wire::Reader r(bytes, wire::ARTIFACT_CIPHERTEXT);
  RYX_TRY_STATUS(wire::read_header(r, wire::KIND_CIPHERTEXT));
  Ciphertext ct;
  RYX_TRY(pid, r.array<32>());
  ct.publisher_id = pid;
  RYX_TRY(epoch, r.u32());
  ct.epoch = epoch;
  RYX_TRY(n, r.u16());
  // Reserve only what the remaining bytes can actually hold.
  ct.entries.reserve(std::min<std::size_t>(n, r.remaining() / kFullTreeEntryLen));
  // Exactly n entries are parsed. Nothing here checks that they form a cover or that a FullTree
  // entry stands alone.
  for (std::size_t k = 0; k < n; ++k) {
    CoverEntry e;
    RYX_TRY(tag, r.u8());
    if (tag == 0) {
      e.label = FullTree{};
    } else if (tag == 1) {
      RYX_TRY(i, read_node(r));
      RYX_TRY(j, read_node(r));
      e.label = Subset{i, j};
    } else {
      return std::unexpected(Error::malformed(
          wire::ARTIFACT_CIPHERTEXT,
          detail::cat("unknown subset label tag ", wire::hex_form(tag), "; expected 0x00 or 0x01")));
    }
    RYX_TRY(wrapped, r.array<WRAPPED_KEY_LEN>());
    e.wrapped = wrapped;
    ct.entries.push_back(std::move(e));
  }
  RYX_TRY(nonce, r.array<NONCE_LEN>());
  ct.nonce = nonce;
  RYX_TRY(len, r.u32());
  // The body length comes from the wire; bytes_vec checks it against the remaining bytes before it
  // allocates, so a false length fails as a short read.
  RYX_TRY(body, r.bytes_vec(len));
  ct.body = std::move(body);
  RYX_TRY_STATUS(r.check_fully_consumed());
  return ct;
}

// ---- kind 2: reader kit ----

Result<qz_base::SecretBytes> ReaderKit::to_bytes() const {
  if (path_keys.size() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(Error::internal(
        detail::cat("reader kit has ", path_keys.size(), " path keys; the count field holds at most 65535")));
  }
  // 3 header + 32 id + 4 epoch + 8 leaf + 2 count + 50 per path key + 32 full-tree key. With the
  // 36 path keys of a minted kit that is 81 + 1800 = 1881 bytes, the size the vector test pins.
  // The output is SecretBytes because it carries labels.
  qz_base::SecretBytes out(3 + 32 + 4 + 8 + 2 + kPathKeyLen * path_keys.size() + 32);
  Writer w(out.span());
  w.header(wire::KIND_READER_KIT);
  w.bytes(publisher_id);
  w.u32(epoch);
  w.u64(leaf);
  w.u16(static_cast<std::uint16_t>(path_keys.size()));
  for (const PathKey& p : path_keys) {
    w.node(p.i);
    w.node(p.k);
    w.bytes(p.label.span());
  }
  w.bytes(full_tree_key.span());
  w.finish();
  return out;
}

Result<ReaderKit> ReaderKit::from_bytes(std::span<const std::uint8_t> bytes) {
  // Labels parsed before a failure are wiped when `kit` goes out of scope.
  wire::Reader r(bytes, wire::ARTIFACT_READER_KIT);
  RYX_TRY_STATUS(wire::read_header(r, wire::KIND_READER_KIT));
  ReaderKit kit;
  RYX_TRY(pid, r.array<32>());
  kit.publisher_id = pid;
  RYX_TRY(epoch, r.u32());
  kit.epoch = epoch;
  RYX_TRY(leaf, r.u64());
  kit.leaf = leaf;
  RYX_TRY(n, r.u16());
  // The reservation is made only when n claimed keys fit in what is left; otherwise none is made,
  // and the loop stops at the first short read.
  if (static_cast<std::size_t>(n) * kPathKeyLen <= r.remaining()) kit.path_keys.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    PathKey p;
    RYX_TRY(i, read_node(r));
    RYX_TRY(kk, read_node(r));
    p.i = i;
    p.k = kk;
    // The label is read directly into the PathKey's own storage, so no temporary copy of it is
    // made.
    RYX_TRY_STATUS(r.read_into(p.label.span()));
    kit.path_keys.push_back(std::move(p));
  }
  RYX_TRY_STATUS(r.read_into(kit.full_tree_key.span()));
  RYX_TRY_STATUS(r.check_fully_consumed());
  return kit;
}

// ---- kind 3: publisher state ----

qz_base::SecretBytes PublisherState::to_bytes() const {
  // require_live runs before the seed is read. Both counts must fit the u32 fields, or it panics.
  require_live();
  if (issued_.size() > std::numeric_limits<std::uint32_t>::max()) qz_base::panic("issued count fits u32");
  if (revoked_.size() > std::numeric_limits<std::uint32_t>::max()) qz_base::panic("revoked count fits u32");
  // 55 = 3 header + 32 seed + 4 epoch + 8 next_leaf + 4 issued count + 4 revoked count, and each
  // leaf adds 8. A fresh state is exactly 55 bytes, as the tests expect. Both sets are written in
  // ascending order.
  qz_base::SecretBytes out(55 + 8 * (issued_.size() + revoked_.size()));
  Writer w(out.span());
  w.header(wire::KIND_PUBLISHER_STATE);
  w.bytes(master_seed_.span());
  w.u32(epoch_);
  w.u64(next_leaf_);
  w.u32(static_cast<std::uint32_t>(issued_.size()));
  for (const LeafIndex& l : issued_) w.u64(l.value);  // std::set iterates in ascending order
  w.u32(static_cast<std::uint32_t>(revoked_.size()));
  for (const LeafIndex& l : revoked_) w.u64(l.value);
  w.finish();
  return out;
}

// The parse is done by hand with its own offset and the field lambda, not with wire::Reader, and
// the header bytes are checked directly once the length is known to be at least 3.
Result<PublisherState> PublisherState::from_bytes(std::span<const std::uint8_t> bytes) {
  const auto fail = [](std::string reason) {
    return std::unexpected(Error::malformed(wire::ARTIFACT_PUBLISHER_STATE, std::move(reason)));
  };
  const std::size_t len = bytes.size();
  if (len < 3) return fail(detail::cat("buffer too short: ", len, " bytes"));
  if (bytes[0] != wire::MAGIC) {
    return fail(detail::cat("wrong magic byte ", wire::hex_form(bytes[0]), "; expected ", wire::hex_form(wire::MAGIC)));
  }
  if (bytes[1] != wire::VERSION) {
    return fail(detail::cat("unsupported wire version ", bytes[1], "; this build supports ", wire::VERSION));
  }
  if (bytes[2] != wire::KIND_PUBLISHER_STATE) {
    return fail(detail::cat("wrong kind byte ", wire::hex_form(bytes[2]), "; expected ",
                            wire::hex_form(wire::KIND_PUBLISHER_STATE), " \u2014 is this a publisher-state blob?"));
  }
  std::size_t off = 3;
  // The same bounds check and big-endian read as Reader::uint_be, on the captured off; it returns
  // the value widened to 64 bits.
  const auto field = [&](std::size_t size) -> Result<std::uint64_t> {
    if (size > len - off) {
      return std::unexpected(Error::malformed(
          wire::ARTIFACT_PUBLISHER_STATE,
          detail::cat("short read at offset ", off, ": need ", size, " bytes, buffer len ", len)));
    }
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < size; ++k) v = (v << 8) | bytes[off + k];
    off += size;
    return v;
  };
  // The seed is checked on its own because it is taken as 32 raw bytes into a Label, not read as a
  // number.
  if (32 > len - off) {
    return fail(detail::cat("short read at offset ", off, ": need ", 32, " bytes, buffer len ", len));
  }
  Label seed(bytes.subspan(off).first<32>());
  off += 32;
  RYX_TRY(epoch, field(4));
  RYX_TRY(next_leaf, field(8));
  std::set<LeafIndex> issued, revoked;
  // The counts are not checked against the buffer length up front; each leaf read is
  // bounds-checked, so a count too large fails at the first missing leaf. Duplicate leaves
  // collapse in the set, and leaf numbers are not range-checked.
  RYX_TRY(n, field(4));
  for (std::uint64_t k = 0; k < n; ++k) {
    RYX_TRY(leaf, field(8));
    issued.insert(LeafIndex{leaf});
  }
  RYX_TRY(m, field(4));
  for (std::uint64_t k = 0; k < m; ++k) {
    RYX_TRY(leaf, field(8));
    revoked.insert(LeafIndex{leaf});
  }
  // Bytes left after the revoked list reject the blob.
  if (off != len) return fail(detail::cat("trailing bytes: parsed ", off, " of ", len, " bytes"));
  // Mint hands out next_leaf and counts up from there; an issued leaf at or
  // above it would be handed out a second time.
  if (!issued.empty() && issued.rbegin()->value >= next_leaf) {
    return fail(detail::cat("issued leaf ", issued.rbegin()->value, " is not below next_leaf ", next_leaf));
  }
  // The epoch cast loses nothing because field(4) read only four bytes.
  PublisherState st(seed, static_cast<std::uint32_t>(epoch));
  st.next_leaf_ = next_leaf;
  st.issued_ = std::move(issued);
  st.revoked_ = std::move(revoked);
  return st;
}

// ---- kind 4: retired publisher state ----

qz_base::SecretBytes RetiredPublisherState::to_bytes() const {
  // The layout has a fixed length: header, seed, publisher id, u32 epoch and u64 timestamp.
  qz_base::SecretBytes out(wire::RETIRED_PUBLISHER_STATE_LEN);
  Writer w(out.span());
  w.header(wire::KIND_RETIRED_PUBLISHER_STATE);
  w.bytes(master_seed.span());
  w.bytes(publisher_id);
  w.u32(epoch);
  w.u64(retired_at_unix_secs);
  w.finish();
  return out;
}

Result<RetiredPublisherState> RetiredPublisherState::from_bytes(std::span<const std::uint8_t> bytes) {
  const auto fail = [](std::string reason) {
    return std::unexpected(Error::malformed(wire::ARTIFACT_RETIRED_PUBLISHER_STATE, std::move(reason)));
  };
  // The exact length is checked first. Once the header passes, every fixed-size read below is sure
  // to succeed, which is why their results are discarded or unwrapped with value().
  if (bytes.size() != wire::RETIRED_PUBLISHER_STATE_LEN) {
    return fail(detail::cat("buffer length ", bytes.size(), " != expected ", wire::RETIRED_PUBLISHER_STATE_LEN));
  }
  if (bytes[0] != wire::MAGIC) {
    return fail(detail::cat("wrong magic byte ", wire::hex_form(bytes[0]), "; expected ", wire::hex_form(wire::MAGIC)));
  }
  if (bytes[1] != wire::VERSION) {
    return fail(detail::cat("unsupported wire version ", bytes[1], "; this build supports ", wire::VERSION));
  }
  if (bytes[2] != wire::KIND_RETIRED_PUBLISHER_STATE) {
    return fail(detail::cat("wrong kind byte ", wire::hex_form(bytes[2]), "; expected ",
                            wire::hex_form(wire::KIND_RETIRED_PUBLISHER_STATE),
                            " \u2014 did you pass a publisher_state blob?"));
  }
  // The reader starts after the three header bytes already checked.
  wire::Reader r(bytes.subspan(3), wire::ARTIFACT_RETIRED_PUBLISHER_STATE);  // length already checked
  RetiredPublisherState st;
  (void)r.read_into(st.master_seed.span());
  (void)r.read_into(st.publisher_id);
  st.epoch = r.u32().value();
  st.retired_at_unix_secs = r.u64().value();
  return st;
}

}  // namespace qz_ryx

#undef RYX_TRY
#undef RYX_TRY_STATUS
