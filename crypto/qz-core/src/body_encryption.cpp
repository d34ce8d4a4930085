/*
 * Encrypts and decrypts the body members of a package. Export packs the members into a stored zip
 * and seals it with AES-256-GCM under a given or random body key and a random nonce. The result is
 * a single blob member, and the manifest state records the cipher parameters and the blob's
 * digest. When recipients are given, the key is also wrapped for each of them. decrypt_body_blob
 * reverses the process and unpacks the zip under entry and size limits that start from
 * budget_used. The legacy path opens older blobs using a separately supplied nonce and a fixed
 * AAD, and accepts a zip, dashboard JSON or length-prefixed frames. Decrypted plaintext buffers
 * are wiped after parsing.
 */
#include "qz_core/body_encryption.hpp"

#include <algorithm>

#include "qz_base/codec.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/recipient_seal.hpp"
#include "qzpkg/zip_archive.hpp"

namespace qz_core::body_encryption {
namespace {

constexpr const char* kWhatZip = "body plaintext zip";
constexpr const char* kWhatBlob = "body encrypted blob";
// Even an empty archive seals to a nonce plus a tag, so no valid blob is shorter than this.
constexpr std::size_t kMinBlobLen = qz_base::kGcmNonceLen + qz_base::kGcmTagLen;

std::string sha256_text(ByteView bytes) { return "sha256:" + qz_base::hex_encode(qz_base::sha256(bytes)); }

}  // namespace

Status validate_body_name(std::string_view name) {
  return qzpkg::detail::check_body_name(name, kWhatZip, "; expected body/...");
}

Status encrypt_export_body(qzpkg::Manifest& manifest, qzpkg::BodyMembers& body,
                           const std::optional<qz_base::SecretArray<32>>& encrypt_body_with,
                           const std::vector<std::string>& recipients) {
  // With neither a key nor recipients, the body and manifest are left exactly as given.
  if (!encrypt_body_with && recipients.empty()) return {};
  std::vector<std::string> sealed_to;
  if (!recipients.empty()) {
    // Recipients are normalized before anything is changed, so an invalid list leaves the body and
    // manifest untouched.
    auto list = recipient_seal::normalize_recipient_dids(recipients);
    if (!list) return std::unexpected(std::move(list.error()));
    sealed_to = std::move(*list);
  }
  // A given key is used as is, so the caller can reuse it; otherwise a fresh random key is drawn.
  const qz_base::SecretArray<32> bek = encrypt_body_with ? *encrypt_body_with : qz_base::SecretArray<32>::random();
  std::array<std::uint8_t, qz_base::kGcmNonceLen> nonce{};
  qz_base::random_bytes(nonce);

  std::vector<qzpkg::detail::StoredMember> members;
  members.reserve(body.size());
  for (const auto& [name, content] : body) {
    // An invalid member name returns before the body is modified.
    if (auto r = validate_body_name(name); !r) return r;
    members.push_back({name, content});
  }
  auto archive = qzpkg::detail::build_stored_zip(members, kWhatZip);
  if (!archive) return std::unexpected(std::move(archive.error()));
  // The blob is the nonce followed by ciphertext and tag, sealed in place.
  Bytes blob(nonce.size() + archive->size() + qz_base::kGcmTagLen);
  std::copy(nonce.begin(), nonce.end(), blob.begin());
  // The AAD is empty, and decrypt_body_blob opens with an empty AAD to match.
  const bool sealed =
      qz_base::aes256_gcm_seal_into(bek.span(), nonce, {}, *archive, std::span(blob).subspan(nonce.size()));
  // The plaintext archive may carry key material.
  qz_base::secure_wipe(archive->data(), archive->size());
  if (!sealed) return std::unexpected(Error::malformed("body encryption", "aead::Error"));
  // The digest covers the whole blob, including the nonce prefix.
  const std::string digest = sha256_text(blob);
  // The plaintext members leave with the blob in their place.
  for (auto& [name, content] : body) {
    if (!content.empty()) qz_base::secure_wipe(content.data(), content.size());
  }
  body.clear();
  body.emplace(std::string(kEncryptedMember), std::move(blob));

  // Missing or non-object state is replaced by an empty object before body_encryption is set
  // inside it.
  if (!manifest.state || !manifest.state->is_object()) manifest.state = Json::object();
  Json be = Json::object();
  be["cipher_suite"] = "aes-256-gcm";
  be["nonce_bytes"] = 12;
  be["frame"] = std::string(kFrame);
  be["ciphertext_sha256"] = digest;
  (*manifest.state)["body_encryption"] = std::move(be);

  if (!sealed_to.empty()) {
    // recipient_identity is the first normalized DID. The manifest is passed to
    // build_recipient_wraps after this field and body_encryption are set, so it sees those values.
    manifest.recipient_identity = sealed_to.front();
    auto wraps = recipient_seal::build_recipient_wraps(bek.span(), sealed_to, manifest);
    if (!wraps) return std::unexpected(std::move(wraps.error()));
    Json& state_be = (*manifest.state)["body_encryption"];
    state_be["recipient_wraps"] = Json(*wraps);
    // A single recipient gets its wrap both in the list and under the singular key.
    if (wraps->size() == 1) state_be["recipient_wrap"] = wraps->front();
  }
  return {};
}

Result<qzpkg::PlaintextBody> decrypt_body_blob(ByteView blob, qz_base::Key256 bek, std::uint64_t budget_used) {
  if (blob.size() < kMinBlobLen) return std::unexpected(Error::malformed(kWhatBlob, "input too short"));
  // The first 12 bytes are the nonce, and the rest is ciphertext followed by the tag.
  auto plain = qz_base::aes256_gcm_open(bek, std::span<const std::uint8_t, qz_base::kGcmNonceLen>(blob.data(), 12), {},
                                        blob.subspan(qz_base::kGcmNonceLen));
  if (!plain) return std::unexpected(Error::malformed(kWhatBlob, "AES-GCM decrypt failed: aead::Error"));
  // Only a plaintext starting with the zip local-file signature PK\x03\x04 (at least four bytes)
  // is unpacked; anything else is reported as not a stored zip.
  const bool is_zip = plain->size() > 3 && (*plain)[0] == 0x50 && (*plain)[1] == 0x4B && (*plain)[2] == 0x03 &&
                      (*plain)[3] == 0x04;
  Result<qzpkg::PlaintextBody> members =
      is_zip ? unpack_body_plaintext_zip(*plain, budget_used)
             : Result<qzpkg::PlaintextBody>(
                   std::unexpected(Error::malformed(kWhatBlob, "plaintext is not a STORED zip")));
  // The plaintext is wiped whether unpacking succeeded or failed.
  qz_base::secure_wipe(plain->data(), plain->size());
  return members;
}

Result<qzpkg::PlaintextBody> unpack_body_plaintext_zip(ByteView archive, std::uint64_t budget_used) {
  auto zip = qzpkg::detail::LimitedZip::open(archive, kWhatZip);
  if (!zip) return std::unexpected(std::move(zip.error()));
  // Limits count from budget_used, so bytes already accounted elsewhere in the package share the
  // same budget.
  std::uint64_t total = budget_used;
  if (auto r = zip->check_limits(total); !r) return std::unexpected(std::move(r.error()));
  qzpkg::PlaintextBody out;
  const std::uint64_t n = zip->count();
  for (std::uint64_t i = 0; i < n; ++i) {
    auto name = zip->name(i);
    if (!name) return std::unexpected(std::move(name.error()));
    // Each name is validated before that member's content is read.
    if (auto r = validate_body_name(*name); !r) return std::unexpected(std::move(r.error()));
    auto content = zip->read(i);
    if (!content) return std::unexpected(std::move(content.error()));
    out.put(std::move(*name), std::move(*content));
  }
  return out;
}

namespace {

// Legacy blobs only open under this exact AAD; any other AAD makes the GCM check fail.
constexpr std::string_view kLegacyAad = "qz-vault-body-v1";
constexpr std::size_t kLegacyMaxNameLen = 1024;

Error blob_error(std::string reason) { return Error::malformed(kWhatBlob, std::move(reason)); }

// Overwrites the text of every string in a document (keys are names, not
// content).
void wipe_strings(Json& doc) {
  if (doc.is_string()) {
    std::string& text = doc.get_ref<std::string&>();
    if (!text.empty()) qz_base::secure_wipe(text.data(), text.size());
  } else if (doc.is_structured()) {
    for (Json& item : doc) wipe_strings(item);
  }
}

// The number of members the top-level "files" object of a dashboard
// document lists, counted without building the document.
class FilesCounter : public nlohmann::json_sax<Json> {
 public:
  // The count comes from keys at depth 2 inside the container that directly follows the top-level
  // "files" key. For example, {"a":1,"files":{"x":"","y":""}} gives 2. Keys nested deeper are not
  // counted, and an array under "files" counts 0.
  std::uint64_t files = 0;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    // Set on every depth-1 key, so only the value right after "files" can open the counted
    // container.
    if (depth_ == 1) files_next_ = name == "files";
    if (depth_ == 2 && in_files_) ++files;
    return true;
  }
  // Returning false stops the parse, leaving the count gathered so far. Invalid JSON is reported
  // by the full parse below.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    // A scalar top-level value clears the flag, so "files": 3 followed later by a nested object
    // does not count that object.
    if (depth_ == 1) files_next_ = false;
    return true;
  }
  bool open() {
    ++depth_;
    if (depth_ == 2) in_files_ = files_next_;
    return true;
  }
  bool close() {
    if (depth_ == 2) in_files_ = false;
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool files_next_ = false;
  bool in_files_ = false;
};

// The dashboard document: {"files": {name: base64, ...}, "yaml": text}.
[[nodiscard]] Result<qzpkg::PlaintextBody> legacy_dashboard(ByteView plain, std::uint64_t budget_used) {
  // The member count is refused before the document is built: a document of
  // millions of tiny members costs gigabytes.
  FilesCounter counter;
  (void)Json::sax_parse(plain.begin(), plain.end(), &counter);
  // The count is checked before the full parse, so an oversized member list is refused without
  // building it.
  if (auto r = qzpkg::detail::check_entry_count(counter.files, kWhatBlob); !r) return std::unexpected(std::move(r.error()));
  auto parsed = parse_json(plain);
  if (!parsed) return std::unexpected(blob_error("legacy dashboard JSON body is invalid: " + parsed.error().text()));
  // The destructor wipes every string value on every return path, including the error paths.
  struct WipedDoc {
    Json doc;
    ~WipedDoc() { wipe_strings(doc); }
  } held{std::move(*parsed)};
  Json* doc = &held.doc;
  if (!doc->is_object()) return std::unexpected(blob_error("legacy dashboard JSON body is not an object"));
  const auto files = doc->find("files");
  if (files == doc->end() || !files->is_object()) {
    return std::unexpected(blob_error("legacy dashboard JSON body is missing files object"));
  }
  qzpkg::PlaintextBody out;
  std::uint64_t total = budget_used;
  // The optional "yaml" string becomes body/qz.yaml and is counted against the same running total
  // as the files.
  if (const auto yaml = doc->find("yaml"); yaml != doc->end() && yaml->is_string()) {
    const std::string& text = yaml->get_ref<const std::string&>();
    if (auto r = qzpkg::detail::check_declared_sizes("body/qz.yaml", text.size(), text.size(), total, kWhatBlob); !r) {
      return std::unexpected(std::move(r.error()));
    }
    out.put("body/qz.yaml", Bytes(text.begin(), text.end()));
  }
  for (const auto& [key, value] : files->items()) {
    if (!value.is_string()) {
      return std::unexpected(blob_error("legacy dashboard file " + qz_core::quoted(key) + " is not a base64 string"));
    }
    // A name without the body/ prefix gets one, so "a.txt" becomes "body/a.txt".
    std::string name = key.starts_with("body/") ? key : "body/" + key;
    if (auto r = validate_body_name(name); !r) return std::unexpected(std::move(r.error()));
    // Either base64 alphabet, padding optional.
    // Room for the padding up front: a copy that grew would leave the
    // smaller one behind unwiped.
    const std::string& given = value.get_ref<const std::string&>();
    std::string text;
    text.reserve(given.size() + 3);
    text.append(given);
    // Maps the URL-safe characters - and _ to + and / of the standard alphabet.
    for (char& ch : text) {
      if (ch == '-') ch = '+';
      if (ch == '_') ch = '/';
    }
    while (text.size() % 4 != 0) text += '=';
    auto content = qz_base::base64_decode(text);
    // The working copy is wiped as soon as decoding finishes, whether or not decoding succeeded.
    qz_base::secure_wipe(text.data(), text.size());
    if (!content) {
      return std::unexpected(blob_error("legacy dashboard file " + qz_core::quoted(key) +
                                        " is not valid base64: " + content.error().message));
    }
    if (auto r = qzpkg::detail::check_declared_sizes(name, content->size(), content->size(), total, kWhatBlob); !r) {
      // The decoded content is wiped before a size refusal is returned.
      qz_base::secure_wipe(content->data(), content->size());
      return std::unexpected(std::move(r.error()));
    }
    out.put(std::move(name), std::move(*content));
  }
  return out;
}

// Records of (u32 name length, name, u32 data length, data) after a u32
// count, all big-endian, ending exactly at the end.
[[nodiscard]] Result<qzpkg::PlaintextBody> legacy_frames(ByteView plain, std::uint64_t budget_used) {
  // At least the four-byte count must be present.
  if (plain.size() < 4) return std::unexpected(blob_error("legacy plaintext too short for any known format"));
  std::size_t pos = 0;
  const auto u32 = [&]() -> Result<std::uint32_t> {
    // pos never exceeds the size, so the subtraction cannot wrap.
    if (plain.size() - pos < 4) return std::unexpected(blob_error("legacy plaintext ended while reading uint32"));
    const std::uint32_t v = (std::uint32_t{plain[pos]} << 24) | (std::uint32_t{plain[pos + 1]} << 16) |
                            (std::uint32_t{plain[pos + 2]} << 8) | std::uint32_t{plain[pos + 3]};
    pos += 4;
    return v;
  };
  auto count = u32();
  if (!count) return std::unexpected(std::move(count.error()));
  qzpkg::PlaintextBody out;
  std::uint64_t total = budget_used;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // The declared count is refused once the records go past the limit, so
    // a damaged count field still reports what is wrong with the records.
    if (i == qzpkg::kMaxEntries) {
      if (auto r = qzpkg::detail::check_entry_count(*count, kWhatBlob); !r) return std::unexpected(std::move(r.error()));
    }
    auto name_len = u32();
    if (!name_len) return std::unexpected(std::move(name_len.error()));
    // Zero, above kLegacyMaxNameLen, or beyond the remaining bytes is refused before any bytes are
    // copied.
    if (*name_len == 0 || *name_len > kLegacyMaxNameLen || *name_len > plain.size() - pos) {
      return std::unexpected(blob_error("legacy member name length " + std::to_string(*name_len) + " is invalid"));
    }
    const std::string name(reinterpret_cast<const char*>(plain.data() + pos), *name_len);
    pos += *name_len;
    if (auto bad = qz_base::check_utf8(name)) {
      return std::unexpected(blob_error("legacy member name is not utf-8: " + bad->message()));
    }
    if (auto r = validate_body_name(name); !r) return std::unexpected(std::move(r.error()));
    auto data_len = u32();
    if (!data_len) return std::unexpected(std::move(data_len.error()));
    // A data length past the end is refused before reading. For example, count 1 with name
    // "body/a" and 2 data bytes needs exactly 4+4+6+4+2 = 20 bytes.
    if (*data_len > plain.size() - pos) {
      return std::unexpected(blob_error("legacy member " + qz_core::quoted(name) + " data length " +
                                        std::to_string(*data_len) + " exceeds frame"));
    }
    if (auto r = qzpkg::detail::check_declared_sizes(name, *data_len, *data_len, total, kWhatBlob); !r) {
      return std::unexpected(std::move(r.error()));
    }
    out.put(name, Bytes(plain.begin() + pos, plain.begin() + pos + *data_len));
    pos += *data_len;
  }
  // The records must end exactly at the end of the plaintext, so any leftover byte fails the frame
  // format.
  if (pos != plain.size()) return std::unexpected(blob_error("legacy plaintext has trailing bytes"));
  return out;
}

[[nodiscard]] Result<qzpkg::PlaintextBody> legacy_plaintext(ByteView plain, std::uint64_t budget_used) {
  // Accepts the three zip signatures: local file header, end of central directory and data
  // descriptor.
  if (plain.size() >= 4 && plain[0] == 0x50 && plain[1] == 0x4B &&
      ((plain[2] == 0x03 && plain[3] == 0x04) || (plain[2] == 0x05 && plain[3] == 0x06) ||
       (plain[2] == 0x07 && plain[3] == 0x08))) {
    return unpack_body_plaintext_zip(plain, budget_used);
  }
  const auto first = std::find_if(plain.begin(), plain.end(),
                                  [](std::uint8_t b) { return b != '\t' && b != '\n' && b != '\r' && b != ' '; });
  // Plaintext whose first non-whitespace byte is '{' is treated as dashboard JSON only, with no
  // fallback to frames.
  if (first != plain.end() && *first == '{') return legacy_dashboard(plain, budget_used);
  auto framed = legacy_frames(plain, budget_used);
  if (framed) return framed;
  std::string prefix;
  // Shows up to 12 leading bytes as spaced hex, such as "01 02", adding " ..." when more bytes
  // follow.
  for (std::size_t i = 0; i < plain.size() && i < 12; ++i) {
    if (i > 0) prefix += ' ';
    prefix += qz_base::hex_encode(plain.subspan(i, 1));
  }
  if (plain.size() > 12) prefix += " ...";
  return std::unexpected(blob_error(framed.error().message() +
                                    "; decrypted legacy body was not zip or dashboard JSON (len=" +
                                    std::to_string(plain.size()) + ", prefix=" + prefix + ")"));
}

}  // namespace

Result<qzpkg::PlaintextBody> decrypt_legacy_vault_body_blob(ByteView blob, qz_base::Key256 bek,
                                                          std::string_view nonce_b64, std::uint64_t budget_used) {
  // The nonce comes separately in base64 and must decode to exactly 12 bytes. The blob itself is
  // only ciphertext plus tag, so the minimum size is the tag length.
  auto nonce = qz_base::base64_decode(nonce_b64);
  if (!nonce) return std::unexpected(blob_error("nonce_b64 is not valid base64: " + nonce.error().message));
  if (nonce->size() != qz_base::kGcmNonceLen) {
    return std::unexpected(blob_error("nonce_b64 decoded to " + std::to_string(nonce->size()) + " bytes; expected 12"));
  }
  if (blob.size() < qz_base::kGcmTagLen) return std::unexpected(blob_error("legacy ciphertext is too short"));
  const std::span<const std::uint8_t> aad(reinterpret_cast<const std::uint8_t*>(kLegacyAad.data()), kLegacyAad.size());
  auto plain = qz_base::aes256_gcm_open(bek, std::span<const std::uint8_t, 12>(nonce->data(), 12), aad, blob);
  if (!plain) return std::unexpected(blob_error("legacy AES-GCM decrypt failed: aead::Error"));
  Result<qzpkg::PlaintextBody> members = legacy_plaintext(*plain, budget_used);
  // The plaintext is wiped after parsing, whatever the result.
  qz_base::secure_wipe(plain->data(), plain->size());
  return members;
}

}  // namespace qz_core::body_encryption
