#pragma once
// The writer set of one log (the main log or the protocol-event log): one
// shared writer for a static path, or a template with a pool of writers
// keyed by rendered path. Also the collection of a runtime's existing log
// files for the admin replay.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qz_base/sync.hpp"
#include "qz_core/error.hpp"
#include "qz_core/log_file.hpp"
#include "qz_core/path_template.hpp"
#include "qz_core/storage.hpp"

namespace qz_core {

// The log file chosen for one event: the path was rendered once, and both
// the lock file (path + ".emit.lock") and the writer derive from it.
struct LogTarget {
  std::string path;
  SharedLogFileWriter writer;
};

class LogWriters {
 public:
  using Pool = qz_base::PoisonMutex<std::unordered_map<std::string, SharedLogFileWriter>>;

  struct Static {
    std::string path;
    SharedLogFileWriter writer;
  };
  struct Dynamic {
    PathTemplate tmpl;
    std::shared_ptr<Storage> storage;
    // Filled on demand for templates without an {event_id} token; nothing
    // is ever removed, so pooled writers stay open with the set.
    std::shared_ptr<Pool> pool;
  };

  explicit LogWriters(Static s) : kind_(std::move(s)) {}
  explicit LogWriters(Dynamic d) : kind_(std::move(d)) {}

  // A dynamic template gives a Dynamic set with an empty pool; a static one
  // is rendered and its file opened (LogFileWriter::open's error returned).
  [[nodiscard]] static Result<LogWriters> build(const PathTemplate& tmpl, std::shared_ptr<Storage> storage);

  // A Dynamic copy gets the same template and storage but a pool of its
  // own; a Static copy shares the very same writer.
  LogWriters share() const;

  bool is_static() const { return std::holds_alternative<Static>(kind_); }
  const Static* as_static() const { return std::get_if<Static>(&kind_); }
  const Dynamic* as_dynamic() const { return std::get_if<Dynamic>(&kind_); }

  // True for a Dynamic set whose template holds an {event_id} token: each
  // event then gets a file (and a writer) of its own and no lock.
  bool has_event_id_token() const;

  // Renders the log path of one event once. Values that would leave the
  // log's directory are refused (PathTemplate::check_event_values).
  [[nodiscard]] Result<std::string> path_for(std::string_view event_type, std::string_view event_id) const;

  // The writer of a path returned by path_for on this set: the set's
  // writer when Static; a new, unpooled writer per call with an {event_id}
  // token; else the pooled writer of that path, opened on first use.
  [[nodiscard]] Result<SharedLogFileWriter> writer_at(const std::string& path) const;

  // path_for and writer_at in one step.
  [[nodiscard]] Result<LogTarget> writer_for(std::string_view event_type, std::string_view event_id) const;

 private:
  std::variant<Static, Dynamic> kind_;
};

// Paths already taken, compared by their components ("a//b" is "a/b").
using SeenLogPaths = std::set<std::filesystem::path>;

// Appends `path` to `found` when it is a regular file (links followed) and
// its canonical form (the path itself when canonicalisation fails) is not in
// `seen` yet.
void push_existing_log_path(Storage& storage, const std::string& path, std::vector<std::string>& found,
                            SeenLogPaths& seen);

// Every existing regular file (links followed) that `tmpl` can produce, in
// byte order of the paths: each per-event token matches any text within
// one path component, of at least one character with `nonempty_tokens`.
// In a folder other users can write, only files this device may use there
// count (its own, root's, a group's log under the folder rules): another
// user's file or a link is passed over.
std::vector<std::string> existing_template_files(const PathTemplate& tmpl, Storage& storage,
                                                 bool nonempty_tokens = false);

// A static template: its rendered path as above. A dynamic one: every
// "*.ndjson" file of the directory its probe path (event type and id
// "__admin_probe__") falls in, in listing order, then every other file the
// template can produce with non-empty token values, in path order; files
// found by listing are passed over as existing_template_files passes them.
// Failures add nothing.
void push_template_log_paths(Storage& storage, const PathTemplate& tmpl, std::vector<std::string>& found,
                             SeenLogPaths& seen);

// Whether a file found by listing a folder is one of this device's logs: a
// regular file (links followed) that may be used there (in a folder other
// users can write, not another user's file nor a link).
bool listed_log(const std::string& path);

// True when the file name's extension (the text after its last ".", none
// for ".", "..", a name without "." and one whose only "." leads) is
// exactly "ndjson".
bool has_ndjson_extension(std::string_view path);

// The directory a path names its file in, as written; "." for a bare name
// (so it can be listed), none for "" and "/".
std::optional<std::string> parent_dir_of(std::string_view path);

}  // namespace qz_core
