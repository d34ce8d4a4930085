// The agent kit bundle: fresh reader kits for another runtime, one per named
// group and one for "qz.agents", minted into a private staging directory and
// packed there into one kit_bundle package sealed to that runtime.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "qz_core/recipient_seal.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime_export.hpp"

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

// The system's temporary directory, absolute.
std::string temp_root() {
  const char* env = ::getenv("TMPDIR");
  std::filesystem::path root = env != nullptr && *env != '\0' ? std::filesystem::path(env) : "/tmp";
  if (root.is_relative()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) root = cwd / root;
  }
  return root.string();
}

// A new directory "qz-agent-bundle-XXXXXX" (six random letters and digits),
// mode 0700: the kits staged in it are secrets until they are packed.
[[nodiscard]] Result<std::string> make_staging_dir() {
  std::string tmpl = temp_root();
  if (!tmpl.ends_with('/')) tmpl += '/';
  tmpl += "qz-agent-bundle-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(Error(IoError::last_os_error()));
  return tmpl;
}

// Removes the staging directory and what is in it however the call ends.
class StagingDir {
 public:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

Result<std::string> admin_add_agent_runtime(Runtime& rt, const std::string& runtime_did,
                                            const std::vector<std::string>& groups, const std::string& out_path,
                                            const std::optional<std::string>& label) {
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

  // The bundle is sealed to the agent: a DID that cannot take a wrap is
  // refused (by a trial wrap) before any kit is minted for it.
  const std::array<std::uint8_t, 32> trial_key{};
  if (auto trial = recipient_seal::build_recipient_wraps(trial_key, {runtime_did}, qzpkg::Manifest{}); !trial) {
    return std::unexpected(std::move(trial.error()));
  }

  auto dir = make_staging_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const StagingDir staging(std::move(*dir));
  for (const std::string& g : list) {
    const std::string kit = (std::filesystem::path(staging.path()) / (g + ".ryx.mykit")).string();
    if (auto leaf = rt.admin_add_recipient(g, kit, runtime_did); !leaf) return std::unexpected(std::move(leaf.error()));
  }

  ExportOptions o;
  o.kind = qzpkg::ManifestKind::KitBundle;
  o.to_did = runtime_did;
  o.groups = list;
  o.keystore_dir_override = staging.path();
  o.seal_for_recipients = {runtime_did};
  auto written = export_package(rt, out_path, std::move(o));
  if (!written) return std::unexpected(std::move(written.error()));
  if (label) {
    // A label is a convenience beside the package: failing to write it
    // does not undo the bundle.
    (void)rt.storage()->write_bytes(*written + ".label",
                                    ByteView(reinterpret_cast<const std::uint8_t*>(label->data()), label->size()));
  }
  return written;
}

}  // namespace qz_core::runtime_export
