#pragma once
// The zip archive work shared by the package container and the encrypted
// body's inner archive: the deterministic stored writer and the bounded
// reader. `what` is the kind text of the Error::Malformed they report.
#include <zip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qz_core/error.hpp"
#include "qz_core/storage.hpp"

namespace qz_core::qzpkg::detail {

struct StoredMember {
  std::string_view name;
  ByteView data;
};

// An archive of stored members in the given order: dated 1980-01-01 00:00,
// Unix mode 0o100644, UTF-8 names (flagged only when not ASCII). No members
// gives the 22-byte end record alone. The archive is written into memory this
// code owns and wipes whenever it lets go of it (it may hold the plaintext of
// an encrypted body); only the returned bytes are left for the caller.
[[nodiscard]] Result<Bytes> build_stored_zip(std::span<const StoredMember> members, const char* what);

// The member-name rule of body members: "body/" and a POSIX relative path
// (no backslash; no empty, "." or ".." segment). `expected` is the reason's
// tail for a name without the prefix.
[[nodiscard]] Status check_body_name(std::string_view name, const char* what, const char* expected);

// The per-member limits on declared sizes (manifest size, member size,
// compression ratio, running total), with the reader's texts.
[[nodiscard]] Status check_declared_sizes(std::string_view name, std::uint64_t size, std::uint64_t comp_size, std::uint64_t& total,
                            const char* what);
// The member-count limit.
[[nodiscard]] Status check_entry_count(std::uint64_t n, const char* what);

// Fills `out` with the archive's bytes at `offset`; false when they are not
// all there.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;
// The member-count limit applied to what the end records declare, before the
// archive reader sees the directory: the reader allocates and walks every
// record an end record claims, so a directory of millions of records would
// cost gigabytes before the count could be refused. Every end record in the
// archive's last 64 KiB counts (the reader tries each one), the last with its
// ZIP64 record when a locator precedes it; an earlier one only when the
// directory it names lies before it, as the reader requires. Two end records
// that name a directory are refused as an inconsistent archive.
[[nodiscard]] Status check_end_record_counts(std::uint64_t size, const ReadAt& read_at, const char* what);

// A zip archive opened for bounded reading. The bytes must outlive it.
class LimitedZip {
 public:
  // Refuses data over kMaxArchiveBytes and under 22 bytes, end records that
  // claim too many members, and what the archive reader refuses.
  [[nodiscard]] static Result<LimitedZip> open(ByteView data, const char* what);
  // The same over the first `size` bytes of an open file, read as members
  // are read: the file is never held whole in memory.
  [[nodiscard]] static Result<LimitedZip> open_file(int fd, std::uint64_t size, const char* what);

  std::uint64_t count() const;
  // The member's name as the archive records it (UTF-8 when flagged, code
  // page 437 otherwise) and its raw bytes.
  [[nodiscard]] Result<std::string> name(std::uint64_t index) const;
  std::string_view raw_name(std::uint64_t index) const;
  // The member-count limit, then per member: encryption, compression
  // method, opening, and the size, ratio and total limits. `total` is the
  // running sum of declared sizes: what earlier archives of the same package
  // used of the shared budget comes in, this archive's share is added.
  [[nodiscard]] Status check_limits(std::uint64_t& total) const;
  // The member's content, read into its declared size plus one byte: any
  // other count than the declared size is refused. What was read is wiped
  // when the read fails (the member may be a secret).
  [[nodiscard]] Result<Bytes> read(std::uint64_t index) const;

 private:
  struct Closer {
    void operator()(zip_t* z) const { zip_discard(z); }
  };
  LimitedZip(std::unique_ptr<zip_t, Closer> z, const char* what) : zip_(std::move(z)), what_(what) {}
  [[nodiscard]] static Result<LimitedZip> open_source(std::uint64_t size, const ReadAt& read_at,
                                                      const std::function<zip_source_t*(zip_error_t*)>& make,
                                                      const char* what);

  std::unique_ptr<zip_t, Closer> zip_;
  const char* what_;
};

}  // namespace qz_core::qzpkg::detail
