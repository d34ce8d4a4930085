#pragma once
// The package container: a zip archive of one "manifest.json" and any
// number of "body/..." members. Reading is bounded by limits on what the
// archive declares (and on what is actually inflated); writing is
// deterministic, so the same manifest and members give the same bytes.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "qz_base/secret.hpp"
#include "qz_core/error.hpp"
#include "qz_core/json.hpp"
#include "qz_core/qzpkg/manifest.hpp"
#include "qz_core/storage.hpp"

namespace qz_core::qzpkg {

// Member name to content, in byte order of the names; never "manifest.json".
using BodyMembers = std::map<std::string, Bytes>;

// Body members that hold the plaintext of an encrypted body: their contents
// are overwritten with zeros before they are freed, whether the members are
// released, assigned over or replaced by put.
class PlaintextBody : public BodyMembers {
 public:
  PlaintextBody() = default;
  PlaintextBody(const PlaintextBody&) = default;
  PlaintextBody(PlaintextBody&&) noexcept = default;
  PlaintextBody& operator=(const PlaintextBody& other) {
    if (this != &other) {
      wipe();
      BodyMembers::operator=(other);
    }
    return *this;
  }
  PlaintextBody& operator=(PlaintextBody&& other) noexcept {
    if (this != &other) {
      wipe();
      BodyMembers::operator=(std::move(other));
    }
    return *this;
  }
  ~PlaintextBody() { wipe(); }

  // Sets a member; the content it replaces is wiped first.
  void put(std::string name, Bytes content) {
    auto [it, inserted] = try_emplace(std::move(name));
    if (!inserted) wipe(it->second);
    it->second = std::move(content);
  }
  // Zeros every member's content (the members stay).
  void wipe() noexcept {
    for (auto& [name, content] : *this) wipe(content);
  }

 private:
  static void wipe(Bytes& content) noexcept {
    if (!content.empty()) qz_base::secure_wipe(content.data(), content.size());
  }
};

// Where a package is read from. `Bytes` is a view: the caller keeps the
// bytes alive for the duration of the read.
struct PackageSource {
  struct Path {
    std::string path;
  };
  struct Bytes {
    ByteView bytes;
  };
  std::variant<Path, Bytes> source;

  static PackageSource from_path(std::string path) { return PackageSource{Path{std::move(path)}}; }
  static PackageSource from_bytes(ByteView bytes) { return PackageSource{Bytes{bytes}}; }
};

struct Package {
  Manifest manifest;
  BodyMembers body;
  // The declared uncompressed bytes of every member, manifest included: what
  // the container used of the budget it shares with an encrypted body's
  // inner archive.
  std::uint64_t uncompressed_bytes = 0;
  // SHA-256 of the package's bytes as read.
  std::array<std::uint8_t, 32> sha256{};
};

// Reader limits; each is a maximum (equal passes). Sizes are the declared
// uncompressed sizes of the central directory.
inline constexpr std::size_t kMaxEntries = 2000;
inline constexpr std::uint64_t kMaxManifestBytes = 2097152;    // 2 MiB
inline constexpr std::uint64_t kMaxEntryBytes = 134217728;     // 128 MiB
inline constexpr std::uint64_t kMaxCompressionRatio = 200;
// One budget for a package and the archive inside its encrypted body.
inline constexpr std::uint64_t kMaxTotalBytes = 536870912;     // 512 MiB
// The whole archive: the content budget plus room for headers.
inline constexpr std::uint64_t kMaxArchiveBytes = kMaxTotalBytes + 67108864;

inline constexpr std::string_view kManifestName = "manifest.json";

namespace zip_read {
// Reads, limit-checks and parses a package; does not verify the signature.
[[nodiscard]] Result<Package> read_qzpkg(const PackageSource& source);
}  // namespace zip_read

namespace zip_write {
// Writes a signed manifest and its body members at `out_path`, creating
// missing parent directories. Packages of kinds that carry key material
// are written 0600.
[[nodiscard]] Status write_qzpkg(const std::string& out_path, const Manifest& manifest, const BodyMembers& body);
// write_qzpkg of bytes qzpkg_bytes made for a manifest of `kind`.
[[nodiscard]] Status write_qzpkg_bytes(const std::string& out_path, ManifestKind kind, ByteView bytes);
// The package's bytes, as write_qzpkg writes them (same checks).
[[nodiscard]] Result<Bytes> qzpkg_bytes(const Manifest& manifest, const BodyMembers& body);
// "body/" followed by a POSIX relative path: no backslash, no empty, "."
// or ".." segment. Failures are Error::Malformed "qzpkg zip".
[[nodiscard]] Status validate_qzpkg_body_name(std::string_view name);
// Whether a reader would take a package of the manifest text `text` and
// these body members as far as its size limits go: the writer's own check,
// with the writer's error texts.
[[nodiscard]] Status check_reader_limits(std::string_view text, const BodyMembers& body);
// A copy of `value` with every object's keys in byte order.
Json sort_keys_recursive(const Json& value);
// The text of "manifest.json": sorted keys, two-space indent, one line feed
// at the end. Fails only for a non-finite number.
[[nodiscard]] Result<std::string> manifest_text(const Manifest& manifest);
}  // namespace zip_write

}  // namespace qz_core::qzpkg
