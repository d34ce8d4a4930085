// Writing a package: the manifest text, the member-name rule, and the
// deterministic archive written in place.
#include <cmath>

#include "qz_core/canonical.hpp"
#include "qz_core/storage.hpp"
#include "qz_core/qzpkg/zip.hpp"
#include "owned_files.hpp"
#include "zip_archive.hpp"

namespace qz_core::qzpkg::zip_write {
namespace {

// The kind text of every Error::Malformed raised through the shared archive helpers from this
// file, the same text the package reader uses.
constexpr const char* kWhat = "qzpkg zip";

// Kinds whose body carries key material.
bool carries_secrets(ManifestKind kind) {
  // Any kind not listed falls to the default and gets FileMode::Normal; a listed kind makes
  // write_qzpkg_bytes use the secret file mode and 0700 parent directories.
  switch (kind) {
    case ManifestKind::KitBundle:
    case ManifestKind::FullKeystore:
    case ManifestKind::IdentitySeed:
    case ManifestKind::ProjectSeed:
    case ManifestKind::GroupKeys:
      return true;
    default:
      return false;
  }
}

void indent(std::string& out, std::size_t level) { out.append(level * 2, ' '); }

// Two spaces per level, one member or element per line, ": " after keys;
// the key order is the value's own (callers sort first).
[[nodiscard]] Status print_indented(const Json& v, std::size_t level, std::string& out) {
  // Recursive: nested values print at level + 1, and an error from any depth (a non-finite float)
  // is returned at once, leaving `out` partly written. Example: {"a":[1]} at level 0 gives {,
  // newline, two spaces, "a": [, newline, four spaces, 1, newline, two spaces, ], newline, }.
  switch (v.type()) {
    case Json::value_t::object: {
      // Empty containers stay on one line as {} or [] instead of an opening and a closing line.
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        // The separator goes before every member but the first, so none follows the last.
        if (!first) out += ",\n";
        first = false;
        indent(out, level + 1);
        canonical::write_json_string(key, out);
        out += ": ";
        if (auto r = print_indented(member, level + 1, out); !r) return r;
      }
      out += "\n";
      indent(out, level);
      out += "}";
      return {};
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += "[\n";
      bool first = true;
      for (const Json& element : v) {
        if (!first) out += ",\n";
        first = false;
        indent(out, level + 1);
        if (auto r = print_indented(element, level + 1, out); !r) return r;
      }
      out += "\n";
      indent(out, level);
      out += "]";
      return {};
    }
    case Json::value_t::string:
      canonical::write_json_string(v.get_ref<const std::string&>(), out);
      return {};
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::null:
      out += "null";
      return {};
    case Json::value_t::number_float:
      // NaN and infinities have no JSON form; they are refused as invalid configuration with the
      // canonical module's reason.
      if (!std::isfinite(v.get<double>())) {
        return std::unexpected(Error::invalid_config(std::string(canonical::kNonFiniteReason)));
      }
      // Finite floats join the integers so every number goes through the one canonical formatter.
      [[fallthrough]];
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      canonical::NumberBuffer buf;
      out += canonical::format_number(v, buf);
      return {};
    }
    default:  // binary and discarded values never occur in parsed documents
      out += "null";
      return {};
  }
}

}  // namespace

Status validate_qzpkg_body_name(std::string_view name) {
  // The tail completes the reason when a name lacks the body/ prefix, naming both kinds of name a
  // package may hold.
  return detail::check_body_name(name, kWhat, "; expected manifest.json or body/...");
}

Json sort_keys_recursive(const Json& value) {
  // Arrays keep their element order; only object keys are reordered, at every depth.
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& e : value) out.push_back(sort_keys_recursive(e));
    return out;
  }
  if (value.is_object()) {
    using Member = Json::object_t::value_type;
    const auto& object = value.get_ref<const Json::object_t&>();
    std::vector<const Member*> members;
    members.reserve(object.size());
    for (const Member& m : object) members.push_back(&m);
    // Keys compare as std::string, byte by byte, so "Z" sorts before "a" and "b" before "ba".
    std::sort(members.begin(), members.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
    // An object's keys are distinct: appended in order, without the
    // object's per-insert scan for an equal key.
    Json out = Json::object();
    auto& sorted = out.get_ref<Json::object_t&>();
    sorted.reserve(members.size());
    for (const Member* m : members) sorted.emplace_back(m->first, sort_keys_recursive(m->second));
    return out;
  }
  return value;
}

Result<std::string> manifest_text(const Manifest& manifest) {
  std::string out;
  // Keys are sorted before printing, so the text depends on the manifest's content and not on the
  // order to_json builds its members in.
  if (auto r = print_indented(sort_keys_recursive(manifest.to_json()), 0, out); !r) {
    return std::unexpected(std::move(r.error()));
  }
  out += '\n';
  return out;
}

Status check_reader_limits(std::string_view text, const BodyMembers& body) {
  // The manifest counts as one more member, so a body of n members is checked as n + 1, as the
  // reader counts them.
  if (auto r = detail::check_entry_count(body.size() + 1, kWhat); !r) return r;
  std::uint64_t total = 0;
  // Members are stored uncompressed, so the compressed size passed equals the size and the ratio
  // limit sees 1:1; `total` carries the running sum over the manifest and every body member.
  if (auto r = detail::check_declared_sizes(kManifestName, text.size(), text.size(), total, kWhat); !r) return r;
  for (const auto& [name, content] : body) {
    if (auto r = detail::check_declared_sizes(name, content.size(), content.size(), total, kWhat); !r) return r;
  }
  return {};
}

Result<Bytes> qzpkg_bytes(const Manifest& manifest, const BodyMembers& body) {
  if (!manifest.manifest_signature_b64) {
    return std::unexpected(
        Error::invalid_config("write_qzpkg: manifest is unsigned. Call sign_manifest before writing."));
  }
  for (const auto& [name, content] : body) {
    if (auto r = validate_qzpkg_body_name(name); !r) return std::unexpected(std::move(r.error()));
  }
  auto text = manifest_text(manifest);
  if (!text) return std::unexpected(std::move(text.error()));
  // What the reader would refuse is not written: a package nobody can read
  // helps no one.
  if (auto r = check_reader_limits(*text, body); !r) return std::unexpected(std::move(r.error()));
  std::vector<detail::StoredMember> members;
  members.reserve(body.size() + 1);
  // The manifest is the first member; its view points into *text, which stays alive until
  // build_stored_zip has written it into the archive.
  members.push_back({kManifestName, ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size())});
  for (const auto& [name, content] : body) members.push_back({name, content});
  return detail::build_stored_zip(members, kWhat);
}

Status write_qzpkg(const std::string& out_path, const Manifest& manifest, const BodyMembers& body) {
  // Nothing on disk is touched unless the whole archive was first built in memory.
  auto bytes = qzpkg_bytes(manifest, body);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_qzpkg_bytes(out_path, manifest.kind, *bytes);
}

Status write_qzpkg_bytes(const std::string& out_path, ManifestKind kind, ByteView bytes) {
  // Secret kinds get FileMode::Secret, which picks 0700 for created parent directories (0755
  // otherwise) and, through replaced_mode, the written file's mode.
  const FileMode mode = carries_secrets(kind) ? FileMode::Secret : FileMode::Normal;
  // Built beside the target and renamed over it: a failed or killed export
  // leaves `out_path` as it was, never a part of a package.
  if (auto r = owned_files::create_parent_dirs(out_path, mode == FileMode::Secret ? 0700 : 0755, false); !r) {
    return std::unexpected(Error(std::move(r.error())));
  }
  if (auto r = owned_files::replace_file(out_path, bytes, owned_files::replaced_mode(mode)); !r) {
    return std::unexpected(Error(std::move(r.error())));
  }
  return {};
}

}  // namespace qz_core::qzpkg::zip_write
