/*
 * Builds the hash that chains log lines and tracks the chain head for each event type.
 * compute_row_hash streams a line's header fields, public fields and encrypted groups through
 * HashFeed into SHA-256, with NUL separators, and renders non-string public values in Python repr
 * style (None, True, False, quoted strings). hash_text then formats the digest as "sha256:" plus
 * hex. ChainState keeps, under one lock, each event type's last reserved sequence number and the
 * hash the next line must use as prev_hash: advance reserves a number, commit records a hash and
 * retract undoes the newest reservation.
 */
#include "qz_core/chain.hpp"

#include <cmath>
#include <cstring>

#include "qz_base/codec.hpp"
#include "qz_core/canonical.hpp"

namespace qz_core {
namespace chain {
namespace {


// Collects the small pieces of the row hash stream and hands them to the
// digest in blocks, so a line costs a few digest updates, not one per piece.
class HashFeed {
 public:
  // Bytes stay in order because the buffer is flushed before a piece that does not fit. After that
  // flush, a piece of 1024 bytes or more goes straight to the digest instead of through the
  // buffer.
  void put(std::string_view s) {
    if (s.empty()) return;
    if (s.size() > sizeof buf_ - len_) {
      flush();
      if (s.size() >= sizeof buf_) {
        sha_.update(s);
        return;
      }
    }
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
  }
  void put(char c) {
    if (len_ == sizeof buf_) flush();
    buf_[len_++] = c;
  }
  void put(std::span<const std::uint8_t> bytes) {
    put(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Buffered bytes must reach the digest before it finishes, or the end of the stream would be
  // left out of the hash.
  qz_base::Digest32 finish() {
    flush();
    return sha_.finish();
  }

 private:
  void flush() {
    if (len_ != 0) sha_.update(std::string_view(buf_, len_));
    len_ = 0;
  }
  qz_base::Sha256 sha_;
  char buf_[1024];
  std::size_t len_ = 0;
};

inline void put(std::string& out, std::string_view s) { out.append(s); }
inline void put(std::string& out, char c) { out.push_back(c); }
inline void put(HashFeed& out, std::string_view s) { out.put(s); }
inline void put(HashFeed& out, char c) { out.put(c); }

template <class Out>
void str_repr_impl(std::string_view text, Out& out) {
  // Double quotes are used only when the text has a single quote and no double quote; otherwise
  // single quotes are used. So it's renders as "it's", while a'b"c renders as 'a\'b"c'.
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  put(out, quote);
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Printable bytes, including every byte from 0x80 up, extend the unchanged run. Only control
    // bytes, DEL, backslash and the chosen quote stop it.
    if (c >= 0x20 && c != 0x7F && c != '\\' && c != static_cast<unsigned char>(quote)) continue;
    // The pending run is written before the escape so output keeps input order, and run moves past
    // the escaped byte.
    put(out, text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '\t': put(out, "\\t"); break;
      case '\n': put(out, "\\n"); break;
      case '\r': put(out, "\\r"); break;
      case '\\': put(out, "\\\\"); break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          put(out, '\\');
          put(out, quote);
        } else {
          // Any other control byte, or DEL, becomes \x plus two hex digits of the byte, e.g. 0x01
          // becomes \x01.
          const char esc[4] = {'\\', 'x', qz_base::hex_digit(c >> 4), qz_base::hex_digit(c)};
          put(out, std::string_view(esc, 4));
        }
    }
  }
  put(out, text.substr(run));
  put(out, quote);
}

// Numbers, null and booleans render the same at every depth.
template <class Out>
bool put_scalar(const Json& v, Out& out) {
  switch (v.type()) {
    case Json::value_t::null: put(out, "None"); return true;
    case Json::value_t::boolean: put(out, v.get<bool>() ? "True" : "False"); return true;
    case Json::value_t::number_float:
      // A non-finite float has no canonical text, and the line's JSON writer
      // stores it as null, which a verifying reader renders as None; render
      // it as None here too, so writer and reader feed the same bytes.
      if (!std::isfinite(v.get<double>())) {
        put(out, "None");
        return true;
      }
      // A finite float shares the integer path, so format_number produces the text for all three
      // number kinds.
      [[fallthrough]];
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      canonical::NumberBuffer buf;
      put(out, canonical::format_number(v, buf));
      return true;
    }
    default: return false;
  }
}

template <class Out>
void repr_impl(const Json& v, Out& out) {
  if (put_scalar(v, out)) return;
  switch (v.type()) {
    case Json::value_t::string: str_repr_impl(v.get_ref<const std::string&>(), out); return;
    case Json::value_t::array: {
      put(out, '[');
      bool first = true;
      for (const Json& e : v.get_ref<const Json::array_t&>()) {
        if (!first) put(out, ", ");
        first = false;
        repr_impl(e, out);
      }
      put(out, ']');
      return;
    }
    case Json::value_t::object: {
      put(out, '{');
      bool first = true;
      for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
        if (!first) put(out, ", ");
        first = false;
        str_repr_impl(key, out);
        put(out, ": ");
        repr_impl(value, out);
      }
      put(out, '}');
      return;
    }
    default:
      // Binary and discarded values never reach a log line.
      put(out, "None");
  }
}

}  // namespace

std::string hash_text(const qz_base::Digest32& digest) {
  // The string is sized up front for the seven-byte prefix plus two hex characters per digest
  // byte, and hex_encode_to fills the tail in place. For example, a 32-byte digest gives 7 + 64 =
  // 71 characters.
  std::string out(7 + 2 * digest.size(), '\0');
  std::memcpy(out.data(), "sha256:", 7);
  qz_base::hex_encode_to(digest, out.data() + 7);
  return out;
}

std::string compute_row_hash(const RowHashInput& in) {
  HashFeed feed;
  // The six header fields go in this fixed order, each followed by a NUL byte, so neighbouring
  // fields stay apart in the stream.
  for (const std::string_view header :
       {in.device_identity, in.timestamp, in.event_id, in.event_type, in.level, in.prev_hash}) {
    feed.put(header);
    feed.put('\0');
  }
  // A null pointer skips its whole section. Entries are fed in their container's iteration order,
  // so the hash depends on that order.
  if (in.public_fields != nullptr) {
    for (const auto& [name, value] : *in.public_fields) {
      feed.put(name);
      feed.put('=');
      if (value->is_string()) {
        feed.put(value->get_ref<const std::string&>());  // unquoted, unescaped
      } else {
        repr_impl(*value, feed);
      }
      feed.put('\0');
    }
  }
  if (in.groups != nullptr) {
    for (const auto& [name, group] : *in.groups) {
      feed.put("group:");
      feed.put(name);
      feed.put('\0');
      feed.put("ct:");
      feed.put(group.ciphertext);
      feed.put('\0');
      for (const auto& [field, token] : group.field_hashes) {
        feed.put(field);
        feed.put('=');
        feed.put(token);
        feed.put('\0');
      }
    }
  }
  return hash_text(feed.finish());
}

void python_repr(const Json& value, std::string& out) { repr_impl(value, out); }

void python_str_repr(std::string_view text, std::string& out) { str_repr_impl(text, out); }

}  // namespace chain

// Overwrites any existing head for the same event type. Each key and value is moved out of heads
// through extract.
void ChainState::seed(Heads heads) {
  auto table = heads_.lock();
  while (!heads.empty()) {
    auto node = heads.extract(heads.begin());
    table->insert_or_assign(std::move(node.key()), std::move(node.mapped()));
  }
}

// Unlike seed, an existing head is replaced only by one with a strictly higher sequence, so heads
// only move forward; an equal sequence keeps the stored prev_hash.
void ChainState::seed_forward(Heads heads) {
  auto table = heads_.lock();
  while (!heads.empty()) {
    auto node = heads.extract(heads.begin());
    const auto it = table->find(node.key());
    if (it == table->end()) {
      table->insert(std::move(node));
    } else if (node.mapped().seq > it->second.seq) {
      it->second = std::move(node.mapped());
    }
  }
}

// An unknown event type starts at sequence 0 with the genesis hash, so its first advance returns
// {1, genesis}. The returned hash is the last committed one, to be used as prev_hash.
std::pair<std::uint64_t, std::string> ChainState::advance(std::string_view event_type) {
  auto table = heads_.lock();
  auto it = table->find(event_type);
  if (it == table->end()) {
    it = table->emplace(std::string(event_type), EventChain{0, std::string(chain::kGenesisHash)}).first;
  }
  ++it->second.seq;
  return {it->second.seq, it->second.prev_hash};
}

std::pair<std::uint64_t, std::string> ChainState::peek(std::string_view event_type) {
  auto table = heads_.lock();
  const auto it = table->find(event_type);
  if (it == table->end()) return {1, std::string(chain::kGenesisHash)};
  return {it->second.seq + 1, it->second.prev_hash};
}

// Undoes only the newest reservation: the head must still stand at sequence. A retract after a
// later advance, or for sequence 0, changes nothing, and prev_hash is left as it was.
void ChainState::retract(std::string_view event_type, std::uint64_t sequence) {
  auto table = heads_.lock();
  if (auto it = table->find(event_type); it != table->end() && it->second.seq == sequence && sequence > 0) {
    --it->second.seq;
  }
}

// Sets the hash the next advance hands out without touching the sequence. An event type never
// advanced or seeded is ignored.
void ChainState::commit(std::string_view event_type, std::string_view hash) {
  auto table = heads_.lock();
  if (auto it = table->find(event_type); it != table->end()) it->second.prev_hash.assign(hash);
}

}  // namespace qz_core
