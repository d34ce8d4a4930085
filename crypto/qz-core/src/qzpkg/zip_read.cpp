// Reading a package: the archive's limits, exactly one manifest, and every
// other member checked against the body-name rule.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qz_core/qzpkg/zip.hpp"
#include "qz_core/unique_fd.hpp"
#include "zip_archive.hpp"

namespace qz_core::qzpkg::zip_read {
namespace {

constexpr const char* kWhat = "qzpkg zip";

// The package file, opened for the archive reader to read as it goes: only
// the members it inflates are held in memory, never the file itself.
[[nodiscard]] Result<detail::LimitedZip> open_package_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        Error(IoError::custom(IoErrorKind::NotFound, "absorb: source path does not exist: " + path)));
  }
  const UniqueFd fd = UniqueFd::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) return std::unexpected(Error(IoError::last_os_error()));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error(IoError::last_os_error()));
  // A directory reads as an error, as a read of it would.
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error(IoError::from_errno(EISDIR)));
  return detail::LimitedZip::open_file(fd.get(), static_cast<std::uint64_t>(st.st_size), kWhat);
}

[[nodiscard]] Result<Package> read_archive(Result<detail::LimitedZip> zip) {
  if (!zip) return std::unexpected(std::move(zip.error()));
  const std::uint64_t n = zip->count();

  // libzip lists every directory record, duplicates included: count the
  // manifests by their recorded bytes.
  std::uint64_t manifests = 0;
  for (std::uint64_t i = 0; i < n; ++i) manifests += zip->raw_name(i) == kManifestName ? 1 : 0;
  const auto duplicate = [&] {
    return Error::malformed(kWhat, "zip contains " + std::to_string(manifests) +
                                       " manifest.json entries; the .qzpkg format requires exactly one");
  };
  if (manifests > 1) return std::unexpected(duplicate());

  std::uint64_t total = 0;
  if (auto r = zip->check_limits(total); !r) return std::unexpected(std::move(r.error()));

  std::vector<std::string> names;
  names.reserve(n);
  std::optional<std::uint64_t> manifest_index;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto name = zip->name(i);
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name == kManifestName && !manifest_index) manifest_index = i;
    names.push_back(std::move(*name));
  }
  if (!manifest_index) return std::unexpected(Error::malformed(kWhat, "missing manifest.json"));

  Package pkg;
  pkg.uncompressed_bytes = total;
  {
    auto text = zip->read(*manifest_index);
    if (!text) return std::unexpected(std::move(text.error()));
    auto doc = parse_json_result(*text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto manifest = Manifest::from_json(*doc);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    pkg.manifest = std::move(*manifest);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i == *manifest_index) continue;
    if (auto r = zip_write::validate_qzpkg_body_name(names[i]); !r) return std::unexpected(std::move(r.error()));
    auto content = zip->read(i);
    if (!content) return std::unexpected(std::move(content.error()));
    // A repeated name keeps the content of the last record.
    pkg.body.insert_or_assign(names[i], std::move(*content));
  }
  return pkg;
}

}  // namespace

Result<Package> read_qzpkg(const PackageSource& source) {
  if (const auto* p = std::get_if<PackageSource::Path>(&source.source)) return read_archive(open_package_file(p->path));
  return read_archive(detail::LimitedZip::open(std::get<PackageSource::Bytes>(source.source).bytes, kWhat));
}

}  // namespace qz_core::qzpkg::zip_read
