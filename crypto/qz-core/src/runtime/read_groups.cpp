// The decryption of a line's group members, shared by the plain and the
// verified readers.
#include <utility>

#include "qz_base/codec.hpp"
#include "qz_core/envelope_line.hpp"
#include "qz_core/sealed_object.hpp"
#include "runtime/read_internal.hpp"
#include "qz_base/text_trim.hpp"

namespace qz_core::read::detail {

namespace {

// The error text names the group and the base64 decoder's message. It becomes the whole line's
// parse-error text.
std::string ciphertext_error(std::string_view group, std::string_view message) {
  std::string out = "ciphertext base64 in group ";
  append_quoted(out, group);
  out += ": ";
  out += message;
  return out;
}

std::string plaintext_error(std::string_view group, const JsonError& error) {
  std::string out = "plaintext json in group ";
  append_quoted(out, group);
  out += ": ";
  out += error.text();
  return out;
}

// The outcome of one group's decryption with the runtime's cipher.
enum class Opened { Plaintext, NoKey, Failed };

struct GroupOpen {
  Opened how = Opened::NoKey;
  Bytes bytes;
};

// Decrypts with the group's cipher under its read lock, the AAD taken from
// the line.
GroupOpen open_group(const SharedGroupState& state, const Json& line, std::string_view group, ByteView ciphertext) {
  // The group's read lock is held across the decryption, so the cipher does not change while it is
  // in use.
  auto guard = state->read();
  const std::optional<Bytes> aad = sealed_object::aad_bytes_for(line, group);
  // When the line yields no AAD for the group, decryption runs with an empty AAD.
  auto plain = guard->cipher->decrypt_with_aad(ciphertext, aad ? ByteView(*aad) : ByteView());
  if (plain) return {Opened::Plaintext, std::move(*plain)};
  const Error::Kind kind = plain.error().kind();
  // Only the NotEntitled and NotAPublisher errors count as a missing key, which is marked only
  // when walking all members. Every other failure is a decrypt error, marked in both walks.
  if (kind == Error::Kind::NotEntitled || kind == Error::Kind::NotAPublisher) return {Opened::NoKey, {}};
  return {Opened::Failed, {}};
}

// Keeps only the field hashes whose tokens are strings; any other token type is dropped. The
// decoded ciphertext is moved in alongside them.
GroupInput row_hash_input(const Json& member, Bytes ciphertext) {
  GroupInput input;
  if (const auto fh = member.find("field_hashes"); fh != member.end() && fh->is_object()) {
    for (const auto& [field, token] : fh->items()) {
      if (token.is_string()) input.field_hashes.emplace(field, token.get_ref<const std::string&>());
    }
  }
  input.ciphertext = std::move(ciphertext);
  return input;
}

// Opens one group member (`state` null: a group this runtime does not
// hold). Returns the entry's error text, if any.
std::optional<std::string> open_member(const SharedGroupState* state, const Json& line, const std::string& name,
                                       const Json& member, GroupWalk walk, PlaintextMap& plaintext,
                                       RowHashGroups* row_groups, JsonTextReader& json) {
  // A member without a string ciphertext is left alone entirely: it gets no plaintext and adds no
  // row-hash input.
  const std::string* ct_text = ciphertext_text(member);
  if (ct_text == nullptr) return std::nullopt;
  auto ct = qz_base::base64_decode(*ct_text);
  if (!ct) return ciphertext_error(name, ct.error().message);
  const bool mark_missing = walk == GroupWalk::AllMembers;
  // A null state means the group is not held. The default GroupOpen is NoKey, so that member is
  // marked only under AllMembers.
  GroupOpen opened = state == nullptr ? GroupOpen{} : open_group(*state, line, name, *ct);
  switch (opened.how) {
    case Opened::NoKey:
      if (mark_missing) plaintext.emplace(name, marker(kNoReadKey));
      break;
    case Opened::Failed:
      // emplace keeps any value already stored under the name, so a member met twice keeps its
      // first result.
      plaintext.emplace(name, marker(kDecryptError));
      break;
    case Opened::Plaintext: {
      auto value = json.parse(opened.bytes);
      // A payload that decrypts but is not JSON fails the whole line. Returning here also skips
      // recording the member's row-hash input.
      if (!value) return plaintext_error(name, value.error());
      plaintext.emplace(name, std::move(*value));
      break;
    }
  }
  // Row-hash inputs are recorded whether the member decrypted, lacked a key, or failed, as long as
  // its ciphertext was valid base64.
  if (row_groups != nullptr) row_groups->emplace(name, row_hash_input(member, std::move(*ct)));
  return std::nullopt;
}

}  // namespace

// The returned view points into `v` and is valid only while `v` is unchanged.
std::string_view text_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool is_group_member(const Json& value) { return value.is_object() && value.contains("ciphertext"); }

const std::string* ciphertext_text(const Json& value) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find("ciphertext");
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The pieces are views into `text`. Blank and whitespace-only lines are dropped, so "a\n\n b \n"
// gives "a" and "b".
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view piece = qz_base::trim_white_space(text.substr(start, lf - start));
    if (!piece.empty()) out.push_back(piece);
    start = lf + 1;
  }
  return out;
}

std::optional<std::string> open_groups(const GroupStates& groups, const Json& line, GroupWalk walk,
                                       PlaintextMap& plaintext, RowHashGroups* row_groups, JsonTextReader& json) {
  // A line that is not an object has no members to open: it is not an error, and the plaintext is
  // left empty.
  if (!line.is_object()) return std::nullopt;
  if (walk == GroupWalk::Configured) {
    for (const auto& [group, state] : groups) {
      const auto member = line.find(group);
      if (member == line.end()) continue;
      // The first member that fails stops the walk. The plaintext already filled for earlier
      // groups stays in the map; read_own then drops it.
      if (auto e = open_member(&state, line, group, *member, walk, plaintext, row_groups, json)) return e;
    }
    return std::nullopt;
  }
  for (const auto& [name, member] : line.items()) {
    const auto state = groups.find(name);
    // Members with no configured state are still handled: they get a no-read-key marker and their
    // row-hash input.
    const SharedGroupState* s = state == groups.end() ? nullptr : &state->second;
    if (auto e = open_member(s, line, name, member, walk, plaintext, row_groups, json)) return e;
  }
  return std::nullopt;
}

}  // namespace qz_core::read::detail
