// The start-up effects that run once a runtime is complete. None of them
// can make construction fail.
#include "qz_base/codec.hpp"
#include "qz_core/handlers/stdout.hpp"
#include "qz_core/log_file.hpp"
#include "qz_core/log_level.hpp"
#include "qz_core/log_rotation.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/chain_seed.hpp"
#include "qz_core/runtime/util.hpp"
#include "qz_core/sealed_object.hpp"

namespace qz_core {

namespace {

const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// The content hash of the newest "qz.agents.policy_published" entry in the
// runtime's logs, read as the runtime's own reader reads them: from the
// envelope, else from the first group plaintext (in group-name order) that
// carries one. A log that cannot be read, or one whose groups fail to
// decrypt for a reason other than entitlement, is passed over.
std::optional<std::string> Runtime::last_published_policy_hash() const {
  std::vector<std::string> paths;
  if (storage_->exists(log_path_)) paths.push_back(log_path_);
  if (!pel_is_main_) {
    const std::string pel = log_rotation::resolve_pel_static(
        config_.ceremony.admin_log_location, yaml_dir_.empty() ? std::string(".") : yaml_dir_, config_.ceremony.id,
        device_key_.did(), agents_policy::kPublishedEventType);
    if (pel != log_path_ && storage_->exists(pel)) paths.push_back(pel);
  }

  std::optional<std::pair<std::string, std::string>> best;  // (timestamp, hash)
  for (const std::string& path : paths) {
    auto reader = LogFileReader::open(path, *storage_);
    if (!reader) continue;
    std::vector<std::pair<std::string, std::string>> found;
    bool log_failed = false;
    while (auto line = reader->next()) {
      if (!*line) continue;
      const Json& v = **line;
      const std::string* type = string_member(v, "event_type");
      if (type == nullptr || *type != agents_policy::kPublishedEventType) continue;
      const std::string* ts = string_member(v, "timestamp");
      std::optional<std::string> hash;
      if (const std::string* h = string_member(v, "content_hash")) hash = *h;
      bool entry_failed = false;
      for (const auto& [group, state] : groups_) {
        const auto member = v.find(group);
        if (member == v.end() || !member->is_object()) continue;
        const std::string* ct_text = string_member(*member, "ciphertext");
        if (ct_text == nullptr) continue;
        auto ct = qz_base::base64_decode(*ct_text);
        if (!ct) {
          entry_failed = true;
          break;
        }
        const std::optional<Bytes> aad = sealed_object::aad_bytes_for(v, group);
        auto plain = [&] {
          const auto guard = state->read();
          return guard->cipher->decrypt_with_aad(*ct, aad ? ByteView(*aad) : ByteView{});
        }();
        if (!plain) {
          const auto kind = plain.error().kind();
          if (kind == Error::Kind::NotEntitled || kind == Error::Kind::NotAPublisher) continue;
          log_failed = true;
          break;
        }
        auto value = parse_json(*plain);
        qz_base::secure_wipe(plain->data(), plain->size());
        if (!value) {
          entry_failed = true;
          break;
        }
        if (!hash) {
          if (const std::string* h = string_member(*value, "content_hash")) hash = *h;
        }
      }
      if (log_failed) break;
      if (entry_failed || !hash) continue;
      found.emplace_back(ts ? *ts : std::string(), std::move(*hash));
    }
    if (log_failed) continue;
    for (auto& entry : found) {
      if (!best || entry.first >= best->first) best = std::move(entry);
    }
  }
  if (!best) return std::nullopt;
  return std::move(best->second);
}

void Runtime::apply_post_init_effects(bool fresh) {
  // 1. The default stdout handler.
  if (auto handler = default_stdout_handler(config_.handlers)) add_handler(std::move(handler));

  // 2. The process-wide level threshold.
  set_log_level_threshold_once(config_.ceremony.log_level);

  // 3. The ceremony's own first record.
  if (fresh) {
    Json fields = Json::object();
    fields["ceremony_id"] = config_.ceremony.id;
    fields["cipher"] = config_.ceremony.cipher;
    fields["created_at"] = util::current_timestamp();
    (void)emit("info", log_rotation::kCeremonyInitEvent, std::move(fields));
  }

  // 4. The agents policy, when it differs from the last one published.
  if (policy_) {
    const auto last = last_published_policy_hash();
    if (!last || *last != policy_->content_hash) {
      (void)emit("info", agents_policy::kPublishedEventType, policy_->published_event_fields());
    }
  }
}

}  // namespace qz_core
