#pragma once
// How a cache follows its runtime's admin logs between calls: per file, the
// identity of the file, how far it was read and the last whole line read, so
// that a catch-up reads only what was appended since.
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin_cache/indexes.hpp"
#include "qz_base/ossl.hpp"
#include "qz_core/cipher/ryx.hpp"

namespace qz_core::admin_cache {

struct FileCursor {
  dev_t device = 0;
  ino_t inode = 0;
  // Just past the last whole line read.
  std::uint64_t offset = 0;
  // Where that line began, and its digest (line feed included).
  std::uint64_t last_line_start = 0;
  qz_base::Digest32 last_line_digest{};
  // Decided once per file (again when it is read from the start).
  std::optional<bool> foreign;
};

// The reader kits of the keystore, for logs of other devices.
struct ForeignKits {
  std::vector<std::pair<std::string, std::shared_ptr<cipher::RyxReaderCipher>>> groups;
};

struct AdminStateCache::Reader {
  std::map<std::string, FileCursor, std::less<>> cursors;
  std::optional<ForeignKits> kits;
};

}  // namespace qz_core::admin_cache
