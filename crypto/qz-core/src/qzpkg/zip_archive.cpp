/*
 * Builds and reads `.qzpkg` zip archives through libzip under size and shape limits.
 * build_stored_zip writes uncompressed members, with fixed timestamps and permissions, into a
 * WipedSink, so the archive bytes sit only in buffers that are wiped when let go of. Reading goes
 * through LimitedZip. open_source checks the total size and pre-scans the end records before
 * libzip opens anything. check_limits rejects encrypted or unusually compressed members, too many
 * members, and oversized ones. read then inflates one member and holds it to its declared size.
 * check_body_name and check_declared_sizes are separate rules applied to single members.
 */
#include "zip_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <array>
#include <cstring>

#include "qz_base/secret.hpp"
#include "qz_core/qzpkg/zip.hpp"

namespace qz_core::qzpkg::detail {
namespace {

// A DOS date with day 1, month 1 and year offset 0. Together with a time of 0, every build gets
// the same stamp, so equal inputs give equal bytes.
constexpr zip_uint16_t kDosDate1980 = 0x21;  // 1980-01-01
// Unix mode for a regular file, rw-r--r--, shifted into the high 16 bits, where zip external
// attributes keep the Unix mode.
constexpr zip_uint32_t kUnixRegular0644 = 0100644u << 16;
// Size of the end-of-central-directory record without its trailing comment.
constexpr std::size_t kEndRecordLen = 22;

std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

// A member name as it appears in the limit messages.
std::string shown(std::string_view name) { return qz_core::quoted(name); }

constexpr std::string_view kBodyPrefix = "body/";

// Little-endian integer of `width` bytes.
std::uint64_t le(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  // Builds the value from the highest byte down. The bytes 0x50 0x4b 0x05 0x06 give 0x06054b50,
  // which is kEndSignature.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

constexpr std::uint64_t kEndSignature = 0x06054b50;
constexpr std::uint64_t kCentralSignature = 0x02014b50;
constexpr std::uint64_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint64_t kZip64EndSignature = 0x06064b50;
constexpr std::size_t kZip64LocatorLen = 20;
constexpr std::size_t kZip64EndLen = 56;
// The archive reader looks for end records in this many bytes at the end:
// the longest comment, the end record and a ZIP64 locator before it.
constexpr std::uint64_t kEndSearchLen = 65536 + kEndRecordLen + kZip64LocatorLen;

// Growable memory that is wiped whenever it is let go of: a resize copies
// and wipes the old storage, and the destructor wipes what is left.
class WipedBuffer {
 public:
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { clear(); }

  std::size_t size() const { return len_; }
  const std::uint8_t* data() const { return buf_.data(); }

  void write_at(std::uint64_t at, const void* src, std::size_t n) {
    // When the write needs more room, the storage grows to at least double plus 4096 bytes. A
    // first 10-byte write into an empty buffer allocates 4096, which keeps repeated small writes
    // cheap.
    const std::size_t end = static_cast<std::size_t>(at) + n;
    if (end > buf_.size()) {
      Bytes grown(std::max<std::size_t>(end, buf_.size() * 2 + 4096));
      // Only the len_ bytes in use are copied. The old storage is wiped before the swap hands it
      // to grown, which frees it at the end of this block.
      std::copy(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len_), grown.begin());
      wipe(buf_);
      buf_.swap(grown);
    }
    std::memcpy(buf_.data() + at, src, n);
    len_ = std::max(len_, end);
  }
  void clear() {
    wipe(buf_);
    Bytes().swap(buf_);
    len_ = 0;
  }
  void take_from(WipedBuffer& other) {
    // This buffer's own bytes are wiped first. Then other's storage is taken by swap, so the
    // archive is never copied, and other is left empty.
    clear();
    buf_.swap(other.buf_);
    len_ = other.len_;
    other.len_ = 0;
  }
  // The bytes, handed over without a copy; this buffer is left empty.
  Bytes release() {
    Bytes out;
    out.swap(buf_);
    out.resize(len_);  // shrinking keeps the storage: nothing is left unwiped
    len_ = 0;
    return out;
  }

 private:
  static void wipe(Bytes& b) {
    if (!b.empty()) qz_base::secure_wipe(b.data(), b.size());
  }
  Bytes buf_;
  std::size_t len_ = 0;
};

// A writable zip source over WipedBuffer: libzip writes the archive here
// instead of into buffers of its own, which it would free without a wipe.
class WipedSink {
 public:
  WipedSink() { zip_error_init(&error_); }
  WipedSink(const WipedSink&) = delete;
  WipedSink& operator=(const WipedSink&) = delete;
  ~WipedSink() { zip_error_fini(&error_); }

  // libzip calls this with the pointer given to zip_source_function_create, so the sink must
  // outlive the source made from it.
  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<WipedSink*>(state)->handle(data, len, cmd);
  }
  Bytes release() { return committed_.release(); }

 private:
  // Moves `pos` where libzip's seek arguments say, within `size` bytes.
  zip_int64_t seek(std::uint64_t& pos, std::uint64_t size, void* data, zip_uint64_t len) {
    const zip_int64_t at = zip_source_seek_compute_offset(pos, size, data, len, &error_);
    if (at < 0) return -1;
    pos = static_cast<std::uint64_t>(at);
    return 0;
  }

  // Two buffers carry libzip's write protocol. Writes go into pending_ between BEGIN_WRITE and
  // COMMIT_WRITE, and only a commit moves them into committed_. READ, STAT and SEEK serve only
  // committed_. A rollback wipes pending_ and leaves committed_ unchanged.
  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        read_pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Reads are clamped to the committed length. A read at the end returns 0, which libzip
        // takes as end of data.
        const std::uint64_t n = std::min<std::uint64_t>(len, committed_.size() - read_pos_);
        std::memcpy(data, committed_.data() + read_pos_, n);
        read_pos_ += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        // ZIP_SOURCE_GET_ARGS checks that len fits a zip_stat_t and sets error_ when it does not.
        zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = committed_.size();
        st->valid |= ZIP_STAT_SIZE;
        // Only the size is marked valid. A STAT answer returns the size of the struct it filled.
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_SEEK:
        return seek(read_pos_, committed_.size(), data, len);
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(read_pos_);
      case ZIP_SOURCE_BEGIN_WRITE:
        pending_.clear();
        write_pos_ = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        pending_.write_at(write_pos_, data, static_cast<std::size_t>(len));
        // Every write is taken in full, so the count returned always equals len.
        write_pos_ += len;
        return static_cast<zip_int64_t>(len);
      case ZIP_SOURCE_SEEK_WRITE:
        return seek(write_pos_, pending_.size(), data, len);
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(write_pos_);
      case ZIP_SOURCE_COMMIT_WRITE:
        committed_.take_from(pending_);
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
        pending_.clear();
        return 0;
      case ZIP_SOURCE_REMOVE:
        committed_.clear();
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // Lists the commands handled above. The write commands among them are what let libzip
        // treat this source as writable for ZIP_TRUNCATE.
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE,
            ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
            ZIP_SOURCE_REMOVE, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  WipedBuffer committed_;
  WipedBuffer pending_;
  std::uint64_t read_pos_ = 0;
  std::uint64_t write_pos_ = 0;
  zip_error_t error_;
};

}  // namespace

// Scans the last kEndSearchLen bytes backwards for end-of-central-directory signatures before
// libzip sees the archive. The record nearest the file end always has its entry count checked.
// Earlier records are checked only when their directory lies before them. ZIP64 values replace the
// classic ones when a locator comes just before the record and points at a ZIP64 end record inside
// the file. A second record whose directory starts with a central header makes the archive
// inconsistent. Data that is too short or cannot be read passes through for libzip to report.
Status check_end_record_counts(std::uint64_t size, const ReadAt& read_at, const char* what) {
  if (size < kEndRecordLen) return {};
  // For a 1000-byte file, start is 0 and the whole file is scanned. For a larger file, only the
  // tail is scanned.
  const std::uint64_t start = size - std::min(size, kEndSearchLen);
  Bytes tail(static_cast<std::size_t>(size - start));
  // Bytes that cannot be read are the archive reader's to report.
  if (!read_at(start, tail)) return {};
  bool last = true;
  int directories = 0;
  // pos starts at tail.size() - 22, the last offset where a whole record fits, and counts down to
  // 0.
  for (std::size_t pos = tail.size() - kEndRecordLen + 1; pos-- > 0;) {
    if (le(&tail[pos], 4) != kEndSignature) continue;
    // The classic record holds the total entry count at offset 10, the directory size at 12 and
    // the directory offset at 16.
    std::uint64_t count = le(&tail[pos + 10], 2);
    std::uint64_t dir_size = le(&tail[pos + 12], 4);
    std::uint64_t dir_offset = le(&tail[pos + 16], 4);
    if (pos >= kZip64LocatorLen && le(&tail[pos - kZip64LocatorLen], 4) == kZip64LocatorSignature) {
      // The locator holds the ZIP64 end record's offset at byte 8. That record has two entry
      // counts, at 24 and 32, and the larger is kept so that neither can understate the count.
      const std::uint64_t at = le(&tail[pos - kZip64LocatorLen + 8], 8);
      std::array<std::uint8_t, kZip64EndLen> record{};
      if (size >= kZip64EndLen && at <= size - kZip64EndLen && read_at(at, record) &&
          le(record.data(), 4) == kZip64EndSignature) {
        count = std::max(le(&record[24], 8), le(&record[32], 8));
        dir_size = le(&record[40], 8);
        dir_offset = le(&record[48], 8);
      }
    }
    const std::uint64_t here = start + pos;
    // Written as two comparisons so no addition can overflow. A directory at offset 100 of size 50
    // lies before a record at 200, while one of size 150 does not.
    const bool directory_before = dir_offset <= here && dir_size <= here - dir_offset;
    if (last || directory_before) {
      if (auto r = check_entry_count(count, what); !r) return r;
    }
    last = false;
    // The reader reads the directory of every end record whose first record
    // is where it says, and compares them all: a few thousand end records
    // naming one directory of 2000 records cost it minutes. An archive has
    // one directory.
    std::array<std::uint8_t, 4> first{};
    if (count > 0 && directory_before && read_at(dir_offset, first) && le(first.data(), 4) == kCentralSignature &&
        ++directories > 1) {
      // The text is libzip's own message for ZIP_ER_INCONS, so this rejection reads the same as an
      // inconsistency libzip finds itself.
      zip_error_t error;
      zip_error_init_with_code(&error, ZIP_ER_INCONS);
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      return std::unexpected(Error::malformed(what, std::move(text)));
    }
  }
  return {};
}

// Accepts only names under body/ with more after the prefix, no backslash, and no empty, "." or
// ".." segment. "body/a/b" passes, while "body/a//b", "body/./a" and "body/a/" fail. A missing
// prefix reports `expected` as the reason.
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
    // Only the signature is set. Every count, size, offset and the comment length stay zero.
    end[0] = 0x50, end[1] = 0x4B, end[2] = 0x05, end[3] = 0x06;
    return end;
  }
  WipedSink sink;
  zip_error_t error;
  zip_error_init(&error);
  // out owns the source from here, so any early return frees it.
  SourcePtr out(zip_source_function_create(&WipedSink::callback, &sink, &error));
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

  // zip_discard drops the archive without writing, so the sink never commits. Both of its buffers
  // are wiped by their destructors when this function returns.
  auto fail = [&](zip_t* z) -> Result<Bytes> {
    std::string text = zip_error_strerror(zip_get_error(z));
    zip_discard(z);
    return std::unexpected(Error::malformed(what, std::move(text)));
  };
  for (const StoredMember& m : members) {
    // With freep 0 the member bytes are referenced, not copied, and not freed. Each member's data
    // must stay alive until zip_close reads it.
    zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
    if (src == nullptr) return fail(za);
    const std::string name(m.name);
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // A source that zip_file_add refused still belongs to us and is freed here. Once a source is
      // added, the archive owns it.
      zip_source_free(src);
      return fail(za);
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // Stored, with a fixed date and fixed attributes for every member, so the output depends only
    // on the names and the data.
    if (zip_set_file_compression(za, i, ZIP_CM_STORE, 0) != 0 || zip_file_set_dostime(za, i, 0, kDosDate1980, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kUnixRegular0644) != 0) {
      return fail(za);
    }
  }
  // zip_close writes the whole archive through the sink and commits it. After a failed close, fail
  // reads the error and discards the archive.
  if (zip_close(za) != 0) return fail(za);
  return sink.release();
}

Result<LimitedZip> LimitedZip::open_source(std::uint64_t size, const ReadAt& read_at,
                                           const std::function<zip_source_t*(zip_error_t*)>& make, const char* what) {
  // The total size is checked before any byte is read.
  if (size > kMaxArchiveBytes) {
    return std::unexpected(Error::malformed(what, "`.qzpkg` is " + std::to_string(size) +
                                                      " bytes, exceeding the limit of " +
                                                      std::to_string(kMaxArchiveBytes) +
                                                      " bytes (possible zip bomb / malformed archive)"));
  }
  // No end record fits: libzip would open nothing at all as an empty archive.
  if (size < kEndRecordLen) return std::unexpected(Error::malformed(what, "Not a zip archive"));
  // The end-record scan runs before libzip opens the archive, so the long directory comparison it
  // guards against never starts.
  if (auto r = check_end_record_counts(size, read_at, what); !r) return std::unexpected(std::move(r.error()));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = make(&error);
  if (src == nullptr) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(Error::malformed(what, std::move(text)));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (za == nullptr) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    // A failed open leaves the source with us, so it is freed here. A successful open hands it to
    // the archive.
    zip_source_free(src);
    return std::unexpected(Error::malformed(what, std::move(text)));
  }
  zip_error_fini(&error);
  return LimitedZip(std::unique_ptr<zip_t, Closer>(za), what);
}

Result<LimitedZip> LimitedZip::open(ByteView data, const char* what) {
  const ReadAt from_memory = [data](std::uint64_t offset, std::span<std::uint8_t> out) {
    // Checked as offset > size, then length > size - offset, so offset + length is never computed
    // and cannot overflow.
    if (offset > data.size() || out.size() > data.size() - offset) return false;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  };
  return open_source(data.size(), from_memory,
                     [data](zip_error_t* error) { return zip_source_buffer_create(data.data(), data.size(), 0, error); },
                     what);
}

Result<LimitedZip> LimitedZip::open_file(int fd, std::uint64_t size, const char* what) {
  const ReadAt from_file = [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      // pread leaves the descriptor's file position unchanged. Short reads are continued and EINTR
      // is retried, while end of file (0) or any other error fails the read.
      const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  return open_source(size, from_file,
                     [fd, size](zip_error_t* error) -> zip_source_t* {
                       // libzip reads through its own stream, on a descriptor of its own.
                       const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                       // The duplicate is opened close-on-exec and handed to fdopen. When the
                       // stream is closed, only the duplicate is closed and the caller's fd stays
                       // open. If fdopen fails, the duplicate is closed here.
                       FILE* file = own < 0 ? nullptr : ::fdopen(own, "rb");
                       if (file == nullptr) {
                         if (own >= 0) ::close(own);
                         zip_error_set(error, ZIP_ER_OPEN, errno);
                         return nullptr;
                       }
                       // libzip reads the stream from offset 0 for size bytes, the same size
                       // open_source checked against the limit.
                       zip_source_t* src = zip_source_filep_create(file, 0, static_cast<zip_int64_t>(size), error);
                       if (src == nullptr) std::fclose(file);
                       return src;
                     },
                     what);
}

std::uint64_t LimitedZip::count() const {
  // A negative count from libzip is reported as 0 members.
  const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<std::string> LimitedZip::name(std::uint64_t index) const {
  const char* n = zip_get_name(zip_.get(), index, ZIP_FL_ENC_STRICT);
  // An index out of range or a name that fails strict decoding becomes an error carrying libzip's
  // text.
  if (n == nullptr) return std::unexpected(Error::malformed(what_, zip_strerror(zip_.get())));
  return std::string(n);
}

std::string_view LimitedZip::raw_name(std::uint64_t index) const {
  // The view points into libzip's storage, so it is valid only while this archive is open. A
  // failure gives an empty view.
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
  // The manifest has its own limit, checked before the general per-entry one.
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
  // A compressed size of 0 counts as 1, so 1000 bytes from 0 is a ratio of 1000. Integer division
  // rounds down, so 1000 bytes from 3 is 333.
  const std::uint64_t ratio = size / (comp == 0 ? 1 : comp);
  if (ratio > kMaxCompressionRatio) {
    return std::unexpected(Error::malformed(
        what_, "`.qzpkg` entry " + shown(name) + " has a compression ratio of " + std::to_string(ratio) + "x (" +
                   std::to_string(size) + " bytes from " + std::to_string(comp) + "), exceeding the limit of " +
                   std::to_string(kMaxCompressionRatio) + "x (possible zip bomb)"));
  }
  // total builds up across calls for the whole archive. Checking right after each addition names
  // the entry that first crossed the limit.
  total += size;
  if (total > kMaxTotalBytes) {
    return std::unexpected(Error::malformed(what_, "`.qzpkg` total uncompressed size exceeds the limit of " +
                                                       std::to_string(kMaxTotalBytes) + " bytes at entry " +
                                                       shown(name) + " (possible zip bomb)"));
  }
  return {};
}

Status LimitedZip::check_limits(std::uint64_t& total) const {
  const std::uint64_t n = count();
  if (auto r = check_entry_count(n, what_); !r) return r;
  for (std::uint64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_.get(), i, ZIP_FL_ENC_STRICT, &st) != 0) {
      return std::unexpected(Error::malformed(what_, zip_strerror(zip_.get())));
    }
    // Encryption and compression method are checked only when libzip marks them valid in the stat.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      return std::unexpected(Error::malformed(what_, "Password required to decrypt file"));
    }
    // This libzip inflates more than deflate (bzip2 among others); only
    // stored and deflated members belong in a package.
    if ((st.valid & ZIP_STAT_COMP_METHOD) != 0 && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return std::unexpected(Error::malformed(what_, "Compression method not supported"));
    }
    // Each member is opened and closed once, so one libzip cannot open fails check_limits before
    // any member is read.
    zip_file_t* f = zip_fopen_index(zip_.get(), i, 0);
    if (f == nullptr) return std::unexpected(Error::malformed(what_, zip_strerror(zip_.get())));
    zip_fclose(f);

    // A member without a name is checked under an empty name.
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
  // Reading stops at the declared size plus one or at end of data. A member declared as 10 bytes
  // that inflates to 12 gives got = 11, which fails the comparison below.
  while (got < out.size()) {
    const zip_int64_t n = zip_fread(f, out.data() + got, out.size() - got);
    if (n < 0) {
      std::string text = zip_file_strerror(f);
      zip_fclose(f);
      // Partial contents are wiped before the buffer is freed, on this path and on the size
      // mismatch below.
      qz_base::secure_wipe(out.data(), out.size());
      // A read failure, such as a CRC mismatch at the end, is reported as an InvalidData I/O
      // error, not as a malformed archive.
      return std::unexpected(Error(IoError::custom(IoErrorKind::InvalidData, std::move(text))));
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  zip_fclose(f);
  if (got != declared) {
    qz_base::secure_wipe(out.data(), out.size());
    return std::unexpected(Error::malformed(what_, "`.qzpkg` entry " + shown(name) +
                                                       " does not match its declared uncompressed size of " +
                                                       std::to_string(declared) + " bytes (possible zip bomb)"));
  }
  // Drops the spare byte. Shrinking keeps the same storage, so nothing is copied.
  out.resize(got);
  return out;
}

}  // namespace qz_core::qzpkg::detail
