#pragma once
// The lookups the handlers make, kept beside the state document so that no
// handler scans a whole list. Every index follows the matching rules of the
// handlers: a member counts only with the JSON type its rule names.
#include <sys/stat.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "owned_files.hpp"
#include "qz_core/admin_cache.hpp"

namespace qz_core::admin_cache {

struct AdminStateCache::Indexes {
  // (group, leaf) -> positions in "recipients" of records with that string
  // group and unsigned leaf index, whatever their status.
  std::map<LeafKey, std::vector<std::size_t>, std::less<>> recipients_by_leaf;
  // group -> positions in "recipients" of records with that string group
  // that were active when listed (a rotation retires them and clears it).
  std::map<std::string, std::vector<std::size_t>, std::less<>> active_by_group;
  // (group, peer identity) -> position of the first enrolment with both as
  // strings.
  std::map<std::pair<std::string, std::string>, std::size_t, std::less<>> first_enrolment;
  // vault identity -> positions in "vault_links" of links naming it. Vault
  // identities come from other devices' lines: keyed per process.
  std::unordered_map<std::string, std::vector<std::size_t>, qz_base::KeyedHash, std::equal_to<>> links_by_vault;
  // Coordinates that already have a same-coordinate fork.
  std::set<CoordKey, std::less<>> forked;

  void add_recipient(const Json& record, std::size_t pos);
  void add_enrolment(const Json& record, std::size_t pos);
  void add_link(const Json& record, std::size_t pos);
  void reindex_links(const Json& links);
};

// The text of `key` when it is a JSON string.
const std::string* string_member(const Json& object, std::string_view key);
// The text of `key` when it is a JSON string, else "".
std::string text_of(const Json& object, std::string_view key);

// The bytes of a regular file of at most `max_bytes`, or none when it
// cannot be read (a FIFO or device is not waited on); with `stamp`, also the
// file's stamp as it was read. With `judged`, the file is opened as
// owned_files::open_entry opens that kind of entry (none when refused).
std::optional<std::string> read_whole_file(const std::string& path, FileStamp* stamp = nullptr,
                                           std::uint64_t max_bytes = owned_files::kMaxLogFileBytes,
                                           std::optional<owned_files::Entry> judged = std::nullopt);

FileStamp stamp_of(const struct stat& st);
// The stamp of the file at `path`, or none when it cannot be looked at.
std::optional<FileStamp> stamp_at(const std::string& path);

}  // namespace qz_core::admin_cache
