// Runtime construction and the operations on its group ciphers.
#include "qz_core/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "qz_base/secret.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/log_rotation.hpp"
#include "qz_core/path_template.hpp"
#include "qz_core/pathutil.hpp"
#include "qz_core/perf.hpp"
#include "qz_core/runtime/chain_seed.hpp"
#include "qz_core/runtime/util.hpp"
#include "keystore_files.hpp"
#include "runtime/own_records_file.hpp"
#include "owned_files.hpp"

namespace qz_core {

namespace {

// Reads a key file of the keystore the way every keystore file is read:
// a regular file of at most the keystore bound, a final symbolic link not
// followed, a FIFO or device refused without waiting on it. The bytes land
// in a wiping container.
[[nodiscard]] Result<qz_base::SecretBytes> read_key_file(const std::string& path) {
  auto bytes = owned_files::read_regular(path, owned_files::kMaxKeystoreFileBytes, owned_files::FinalLink::Refuse);
  if (!bytes) return std::unexpected(Error(std::move(bytes.error())));
  return keystore_files::take_secret(*bytes);
}

// The configuration's directory: the path without its last component ("" for
// a bare file name, which joins as the current directory), or "." when the
// path has no parent at all (empty, or a root).
std::string config_dir_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return ".";
  std::size_t idx = path.rfind('/');
  if (idx == std::string_view::npos) return "";
  while (idx > 0 && path[idx - 1] == '/') --idx;
  if (idx == 0) return "/";
  return std::string(path.substr(0, idx));
}

// The keystore and the log directory hold files whose replacement would
// go unnoticed (keys, chains): another user must not be able to write
// there. Refused: a directory writable by group or world without the
// sticky bit, or owned by another user (root, who can write anything
// anyway, excepted). An absent directory passes: the storage creates its
// directories without write access for others.
[[nodiscard]] Status check_private_dir(std::string_view what, const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  const std::string name = std::string(what) + " directory " + qz_core::quoted(qz_base::utf8_lossy(dir));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return std::unexpected(Error::invalid_config(name + " is owned by another user (uid " +
                                                 std::to_string(st.st_uid) + "); it must belong to this user"));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected(Error::invalid_config(name + " is writable by other users (mode " + mode +
                                                 "); remove their write access (chmod go-w)"));
  }
  return {};
}

// A file or folder refused at start for its owner is a fault of the
// installation's layout, reported like the folder checks above.
Error start_error(Error e) {
  if (const Error::Io* io = e.get<Error::Io>(); io != nullptr && owned_files::is_owner_refusal(io->error)) {
    return Error::invalid_config(io->error.message);
  }
  return e;
}

// The directory that holds the log (for a template, the one before its
// first token).
std::string log_dir_of(std::string_view log_path) {
  log_path = log_path.substr(0, log_path.find('{'));
  const std::size_t slash = log_path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(log_path.substr(0, slash));
}

// The configuration at `path`, with its extends parents.
[[nodiscard]] Result<Config> load_config(const std::string& path, Storage& storage) {
  auto yaml_bytes = config::read_config_text(path);
  if (!yaml_bytes) return std::unexpected(std::move(yaml_bytes.error()));
  const std::string_view yaml_text(*yaml_bytes);
  if (auto bad = qz_base::check_utf8(yaml_text)) {
    return std::unexpected(Error::invalid_config("yaml is not valid UTF-8: " + bad->message()));
  }
  auto substituted = config::substitute_env_vars(yaml_text, path);
  if (!substituted) return std::unexpected(std::move(substituted.error()));
  return config::parse_with_extends(*substituted, path, storage);
}

// The folder a relative configuration path is joined to: the working
// folder now, none for an absolute path.
[[nodiscard]] Result<std::string> start_dir_for(const std::string& config_path) {
  if (pathutil::is_absolute_xplat_path(config_path)) return std::string();
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  if (ec) return std::unexpected(Error(IoError::from_errno(ec.value())));
  return dir;
}

std::string run_id_from_env() {
  if (const char* v = std::getenv("QZ_RUN_ID"); v != nullptr && *v != '\0' && qz_base::is_utf8(v)) return v;
  return util::new_run_id();
}

}  // namespace

Runtime::Runtime(Key, Parts p, ChainState::Heads chain_heads)
    : config_path_(std::move(p.config_path)),
      config_(std::move(p.config)),
      device_key_(std::move(p.device_key)),
      groups_(std::move(p.groups)),
      main_writers_(std::move(p.main_writers)),
      pel_writers_(std::move(p.pel_writers)),
      log_path_(std::move(p.log_path)),
      ryx_publishers_(std::move(p.ryx_publishers)),
      own_kit_bytes_(std::move(p.own_kit_bytes)),
      keystore_dir_(std::move(p.keystore_dir)),
      temp_dir_(std::move(p.temp_dir)),
      policy_(std::move(p.policy)),
      run_id_(std::move(p.run_id)),
      field_to_groups_(std::move(p.field_to_groups)),
      public_fields_(std::move(p.public_fields)),
      public_groups_(std::move(p.public_groups)),
      storage_(std::move(p.storage)),
      yaml_dir_(std::move(p.yaml_dir)),
      as_given_(std::move(p.as_given)) {
  chain_.seed(std::move(chain_heads));
  if (config_.groups.contains("default")) {
    fallback_group_ = "default";
  } else if (!config_.groups.empty()) {
    fallback_group_ = config_.groups.begin()->first;
  }
  pel_is_main_ = config_.ceremony.admin_log_location == log_rotation::kMainLog;
}

std::shared_ptr<Runtime> Runtime::assemble(Parts parts, ChainState::Heads chain_heads) {
  return std::make_shared<Runtime>(Key{}, std::move(parts), std::move(chain_heads));
}

Result<std::shared_ptr<Runtime>> Runtime::init_with_options(const std::string& config_path) {
  // Each step stands on the ones before it: paths resolve against the
  // configuration's directory, the group keys need the index master key,
  // rotation happens before the chain heads are read, and the heads are
  // known before any writer opens.

  // Perf switch, storage.
  perf::set_enabled_from_env();
  std::shared_ptr<Storage> storage = std::make_shared<FsStorage>();

  // Configuration, from its path fixed against the working folder of this
  // start: the runtime finds every file of its own from there, so that a
  // later change of working folder moves none of them.
  auto start_dir = start_dir_for(config_path);
  if (!start_dir) return std::unexpected(std::move(start_dir.error()));
  const std::string fixed_config_path = pathutil::resolve(*start_dir, config_path);
  auto config = load_config(fixed_config_path, *storage);
  if (!config && fixed_config_path != config_path) {
    // Refused as the caller named the files: the path as given still finds
    // the same ones.
    if (auto given = load_config(config_path, *storage); !given) config = std::move(given);
  }
  if (!config) return std::unexpected(std::move(config.error()));

  // Directories.
  std::string yaml_dir = config_dir_of(config_path);
  std::string keystore_dir = pathutil::resolve(yaml_dir, config->keystore.path);

  if (auto r = check_private_dir("keystore", keystore_dir); !r) return std::unexpected(std::move(r.error()));

  // Device key.
  auto private_bytes = read_key_file(pathutil::join_path(keystore_dir, "local.private"));
  if (!private_bytes) return std::unexpected(std::move(private_bytes.error()));
  auto device_key = DeviceKey::from_private_bytes(private_bytes->span());
  if (!device_key) return std::unexpected(std::move(device_key.error()));
  if (device_key->did() != config->device.device_identity) {
    return std::unexpected(Error::invalid_config("keystore DID " + device_key->did() +
                                                 " does not match yaml device.device_identity " +
                                                 config->device.device_identity));
  }
  const std::string did = device_key->did();

  // Index master key, group states.
  auto master = read_key_file(pathutil::join_path(keystore_dir, "index_master.key"));
  if (!master) return std::unexpected(std::move(master.error()));
  if (master->size() != 32) return std::unexpected(Error::invalid_config("index_master.key must be 32 bytes"));
  auto group_maps = cipher_build::build_group_states(
      *config, std::span<const std::uint8_t, 32>(master->data(), 32), keystore_dir, *storage);
  if (!group_maps) return std::unexpected(std::move(group_maps.error()));

  // Main log path, start-of-session rotation.
  const std::string configured_log = pathutil::is_absolute_xplat_path(config->logs.path)
                                         ? config->logs.path
                                         : pathutil::resolve(yaml_dir, config->logs.path);
  std::string log_path = configured_log;
  if (log_path.find('{') != std::string::npos) {
    // A path whose tokens are all put in at start ({did}, {ceremony_id},
    // {yaml_dir}) names one file, the one its writer opens: the start looks
    // at, rotates and seeds from that file, not from a name with braces
    // that no file has. Its errors are the template's, reported below.
    auto fixed = PathTemplate::parse(config->logs.path, config_dir_of(fixed_config_path), config->ceremony.id, did);
    if (fixed && !fixed->dynamic()) log_path = fixed->render("", "");
  }
  if (auto r = check_private_dir("log", log_dir_of(log_path)); !r) return std::unexpected(std::move(r.error()));
  // Where others can write the log's folder (a sticky one passes the check
  // above), a log or lock they made first is refused before it is read.
  if (log_path.find('{') == std::string::npos) {
    for (const auto& [path, what] : {std::pair(log_path, owned_files::Entry::Log),
                                     std::pair(log_path + ".emit.lock", owned_files::Entry::Lock)}) {
      if (auto r = owned_files::check_entry(path, what); !r) return std::unexpected(start_error(std::move(r.error())));
    }
  }
  const auto rotation = log_rotation::read_rotation_config(config->handlers);
  // This device's own records are kept in its keystore from its first
  // start on (made once from the logs and backups of an installation that
  // kept none yet), so that they count once their lines leave the logs.
  const own_records_file::Sources own{{*storage, *config, yaml_dir, did, log_path}, keystore_dir, group_maps->groups};
  if (rotation.rotate_on_init && log_rotation::rotation_first_time_this_process(log_path)) {
    // The records of the own lines in the log are kept before it is moved
    // aside. Where they cannot be, the log stays where it is, and nothing
    // of them is lost.
    if (own_records_file::keep_before_rotation(own)) {
      (void)log_rotation::rotate_log_on_session_start(log_path, rotation.backup_count, *storage);
    }
  } else {
    // A failure here is left to the first exchange, which makes them again.
    (void)own_records_file::prepare(own);
  }

  // From here on the paths are the fixed ones, which the runtime keeps. The
  // checks and reads above went through the paths as given: they find the
  // same files now, and their refusals name them as the caller did.
  PathsAsGiven as_given{config_path, yaml_dir, keystore_dir, configured_log};
  yaml_dir = config_dir_of(fixed_config_path);
  keystore_dir = pathutil::resolve(*start_dir, keystore_dir);
  log_path = pathutil::resolve(*start_dir, log_path);

  // Template, chain heads.
  auto tmpl = PathTemplate::parse(config->logs.path, yaml_dir, config->ceremony.id, did);
  if (!tmpl) return std::unexpected(std::move(tmpl.error()));
  ChainState::Heads heads;
  bool init_seen = false;
  // How far each static log was read: its writer's first tip refresh goes
  // on from there instead of reading the file again.
  std::vector<std::pair<std::string, ScanMark>> marks;
  const auto seed_static = [&](const std::string& path) -> Result<bool> {
    ScanMark mark;
    auto r = log_rotation::collect_heads_from_log(path, did, heads, *storage, &mark);
    if (r && mark.device + mark.inode != 0) marks.emplace_back(path, mark);
    return r;
  };
  if (tmpl->dynamic()) {
    init_seen = log_rotation::collect_heads_from_template(*tmpl, did, heads, *storage);
  } else {
    auto r = seed_static(log_path);
    if (!r) return std::unexpected(std::move(r.error()));
    init_seen = *r;
  }
  // The protocol-event log's own chains continue across restarts too. Its
  // answer about the init entry is left to the scan below, and a log that
  // cannot be read seeds nothing (the first locked append reads it again).
  const std::string& pel_location = config->ceremony.admin_log_location;
  if (pel_location != log_rotation::kMainLog) {
    if (auto pel_tmpl = PathTemplate::parse(pel_location, yaml_dir, config->ceremony.id, did)) {
      if (pel_tmpl->dynamic()) {
        (void)log_rotation::collect_heads_from_template(*pel_tmpl, did, heads, *storage);
      } else {
        (void)seed_static(pel_tmpl->render("", ""));
      }
    }
  }

  // Fresh ceremony.
  if (!init_seen) {
    const std::uint64_t backups = std::max<std::uint64_t>(rotation.backup_count, 1);
    // A backup another user made is passed over: it must neither decide
    // whether this ceremony is new nor stop the start.
    for (const std::uint64_t k : log_rotation::usable_backups(log_path, backups, *storage)) {
      if (init_seen) break;
      auto r = log_rotation::scan_for_ceremony_init(log_rotation::path_with_backup_suffix(log_path, k), *storage);
      if (!r) return std::unexpected(std::move(r.error()));
      init_seen = *r;
    }
  }
  bool fresh = false;
  if (!init_seen) {
    if (pel_location == log_rotation::kMainLog) {
      fresh = true;
    } else {
      const std::string pel_path =
          log_rotation::resolve_pel_static(pel_location, yaml_dir, config->ceremony.id, did);
      auto r = log_rotation::scan_for_ceremony_init(pel_path, *storage);
      if (!r) return std::unexpected(std::move(r.error()));
      fresh = !*r;
    }
  }

  // Writer sets.
  auto main_writers = LogWriters::build(*tmpl, storage);
  if (!main_writers) return std::unexpected(start_error(std::move(main_writers.error())));
  auto pel_writers =
      log_rotation::build_pel_writer(*main_writers, pel_location, yaml_dir, config->ceremony.id, did, storage);
  if (!pel_writers) return std::unexpected(start_error(std::move(pel_writers.error())));
  for (const LogWriters* set : {&*main_writers, &*pel_writers}) {
    const auto* st = set->as_static();
    if (st == nullptr) continue;
    auto w = st->writer->lock();
    for (const auto& [path, mark] : marks) {
      if (w->path() == path) w->scan_mark() = mark;
    }
  }

  // Agents policy; an unreadable file counts as none.
  std::optional<PolicyDocument> policy;
  if (auto loaded = agents_policy::load_policy_file_with_storage(yaml_dir, *storage)) {
    policy = std::move(*loaded);
  } else if (loaded.error().kind() != Error::Kind::Io) {
    return std::unexpected(std::move(loaded.error()));
  }

  // Routing.
  auto routing = config->field_to_groups();
  if (!routing) return std::unexpected(std::move(routing.error()));
  TextSet public_fields(config->public_fields.begin(), config->public_fields.end());
  TextSet public_groups;
  for (const auto& [name, spec] : config->groups) {
    if (spec.policy == "public") public_groups.insert(name);
  }

  // Assemble, start-up effects.
  Parts parts{
      .config_path = fixed_config_path,
      .config = std::move(*config),
      .device_key = std::move(*device_key),
      .groups = std::move(group_maps->groups),
      .main_writers = std::move(*main_writers),
      .pel_writers = std::move(*pel_writers),
      .log_path = std::move(log_path),
      .ryx_publishers = std::move(group_maps->ryx_publishers),
      .own_kit_bytes = std::move(group_maps->own_kit_bytes),
      .keystore_dir = std::move(keystore_dir),
      .temp_dir = std::nullopt,
      .policy = std::move(policy),
      .run_id = run_id_from_env(),
      .field_to_groups = std::move(*routing),
      .public_fields = std::move(public_fields),
      .public_groups = std::move(public_groups),
      .storage = std::move(storage),
      .yaml_dir = std::move(yaml_dir),
      .as_given = std::move(as_given),
  };
  auto runtime = assemble(std::move(parts), std::move(heads));
  runtime->apply_post_init_effects(fresh);
  return runtime;
}

Status Runtime::reload_group_cipher(std::string_view group) {
  const auto spec = config_.groups.find(std::string(group));
  if (spec == config_.groups.end()) return {};
  auto built = cipher_build::build_cipher_with_admin_with_storage(spec->second.cipher, keystore_dir_, group, *storage_);
  if (!built) return std::unexpected(std::move(built.error()));
  if (auto state = groups_.find(group); state != groups_.end()) qz_core::swap_group_cipher(state->second, std::move(built->cipher));
  return {};
}

bool Runtime::swap_group_cipher(std::string_view group, SharedGroupCipher cipher,
                                std::optional<StateFileMark> state_file) {
  const auto state = groups_.find(group);
  if (state == groups_.end()) return false;
  qz_core::swap_group_cipher(state->second, std::move(cipher), std::move(state_file));
  return true;
}

}  // namespace qz_core
