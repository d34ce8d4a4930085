// The files a cache reads: the runtime's admin replay list, listed again
// only when a directory that list depended on changed.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "admin_cache/catch_up.hpp"
#include "qz_core/pathutil.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/admin.hpp"

namespace qz_core::admin_cache {

namespace {

// The directory a path lives in; "." for a bare name.
std::string directory_of(const std::string& path) {
  const std::optional<std::string> parent = pathutil::parent_of(path);
  return parent && !parent->empty() ? *parent : std::string(".");
}

// A storage that notes which directories a listing looked into: the
// directory of every path asked about and every directory listed.
class RecordingStorage final : public Storage {
 public:
  explicit RecordingStorage(Storage& inner) : inner_(inner) {}
  std::set<std::string> dirs;

  IoResult<Bytes> read_bytes(const std::string& p) override { return inner_.read_bytes(p); }
  IoResult<Bytes> read_bytes_no_follow(const std::string& p) override { return inner_.read_bytes_no_follow(p); }
  IoStatus write_bytes(const std::string& p, ByteView b, FileMode m) override { return inner_.write_bytes(p, b, m); }
  IoStatus append_bytes(const std::string& p, ByteView b) override { return inner_.append_bytes(p, b); }
  bool exists(const std::string& p) override {
    dirs.insert(directory_of(p));
    return inner_.exists(p);
  }
  IoResult<std::vector<std::string>> list(const std::string& d) override {
    dirs.insert(d);
    return inner_.list(d);
  }
  IoStatus rename(const std::string& a, const std::string& b) override { return inner_.rename(a, b); }
  IoStatus remove(const std::string& p) override { return inner_.remove(p); }
  IoStatus create_dir_all(const std::string& p) override { return inner_.create_dir_all(p); }
  IoStatus cas_write(const std::string& p, std::optional<ByteView> e, ByteView b, FileMode m) override {
    return inner_.cas_write(p, e, b, m);
  }
  IoStatus cas_update(const std::string& p, const UpdateFn& f, FileMode m) override { return inner_.cas_update(p, f, m); }
  IoResult<Bytes> read_bytes_tail(const std::string& p, std::uint64_t n) override {
    return inner_.read_bytes_tail(p, n);
  }
  IoResult<std::unique_ptr<AppendWriter>> open_append_writer(const std::string& p) override {
    return inner_.open_append_writer(p);
  }
  IoStatus with_advisory_lock(const std::string& p, const std::function<IoStatus()>& fn) override {
    return inner_.with_advisory_lock(p, fn);
  }

 private:
  Storage& inner_;
};

}  // namespace

DirStamp dir_stamp_of(const std::string& dir) {
  DirStamp s;
  s.dir = dir;
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return s;
  s.present = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  return s;
}

// A directory changed within the last two seconds may change again within
// the same tick of the file system's clock, unseen: it is not trusted yet.
bool settled(const DirStamp& s) {
  if (!s.present) return true;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count() - s.mtime_sec >= 2;
}

const std::vector<std::string>& LogList::files_of(const Runtime& rt) {
  if (listed_) {
    bool same = true;
    for (const DirStamp& s : stamps_) {
      if (!settled(s) || dir_stamp_of(s.dir) != s) {
        same = false;
        break;
      }
    }
    if (same) return files_;
  }
  RecordingStorage recording(*rt.storage());
  files_ = admin_replay::replay_log_files(admin_replay::LogSources{recording, rt.config(), rt.yaml_dir(),
                                                                   rt.device_key().did(), rt.log_path()});
  stamps_.clear();
  for (const std::string& dir : recording.dirs) stamps_.push_back(dir_stamp_of(dir));
  listed_ = true;
  return files_;
}

}  // namespace qz_core::admin_cache
