// Reading a package: the bytes (bounded), the archive's limits, exactly one
// manifest, and every other member checked against the body-name rule.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qz_base/ossl.hpp"
#include "qz_core/qzpkg/zip.hpp"
#include "qz_core/unique_fd.hpp"
#include "zip_archive.hpp"

namespace qz_core::qzpkg::zip_read {
namespace {

constexpr const char* kWhat = "qzpkg zip";

Error too_large(std::uint64_t n) {
  return Error::malformed(kWhat, "`.qzpkg` is " + std::to_string(n) + " bytes, exceeding the limit of " +
                                     std::to_string(kMaxArchiveBytes) +
                                     " bytes (possible zip bomb / malformed archive)");
}

// The file's bytes, refusing one larger than the archive limit before
// reading it (and reading at most one byte past the limit, should it grow).
[[nodiscard]] Result<Bytes> read_package_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        Error(IoError::custom(IoErrorKind::NotFound, "absorb: source path does not exist: " + path)));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxArchiveBytes) {
    return std::unexpected(too_large(static_cast<std::uint64_t>(st.st_size)));
  }
  UniqueFd fd;
  for (;;) {
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd || errno != EINTR) break;
  }
  if (!fd) return std::unexpected(Error(IoError::last_os_error()));
  Bytes out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > kMaxArchiveBytes) break;
      out.resize(std::min<std::uint64_t>(out.size() * 2 + 4096, kMaxArchiveBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(IoError::last_os_error()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxArchiveBytes) return std::unexpected(too_large(got));
  out.resize(got);
  return out;
}

[[nodiscard]] Result<Package> read_archive(ByteView data) {
  auto zip = detail::LimitedZip::open(data, kWhat);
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

  if (auto r = zip->check_limits(); !r) return std::unexpected(std::move(r.error()));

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

// The package of `data`, with its digest.
[[nodiscard]] Result<Package> read_package(ByteView data) {
  auto pkg = read_archive(data);
  if (pkg) pkg->sha256 = qz_base::sha256(data);
  return pkg;
}

}  // namespace

Result<Package> read_qzpkg(const PackageSource& source) {
  if (const auto* p = std::get_if<PackageSource::Path>(&source.source)) {
    auto bytes = read_package_file(p->path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return read_package(*bytes);
  }
  return read_package(std::get<PackageSource::Bytes>(source.source).bytes);
}

}  // namespace qz_core::qzpkg::zip_read
