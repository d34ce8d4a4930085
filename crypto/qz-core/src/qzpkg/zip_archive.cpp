#include "zip_archive.hpp"

#include "qz_core/qzpkg/zip.hpp"

namespace qz_core::qzpkg::detail {
namespace {

constexpr zip_uint16_t kDosDate1980 = 0x21;  // 1980-01-01
constexpr zip_uint32_t kUnixRegular0644 = 0100644u << 16;
constexpr std::size_t kEndRecordLen = 22;

std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

// A member name as it appears in the limit messages.
std::string shown(std::string_view name) { return qz_core::quoted(name); }

constexpr std::string_view kBodyPrefix = "body/";

}  // namespace

Status check_body_name(std::string_view name, const char* what, const char* expected) {
  const auto bad = [&](const char* why) { return std::unexpected(Error::malformed(what, "invalid package member " + qz_core::quoted(name) + why)); };
  if (!name.starts_with(kBodyPrefix) || name.size() == kBodyPrefix.size()) return bad(expected);
  constexpr const char* kPosix = "; only POSIX relative body paths are allowed";
  if (name.find('\\') != std::string_view::npos) return bad(kPosix);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view piece = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return bad(kPosix);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Result<Bytes> build_stored_zip(std::span<const StoredMember> members, const char* what) {
  if (members.empty()) {
    // libzip turns an archive without members into no file at all.
    Bytes end(kEndRecordLen, 0);
    end[0] = 0x50, end[1] = 0x4B, end[2] = 0x05, end[3] = 0x06;
    return end;
  }
  zip_error_t error;
  zip_error_init(&error);
  SourcePtr out(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!out) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(Error::malformed(what, std::move(text)));
  }
  zip_t* za = zip_open_from_source(out.get(), ZIP_TRUNCATE, &error);
  if (za == nullptr) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(Error::malformed(what, std::move(text)));
  }
  zip_error_fini(&error);
  zip_source_keep(out.get());  // the archive holds one reference, we keep ours

  auto fail = [&](zip_t* z) -> Result<Bytes> {
    std::string text = zip_error_strerror(zip_get_error(z));
    zip_discard(z);
    return std::unexpected(Error::malformed(what, std::move(text)));
  };
  for (const StoredMember& m : members) {
    zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
    if (src == nullptr) return fail(za);
    const std::string name(m.name);
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return fail(za);
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, i, ZIP_CM_STORE, 0) != 0 || zip_file_set_dostime(za, i, 0, kDosDate1980, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kUnixRegular0644) != 0) {
      return fail(za);
    }
  }
  if (zip_close(za) != 0) return fail(za);

  if (zip_source_open(out.get()) != 0) {
    return std::unexpected(Error::malformed(what, zip_error_strerror(zip_source_error(out.get()))));
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(out.get(), &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    std::string text = zip_error_strerror(zip_source_error(out.get()));
    zip_source_close(out.get());
    return std::unexpected(Error::malformed(what, std::move(text)));
  }
  Bytes bytes(st.size);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const zip_int64_t n = zip_source_read(out.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      std::string text = zip_error_strerror(zip_source_error(out.get()));
      zip_source_close(out.get());
      return std::unexpected(Error::malformed(what, std::move(text)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  zip_source_close(out.get());
  return bytes;
}

Result<LimitedZip> LimitedZip::open(ByteView data, const char* what) {
  if (data.size() > kMaxArchiveBytes) {
    return std::unexpected(Error::malformed(what, "`.qzpkg` is " + std::to_string(data.size()) +
                                                      " bytes, exceeding the limit of " +
                                                      std::to_string(kMaxArchiveBytes) +
                                                      " bytes (possible zip bomb / malformed archive)"));
  }
  // No end record fits: libzip would open nothing at all as an empty archive.
  if (data.size() < kEndRecordLen) return std::unexpected(Error::malformed(what, "Not a zip archive"));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (src == nullptr) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(Error::malformed(what, std::move(text)));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (za == nullptr) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    zip_source_free(src);
    return std::unexpected(Error::malformed(what, std::move(text)));
  }
  zip_error_fini(&error);
  return LimitedZip(std::unique_ptr<zip_t, Closer>(za), what);
}

std::uint64_t LimitedZip::count() const {
  const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<std::string> LimitedZip::name(std::uint64_t index) const {
  const char* n = zip_get_name(zip_.get(), index, ZIP_FL_ENC_STRICT);
  if (n == nullptr) return std::unexpected(Error::malformed(what_, zip_strerror(zip_.get())));
  return std::string(n);
}

std::string_view LimitedZip::raw_name(std::uint64_t index) const {
  const char* n = zip_get_name(zip_.get(), index, ZIP_FL_ENC_RAW);
  return n == nullptr ? std::string_view() : std::string_view(n);
}

Status check_entry_count(std::uint64_t n, const char* what) {
  if (n > kMaxEntries) {
    return std::unexpected(Error::malformed(what, "`.qzpkg` has " + std::to_string(n) +
                                                      " entries, exceeding the limit of " + std::to_string(kMaxEntries) +
                                                      " (possible zip bomb / malformed archive)"));
  }
  return {};
}

Status check_declared_sizes(std::string_view name, std::uint64_t size, std::uint64_t comp, std::uint64_t& total,
                            const char* what) {
  const char* what_ = what;
  if (name == kManifestName && size > kMaxManifestBytes) {
    return std::unexpected(Error::malformed(what_, "`.qzpkg` manifest.json declares an uncompressed size of " +
                                                       std::to_string(size) +
                                                       " bytes, exceeding the manifest size limit of " +
                                                       std::to_string(kMaxManifestBytes) + " bytes"));
  }
  if (size > kMaxEntryBytes) {
    return std::unexpected(Error::malformed(
        what_, "`.qzpkg` entry " + shown(name) + " declares an uncompressed size of " + std::to_string(size) +
                   " bytes, exceeding the per-entry limit of " + std::to_string(kMaxEntryBytes) +
                   " bytes (possible zip bomb)"));
  }
  const std::uint64_t ratio = size / (comp == 0 ? 1 : comp);
  if (ratio > kMaxCompressionRatio) {
    return std::unexpected(Error::malformed(
        what_, "`.qzpkg` entry " + shown(name) + " has a compression ratio of " + std::to_string(ratio) + "x (" +
                   std::to_string(size) + " bytes from " + std::to_string(comp) + "), exceeding the limit of " +
                   std::to_string(kMaxCompressionRatio) + "x (possible zip bomb)"));
  }
  total += size;
  if (total > kMaxTotalBytes) {
    return std::unexpected(Error::malformed(what_, "`.qzpkg` total uncompressed size exceeds the limit of " +
                                                       std::to_string(kMaxTotalBytes) + " bytes at entry " +
                                                       shown(name) + " (possible zip bomb)"));
  }
  return {};
}

Status LimitedZip::check_limits() const {
  const std::uint64_t n = count();
  if (auto r = check_entry_count(n, what_); !r) return r;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_.get(), i, ZIP_FL_ENC_STRICT, &st) != 0) {
      return std::unexpected(Error::malformed(what_, zip_strerror(zip_.get())));
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      return std::unexpected(Error::malformed(what_, "Password required to decrypt file"));
    }
    // This libzip inflates more than deflate (bzip2 among others); only
    // stored and deflated members belong in a package.
    if ((st.valid & ZIP_STAT_COMP_METHOD) != 0 && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return std::unexpected(Error::malformed(what_, "Compression method not supported"));
    }
    zip_file_t* f = zip_fopen_index(zip_.get(), i, 0);
    if (f == nullptr) return std::unexpected(Error::malformed(what_, zip_strerror(zip_.get())));
    zip_fclose(f);

    const std::string name = st.name == nullptr ? std::string() : std::string(st.name);
    if (auto r = check_declared_sizes(name, st.size, st.comp_size, total, what_); !r) return r;
  }
  return {};
}

Result<Bytes> LimitedZip::read(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_.get(), index, ZIP_FL_ENC_STRICT, &st) != 0) {
    return std::unexpected(Error::malformed(what_, zip_strerror(zip_.get())));
  }
  const std::uint64_t declared = st.size;
  const std::string name = st.name == nullptr ? std::string() : std::string(st.name);
  if (declared > kMaxEntryBytes) {  // check_limits ran first; this guards the allocation alone
    return std::unexpected(Error::malformed(what_, "`.qzpkg` entry " + shown(name) +
                                                       " declares an uncompressed size of " +
                                                       std::to_string(declared) + " bytes, exceeding the per-entry limit of " +
                                                       std::to_string(kMaxEntryBytes) + " bytes (possible zip bomb)"));
  }
  zip_file_t* f = zip_fopen_index(zip_.get(), index, 0);
  if (f == nullptr) return std::unexpected(Error::malformed(what_, zip_strerror(zip_.get())));
  // One byte beyond the declared size: a member that inflates to more is
  // caught, and one of the right size reaches its end, where libzip checks
  // the CRC.
  Bytes out(declared + 1);
  std::uint64_t got = 0;
  while (got < out.size()) {
    const zip_int64_t n = zip_fread(f, out.data() + got, out.size() - got);
    if (n < 0) {
      std::string text = zip_file_strerror(f);
      zip_fclose(f);
      return std::unexpected(Error(IoError::custom(IoErrorKind::InvalidData, std::move(text))));
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  zip_fclose(f);
  if (got != declared) {
    return std::unexpected(Error::malformed(what_, "`.qzpkg` entry " + shown(name) +
                                                       " does not match its declared uncompressed size of " +
                                                       std::to_string(declared) + " bytes (possible zip bomb)"));
  }
  out.resize(got);
  return out;
}

}  // namespace qz_core::qzpkg::detail
