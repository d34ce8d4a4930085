// The agent kit bundle: fresh reader kits for another runtime, one per named
// group and one for "qz.agents", packed into one kit_bundle package sealed
// to that runtime. All or nothing: the kits are minted in memory and the
// package written under a temporary name before any state is stored, and
// the package takes its name only once every state is.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "owned_files.hpp"
#include "qz_core/qzpkg/zip.hpp"
#include "qz_core/recipient_seal.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime_export.hpp"
#include "runtime_export_internal.hpp"
#include "storage_paths.hpp"

namespace qz_core::runtime_export {
namespace {

constexpr std::string_view kAgentsGroup = "qz.agents";

// The named groups without "qz.agents" and without repeats (first kept),
// then "qz.agents".
std::vector<std::string> agent_group_list(const std::vector<std::string>& groups) {
  std::vector<std::string> out;
  for (const std::string& g : groups) {
    if (g != kAgentsGroup && std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  }
  out.emplace_back(kAgentsGroup);
  return out;
}

// `out_path` can take the package: not a folder, and its folder exists or
// is made here (as the package write would make it, 0700). Anything else
// standing at `out_path` (a link included) is replaced, never written
// through, as by any export.
[[nodiscard]] Status check_out_path(const std::string& out_path) {
  const storage_paths::Split parts = storage_paths::split(storage_paths::normalize(out_path));
  struct stat st{};
  if (!parts.name || (::lstat(out_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return std::unexpected(Error(IoError::from_errno(EISDIR)));
  }
  if (auto r = owned_files::create_parent_dirs(out_path, 0700, false); !r) return std::unexpected(Error(r.error()));
  return {};
}

// The kit bundle of the minted kits, sealed to the agent. The kits go from
// memory into the sealed body: no file ever holds them in clear outside
// the keystore.
[[nodiscard]] Result<BuiltPackage> bundle_of(const Runtime& rt, const std::string& runtime_did,
                                             const std::vector<std::string>& list,
                                             const std::vector<Runtime::MintedKit>& minted) {
  ExportOptions o;
  o.kind = qzpkg::ManifestKind::KitBundle;
  o.to_did = runtime_did;
  o.groups = list;
  o.kit_files.emplace();
  for (const Runtime::MintedKit& kit : minted) {
    o.kit_files->emplace(kit.group + ".ryx.mykit", kit.kit);
  }
  o.seal_for_recipients = {runtime_did};
  return build_package(rt, std::move(o));
}

// The failure of a call whose leaves are stored: they stay issued to the
// agent, who never got them, so the text names them for revocation.
Error committed_failure(const std::string& runtime_did, const std::string& out_path,
                        const std::vector<const Runtime::MintedKit*>& stored, const Error& cause) {
  std::string text = "admin_add_agent_runtime: no package was written at ";
  text.append(qz_core::quoted(out_path)).append(", but these leaves stay issued to ");
  text.append(qz_core::quoted(runtime_did));
  text.append(" (revoke them with revoke_recipient):");
  for (std::size_t i = 0; i < stored.size(); ++i) {
    text.append(i == 0 ? " group " : ", group ").append(qz_core::quoted(stored[i]->group));
    text.append(" leaf ").append(std::to_string(stored[i]->leaf));
  }
  text.append("; cause: ").append(cause.message());
  const auto* io = std::get_if<Error::Io>(&cause.payload());
  return Error(IoError::custom(io != nullptr ? io->error.kind : IoErrorKind::Other, std::move(text)));
}

}  // namespace

Result<std::string> admin_add_agent_runtime(Runtime& rt, const std::string& runtime_did,
                                            const std::vector<std::string>& groups, const std::string& out_path,
                                            const std::optional<std::string>& label) {
  // Every check first: a call that fails before the states are written
  // leaves the states, the logs and `out_path` as they were.
  const std::vector<std::string> list = agent_group_list(groups);
  const auto& declared = rt.config().groups;
  for (const std::string& g : list) {
    if (declared.contains(g)) continue;
    std::string known = "[";
    for (const auto& [name, spec] : declared) {
      if (known.size() > 1) known += ", ";
      known += qz_core::quoted(name);
    }
    known += "]";
    return std::unexpected(Error::invalid_config("admin_add_agent_runtime: group " + qz_core::quoted(g) +
                                                 " is not declared in this ceremony's yaml (known: " + known + ")"));
  }
  // Only a ryx group this runtime publishes can mint a kit.
  for (const std::string& g : list) {
    if (!rt.ryx_publishers().contains(g)) {
      return std::unexpected(Error::invalid_config("admin_add_recipient: group " + qz_core::quoted(g) +
                                                   " is not a ryx publisher group in this runtime"));
    }
  }

  // The bundle is sealed to the agent: a DID that cannot take a wrap is
  // refused (by a trial wrap) before any kit is minted for it.
  const std::array<std::uint8_t, 32> trial_key{};
  if (auto trial = recipient_seal::build_recipient_wraps(trial_key, {runtime_did}, qzpkg::Manifest{}); !trial) {
    return std::unexpected(std::move(trial.error()));
  }
  // Each group's record must fit the admin log before anything is minted.
  for (const std::string& g : list) {
    if (auto r = rt.admin_check_added(g, runtime_did); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = check_out_path(out_path); !r) return std::unexpected(std::move(r.error()));

  // The leaves, minted in memory, and the package under its temporary name
  // beside `out_path`.
  std::vector<Runtime::MintedKit> minted;
  for (const std::string& g : list) {
    auto kit = rt.admin_mint_kit(g);
    if (!kit) return std::unexpected(std::move(kit.error()));
    minted.push_back(std::move(*kit));
  }
  auto built = bundle_of(rt, runtime_did, list, minted);
  if (!built) return std::unexpected(std::move(built.error()));
  auto bytes = qzpkg::zip_write::qzpkg_bytes(built->manifest, built->body);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A kit bundle carries reader kits: 0600, like write_qzpkg gives it.
  auto staged = owned_files::stage_file(out_path, *bytes, owned_files::replaced_mode(FileMode::Secret));
  if (!staged) return std::unexpected(Error(std::move(staged.error())));

  // Writing the states commits: from the first state written on, a
  // failure keeps what is stored and names the leaves to revoke, and the
  // package never takes its name.
  std::vector<const Runtime::MintedKit*> stored;
  std::size_t recorded = 0;
  const auto after_commit = [&](const Error& cause) {
    // The stored leaves go on the roster all the same (as far as the log
    // takes them), where they are found for revocation.
    for (; recorded < stored.size(); ++recorded) (void)rt.admin_record_added(*stored[recorded], runtime_did);
    return committed_failure(runtime_did, out_path, stored, cause);
  };
  for (const Runtime::MintedKit& kit : minted) {
    auto r = rt.admin_store_minted(kit);
    if (!r) {
      if (stored.empty()) return std::unexpected(std::move(r.error()));
      return std::unexpected(after_commit(r.error()));
    }
    stored.push_back(&kit);
    if (!*r) return std::unexpected(after_commit(r->error()));
  }
  for (; recorded < stored.size(); ++recorded) {
    if (auto r = rt.admin_record_added(*stored[recorded], runtime_did); !r) {
      return std::unexpected(after_commit(r.error()));
    }
  }
  if (auto r = staged->commit(); !r) return std::unexpected(after_commit(Error(std::move(r.error()))));

  if (label) {
    // A label is a convenience beside the package: failing to write it
    // does not undo the bundle.
    (void)rt.storage()->write_bytes(out_path + ".label",
                                    ByteView(reinterpret_cast<const std::uint8_t*>(label->data()), label->size()));
  }
  return out_path;
}

}  // namespace qz_core::runtime_export
