#pragma once
// The row hash of a log line and the per-event-type hash chain.
//
// The row hash is SHA-256 over the line's six header texts, its public
// fields (name, "=", a Python-repr style rendering of the value) and, per
// group, the raw ciphertext and index tokens, each piece closed by a 0x00
// byte. The writer computes it while emitting and the verifying reader
// recomputes it from the parsed line, so every byte of the stream is fixed.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "qz_base/keyed_hash.hpp"
#include "qz_base/ossl.hpp"
#include "qz_base/sync.hpp"
#include "qz_core/json.hpp"
#include "qz_core/storage.hpp"

namespace qz_core {

// One group's share of a row hash. Keys of `field_hashes` are field names,
// values their index-token texts. std::string orders by unsigned bytes,
// which is UTF-8 byte order.
struct GroupInput {
  Bytes ciphertext;  // raw bytes, not their base64 text
  std::map<std::string, std::string, std::less<>> field_hashes;
};

// Public fields by name, borrowed from the caller's values.
using RowHashFields = std::map<std::string_view, const Json*>;
// Groups by name.
using RowHashGroups = std::map<std::string, GroupInput, std::less<>>;

// The input of one row hash. It borrows everything; the caller keeps the
// texts and maps alive for the call. A null map pointer means "none".
struct RowHashInput {
  std::string_view device_identity{};
  std::string_view timestamp{};
  std::string_view event_id{};
  std::string_view event_type{};
  std::string_view level{};
  std::string_view prev_hash{};
  const RowHashFields* public_fields = nullptr;
  const RowHashGroups* groups = nullptr;
};

// The head of one event type's chain.
struct EventChain {
  std::uint64_t seq = 0;   // the sequence number handed out last
  std::string prev_hash;   // what the next line of this type names as previous hash
};

namespace chain {

// "sha256:" and 64 zeros: the previous hash of the first line of every event type.
inline constexpr std::string_view kGenesisHash =
    "sha256:0000000000000000000000000000000000000000000000000000000000000000";

// "sha256:" followed by the 64 lower-case hexadecimal digits of `digest`.
std::string hash_text(const qz_base::Digest32& digest);

// The row hash text of `input`. Cannot fail.
std::string compute_row_hash(const RowHashInput& input);

// Python-repr style rendering: None, True, False, numbers as in canonical
// JSON, strings by python_str_repr, arrays "[a, b]", objects "{'k': v}" in
// the object's own member order (not sorted).
void python_repr(const Json& value, std::string& out);

// Python-style quoted string: double quotes when the text holds a single
// quote and no double quote, else single quotes; \t \n \r \\ and the chosen
// quote escaped, other bytes below 0x20 and DEL as \xhh; non-ASCII unchanged.
void python_str_repr(std::string_view text, std::string& out);

}  // namespace chain

// The chain heads of all event types of one runtime, behind one mutex.
// Keeping advance, write and commit atomic across processes is the advisory
// file lock's job, not this mutex's.
class ChainState {
 public:
  // Event types come from lines, other devices' included: keyed per process.
  using StringHash = qz_base::KeyedHash;
  using Heads = std::unordered_map<std::string, EventChain, StringHash, std::equal_to<>>;

  ChainState() = default;

  // Sets each given event type's head to exactly that sequence and previous
  // hash, replacing what was there; other heads stay untouched.
  void seed(Heads heads);
  // Like seed, but a head replaces the one held only when its sequence is
  // above the held one's: tips only move forward.
  void seed_forward(Heads heads);
  // The (sequence, previous hash) of the next line of `event_type`. A new
  // type starts from sequence 0 and the genesis hash. The increment sticks
  // even when the line is never written.
  std::pair<std::uint64_t, std::string> advance(std::string_view event_type);
  // What advance would hand out now, without handing it out.
  std::pair<std::uint64_t, std::string> peek(std::string_view event_type);
  // Takes back the advance that handed out `sequence` when the type's head
  // still stands there (no later advance): for a line refused before any
  // byte of it was written, which uses no sequence number.
  void retract(std::string_view event_type, std::uint64_t sequence);
  // Stores `hash` as the previous hash of the type's next line. A type
  // without a head is left without one.
  void commit(std::string_view event_type, std::string_view hash);

 private:
  qz_base::PoisonMutex<Heads> heads_{"chain state mutex"};
};

}  // namespace qz_core
