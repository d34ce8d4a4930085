// The envelope fast path: one signed, encrypted NDJSON line for one event in
// a single call, without a runtime.
//
// The line is a format of its own, not the engine's: it names the device
// "did", its row hash joins newline-terminated items and leaves out the
// group name and the sequence, and every string in it is a JSON string in
// compact form. One writer (the system's compact JSON writer, whose numbers
// are the engine's) makes the compact form of the body, the index tokens and
// the keys in the line, so tokens and row hashes can be recomputed from the
// line alone.
//
// Two refusals go beyond the line's own rules. The `did` must be the did:key
// of `signer_seed`: otherwise a line could name a device that did not sign
// it. And the caller texts that enter the row hash raw may not hold a double
// quote, a backslash or a control character: the row hash joins them with
// line feeds, so a line feed inside one would let two different headers hash
// alike.
#include "envelope.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz_base/codec.hpp"
#include "qz_base/ed25519.hpp"
#include "qz_base/index_token.hpp"
#include "qz_base/json_reader.hpp"
#include "qz_base/json_writer.hpp"
#include "qz_base/ossl.hpp"
#include "qz_base/panic.hpp"
#include "qz_base/secret.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "qz_ryx/ciphertext.hpp"
#include "qz_ryx_py/classes.hpp"
#include "qz_ryx_py/errors.hpp"

namespace qz_ryx_py {
namespace pipeline {
namespace {

using Json = nlohmann::ordered_json;
using qz_py::Args;
using qz_py::Ref;
using Bytes = std::span<const std::uint8_t>;

// Deep enough for any event's fields; shallow enough that writing and
// freeing the value (both recursive) cannot exhaust the stack.
constexpr std::size_t kMaxDepth = 128;
constexpr std::string_view kGroup = "default";

Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

[[noreturn]] void value_error(std::string_view message) { qz_py::raise(PyExc_ValueError, message); }

// ---- the compact form ----

// Compact JSON into one growing text: no whitespace, keys in stored order,
// only '"', '\' and U+0000..U+001F escaped, UTF-8 written as is, integers in
// decimal, other numbers in the system's one shortest round-trip form (the
// engine writes the same value with the same text). Returns where the value
// starts in `out` and how long it is.
std::pair<std::size_t, std::size_t> write_compact(const Json& value, std::string& out) {
  const std::size_t start = out.size();
  // Values come from the JSON reader: valid UTF-8, finite numbers.
  if (qz_base::write_compact_json(value, out) != qz_base::WriteFailure::None) {
    qz_base::panic("compact form of a parsed value failed");
  }
  return {start, out.size() - start};
}

// ---- fields_json ----

// "line L, column C" of the byte at 0-based `index`.
std::string position(std::string_view text, std::size_t index) {
  const qz_base::JsonPosition at = qz_base::json_position(text, index);
  return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

// The reader's message never quotes the input: the fields are about to be
// encrypted, and an error message that quoted them would carry them out in
// the clear.
Json parse_fields_json(Bytes bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto read = qz_base::read_json(text, kMaxDepth);
  if (!read) {
    std::string message = std::move(read.error().message);
    // The reader places its syntax errors itself; others (the nesting limit,
    // a number too large for a double) get the place where it stopped.
    if (read.error().too_deep || !message.starts_with("parse error at line ")) {
      message = "parse error at " + position(text, read.error().index) + ": " + message;
    }
    value_error("fields_json parse: " + message);
  }
  return std::move(*read);
}

// One [key, value] pair of the input. Its key and value are also written
// in compact form into two shared texts, at the offsets kept here.
struct Field {
  const std::string* key;  // as read (unescaped)
  std::size_t key_at, key_len;
  std::size_t value_at, value_len;
  std::string token;  // "hmac-sha256:v1:" + 64 hex digits
};

struct Fields {
  std::vector<Field> list;  // input order
  std::string keys;         // every key in compact form, one after another
  std::string values;       // every value in compact form, one after another

  std::string_view key_text(const Field& f) const { return std::string_view(keys).substr(f.key_at, f.key_len); }
  std::string_view value_text(const Field& f) const {
    return std::string_view(values).substr(f.value_at, f.value_len);
  }
};

void collect_fields(const Json& root, Fields& out) {
  if (!root.is_array()) value_error("fields_json must be a JSON array");
  out.list.reserve(root.size());
  for (const Json& element : root) {
    if (!element.is_array()) value_error("each field must be [key, value]");
    if (element.size() != 2) value_error("each field must be exactly 2 elements");
    if (!element[0].is_string()) value_error("field key must be string");
    const auto [key_at, key_len] = write_compact(element[0], out.keys);
    const auto [value_at, value_len] = write_compact(element[1], out.values);
    out.list.push_back(Field{&element[0].get_ref<const std::string&>(), key_at, key_len, value_at, value_len, {}});
  }
}

// ---- the signing key ----

// The public key and did:key of the last seed this thread signed with.
// Deriving a public key costs about as much as a signature, and callers
// sign every event with one device seed. The seed itself is not kept: the
// cache recognises it by a SHA-256 under a random per-thread salt, and the
// salt and tag are wiped when the thread ends.
class SignerCache {
 public:
  struct Signer {
    const std::array<std::uint8_t, 32>& public_key;
    const std::string& did;
  };

  Signer lookup(std::span<const std::uint8_t, 32> seed) {
    if (!salted_) {
      qz_base::random_bytes(salt_.span());
      salted_ = true;
    }
    const qz_base::SecretArray<32> tag = tag_of(seed);
    if (!valid_ || CRYPTO_memcmp(tag.data(), tag_.data(), tag.size()) != 0) {
      valid_ = false;
      public_key_ = qz_base::ed25519::key_pair_from_seed(seed).public_key;
      did_ = qz_base::ed25519::did_key(public_key_);
      tag_ = tag;
      valid_ = true;
    }
    return {public_key_, did_};
  }

 private:
  qz_base::SecretArray<32> tag_of(std::span<const std::uint8_t, 32> seed) const {
    qz_base::SecretArray<64> salted;
    std::copy(salt_.span().begin(), salt_.span().end(), salted.data());
    std::copy(seed.begin(), seed.end(), salted.data() + 32);
    qz_base::Sha256 sha;
    sha.update(salted.span());
    qz_base::Digest32 digest = sha.finish();
    qz_base::SecretArray<32> tag{std::span<const std::uint8_t, 32>(digest)};
    qz_base::secure_wipe(digest.data(), digest.size());
    return tag;
  }

  qz_base::SecretArray<32> salt_;
  bool salted_ = false;
  qz_base::SecretArray<32> tag_;
  bool valid_ = false;
  std::array<std::uint8_t, 32> public_key_{};
  std::string did_;
};

// Ed25519 over the row hash text, URL-safe base64 without padding.
std::string sign_row_hash(std::span<const std::uint8_t, 32> seed, const std::array<std::uint8_t, 32>& public_key,
                          std::string_view row_hash) {
  qz_base::SecretArray<64> secret_key;  // libsodium's form: seed, then public key
  std::copy(seed.begin(), seed.end(), secret_key.data());
  std::copy(public_key.begin(), public_key.end(), secret_key.data() + 32);
  return qz_base::ed25519::sign_text_base64url(secret_key.span(), row_hash);
}

// ---- caller texts ----

// A double quote, a backslash, or a control character (U+0000..U+001F,
// U+007F..U+009F).
bool safe_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

void check_text(std::string_view value, std::string_view name) {
  if (!safe_text(value)) {
    value_error(std::string(name) + " must not contain a double quote, a backslash or a control character");
  }
}

// A text the writer would leave unescaped, as a JSON string: one that passed
// check_text (or is ASCII letters, digits and punctuation of our own making)
// and is valid UTF-8 (every Python str that converts is), so the quotes
// alone are its compact form.
void append_plain_string(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

// ---- the two inner steps ----

struct Header {
  std::string_view did, timestamp, event_id, event_type, level, prev_hash;
};

// The fields as one object, keys in ascending byte order, each key once with
// the value of its last occurrence. `sorted` is the fields in stable key
// order, so that the last of a run of equal keys is the last occurrence.
bool last_of_run(const std::vector<const Field*>& sorted, std::size_t i) {
  return i + 1 == sorted.size() || *sorted[i + 1]->key != *sorted[i]->key;
}

std::string canonical_body(const Fields& fields, const std::vector<const Field*>& sorted) {
  std::string body;
  body.reserve(fields.keys.size() + fields.values.size() + sorted.size() * 2 + 2);
  body += '{';
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!last_of_run(sorted, i)) continue;
    if (body.size() > 1) body += ',';
    body += fields.key_text(*sorted[i]);
    body += ':';
    body += fields.value_text(*sorted[i]);
  }
  body += '}';
  return body;
}

// SHA-256 over the header texts, the ciphertext bytes and every token line,
// each item ended by a line feed. The stream is gathered first and hashed in
// one pass (a digest update costs more than copying a short item).
std::string compute_row_hash(const Header& h, Bytes ciphertext, const std::vector<const Field*>& sorted) {
  std::string stream;
  stream.reserve(h.did.size() + h.timestamp.size() + h.event_id.size() + h.event_type.size() + h.level.size() +
                 h.prev_hash.size() + ciphertext.size() + 7 + sorted.size() * 96);
  for (const std::string_view item : {h.did, h.timestamp, h.event_id, h.event_type, h.level, h.prev_hash}) {
    stream += item;
    stream += '\n';
  }
  stream.append(reinterpret_cast<const char*>(ciphertext.data()), ciphertext.size());
  stream += '\n';
  for (const Field* f : sorted) {
    stream += *f->key;
    stream += '=';
    stream += f->token;
    stream += '\n';
  }
  qz_base::Sha256 sha;
  sha.update(stream);
  return "sha256:" + qz_base::hex_encode(sha.finish());
}

// ---- the function ----

Ref build_envelope_line(PyObject*, const Args& a) {
  // Argument conversion, in argument order; the state is borrowed first so
  // that Python code run by a later conversion (an `__index__`) cannot
  // change it under this call.
  if (!qz_py::is_instance<PyPublisherState>(a[0])) qz_py::raise_type_error(a.name(0), "PublisherState", a[0]);
  auto state_obj = qz_py::borrow_shared<PyPublisherState>(a[0]);
  const Bytes signer_seed = qz_py::to_bytes(a[1], a.name(1));
  Header h;
  h.did = qz_py::to_str(a[2], a.name(2));
  const Bytes index_key = qz_py::to_bytes(a[3], a.name(3));
  h.event_type = qz_py::to_str(a[4], a.name(4));
  h.timestamp = qz_py::to_str(a[5], a.name(5));
  h.event_id = qz_py::to_str(a[6], a.name(6));
  const std::uint64_t sequence = qz_py::to_u64(a[7], a.name(7));
  h.prev_hash = qz_py::to_str(a[8], a.name(8));
  h.level = qz_py::to_str(a[9], a.name(9));
  const Bytes fields_json = qz_py::to_bytes(a[10], a.name(10));

  if (signer_seed.size() != 32) value_error("signer_seed must be 32 bytes, got " + std::to_string(signer_seed.size()));
  if (index_key.size() != 32) value_error("index_key must be 32 bytes, got " + std::to_string(index_key.size()));
  check_text(h.did, "did");
  check_text(h.event_type, "event_type");
  check_text(h.timestamp, "timestamp");
  check_text(h.event_id, "event_id");
  check_text(h.prev_hash, "prev_hash");
  check_text(h.level, "level");
  static thread_local SignerCache signers;
  const SignerCache::Signer signer = signers.lookup(signer_seed.first<32>());
  if (h.did != signer.did) value_error("did must be the did:key of signer_seed");

  const Json root = parse_fields_json(fields_json);
  Fields fields;
  collect_fields(root, fields);
  std::vector<const Field*> sorted;
  sorted.reserve(fields.list.size());
  for (const Field& f : fields.list) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field* x, const Field* y) { return *x->key < *y->key; });
  const std::string body = canonical_body(fields, sorted);

  const qz_ryx::Ciphertext ct = value_or_raise(live_state(*state_obj).encrypt_with_aad(as_bytes(body), {}));
  const std::vector<std::uint8_t> ct_bytes = value_or_raise(ct.to_bytes());

  // Each token is HMAC(key || 0x00 || value) under the index key, made as
  // the engine makes its own.
  const qz_base::IndexKey tokens_key(index_key.first<32>());
  auto tokens = tokens_key.session();
  for (Field& f : fields.list) {
    f.token.reserve(qz_base::kIndexTokenLen);
    tokens.append_token(*f.key, as_bytes(fields.value_text(f)), f.token);
  }
  const std::string row_hash = compute_row_hash(h, ct_bytes, sorted);
  const std::string signature = sign_row_hash(signer_seed.first<32>(), signer.public_key, row_hash);

  // Every text below is either checked caller text, ASCII of our own
  // (hashes, base64, digits), or a key already in compact form.
  std::string line;
  line.reserve(512 + ct_bytes.size() * 4 / 3 + fields.keys.size() + sorted.size() * 84);
  const auto member = [&line](std::string_view key, std::string_view text) {
    append_plain_string(line, key);
    line += ':';
    append_plain_string(line, text);
    line += ',';
  };
  line += '{';
  member("did", h.did);
  member("timestamp", h.timestamp);
  member("event_id", h.event_id);
  member("event_type", h.event_type);
  member("level", h.level);
  line += "\"sequence\":";
  line += std::to_string(sequence);
  line += ',';
  member("prev_hash", h.prev_hash);
  member("row_hash", row_hash);
  member("signature", signature);
  append_plain_string(line, kGroup);
  line += ":{\"ciphertext\":";
  append_plain_string(line, qz_base::base64_encode(ct_bytes));
  line += ",\"field_hashes\":{";
  bool first = true;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // A repeated key is listed once, at its sorted place, with the token of
    // its last occurrence.
    if (!last_of_run(sorted, i)) continue;
    if (!first) line += ',';
    first = false;
    line += fields.key_text(*sorted[i]);
    line += ':';
    append_plain_string(line, sorted[i]->token);
  }
  line += "}}}\n";

  Ref line_bytes = qz_py::new_bytes(std::string_view(line));
  Ref row_hash_str = qz_py::new_str(row_hash);
  return Ref::checked(PyTuple_Pack(2, line_bytes.get(), row_hash_str.get()));
}

constexpr char kDoc[] =
    "Build a full NDJSON envelope line for one event in one call: the\n"
    "canonical body encrypted for the group \"default\", one HMAC index token\n"
    "per field, the row hash and its Ed25519 signature. The one call replaces\n"
    "about ten phases of the Python emit loop.\n"
    "\n"
    "Arguments, in order:\n"
    "  publisher_state  the ryx `PublisherState` that encrypts for \"default\"\n"
    "  signer_seed      32-byte Ed25519 private seed of the signing device\n"
    "  did              the device's did:key text (must be that of signer_seed)\n"
    "  index_key        32-byte HMAC-SHA-256 key of the field index tokens\n"
    "  event_type       event type, e.g. \"bench.event\"\n"
    "  timestamp        event time, ISO 8601 UTC with microseconds\n"
    "  event_id         event id (UUID-like)\n"
    "  sequence         the caller's counter for this event type (u64)\n"
    "  prev_hash        the previous row hash of this event type\n"
    "  level            level name, e.g. \"info\"\n"
    "  fields_json      UTF-8 JSON bytes of a list of [key, value] pairs\n"
    "\n"
    "Returns `(envelope_bytes, row_hash)`: the line, ending with a newline,\n"
    "and its row hash text.";

// Runs without the panic guard, like every member of `ryx`.
constexpr qz_py::Method kBuildEnvelopeLine{
    "build_envelope_line",
    "(publisher_state, signer_seed, did, index_key, event_type, timestamp, event_id, sequence, prev_hash, "
    "level, fields_json)",
    kDoc, nullptr, &build_envelope_line};

}  // namespace
}  // namespace pipeline

qz_py::Ref build_envelope_line_function(const char* module_name) {
  return qz_py::function<pipeline::kBuildEnvelopeLine>(module_name);
}

}  // namespace qz_ryx_py
