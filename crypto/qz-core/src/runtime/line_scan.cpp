#include "runtime/line_scan.hpp"

#include <simdjson.h>

#include <cstring>
#include <new>
#include <vector>

#include "qz_core/json.hpp"

namespace qz_core::line_scan {

namespace {

namespace dom = simdjson::dom;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Which of the four members a key names.
enum class Member { Other, EventType, Sequence, RowHash, DeviceIdentity };

Member member_of(std::string_view key) {
  if (key == "event_type") return Member::EventType;
  if (key == "sequence") return Member::Sequence;
  if (key == "row_hash") return Member::RowHash;
  if (key == "device_identity") return Member::DeviceIdentity;
  return Member::Other;
}

// The four members of a line simdjson settles; none when the engine's
// reader has to decide (simdjson refused the line, it is not an object,
// or a sequence of zero, which may have been written "-0").
//
// simdjson's document parser validates the whole line before answering
// (every string, number and literal, nesting limited as the engine's
// reader limits it, nothing after the value), and it chooses its fastest
// kernel for the running processor.
std::optional<HeadFields> scan_fast(dom::parser& parser, const char* data, std::size_t len) {
  dom::element root;
  if (parser.parse(data, len, false).get(root) != simdjson::SUCCESS) return std::nullopt;
  dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  HeadFields f;
  f.object = true;
  // A repeated key: the last value counts, whatever its type.
  for (const dom::key_value_pair member : object) {
    const Member m = member_of(member.key);
    if (m == Member::Other) continue;
    const dom::element& v = member.value;
    if (m == Member::Sequence) {
      f.sequence.reset();
      if (v.is_uint64()) {
        f.sequence = v.get_uint64().value_unsafe();
        if (*f.sequence == 0) return std::nullopt;
      } else if (v.is_int64() && v.get_int64().value_unsafe() >= 0) {
        return std::nullopt;  // not reached: non-negative integers read as unsigned above
      }
      continue;
    }
    std::optional<std::string_view>& slot = m == Member::EventType ? f.event_type
                                            : m == Member::RowHash  ? f.row_hash
                                                                    : f.device_identity;
    slot.reset();
    if (v.is_string()) slot = v.get_string().value_unsafe();
  }
  return f;
}

}  // namespace

std::size_t padding() { return simdjson::SIMDJSON_PADDING; }

struct Scanner::Impl {
  Impl() {
    // Refuse (and so leave to the engine's reader) what nests deeper than
    // the engine's reader allows.
    if (parser.allocate(1 << 16, kJsonMaxDepth) != simdjson::SUCCESS) throw std::bad_alloc();
  }
  dom::parser parser;
  std::vector<char> copy;  // a padded copy of a line handed without padding
  Json reference;          // the last document the reference read built
};

Scanner::Scanner() : impl_(std::make_unique<Impl>()) {}
Scanner::~Scanner() = default;

HeadFields Scanner::scan(std::string_view line) {
  const std::size_t need = line.size() + padding();
  if (impl_->copy.size() < need) impl_->copy.resize(need);
  if (!line.empty()) std::memcpy(impl_->copy.data(), line.data(), line.size());
  return scan_padded(std::string_view(impl_->copy.data(), line.size()));
}

HeadFields Scanner::scan_padded(std::string_view line) {
  // The engine's reader skips a byte order mark at the start of a text.
  std::string_view body = line.starts_with(kBom) ? line.substr(kBom.size()) : line;
  if (auto fast = scan_fast(impl_->parser, body.data(), body.size())) return *fast;
  return scan_reference(line);
}

HeadFields Scanner::scan_reference(std::string_view line) {
  HeadFields f;
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return f;
  impl_->reference = std::move(*parsed);
  return head_fields_of(impl_->reference);
}

HeadFields head_fields_of(const Json& v) {
  HeadFields f;
  f.object = true;
  const auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  f.event_type = text("event_type");
  f.row_hash = text("row_hash");
  f.device_identity = text("device_identity");
  if (const auto it = v.find("sequence"); it != v.end() && it->is_number_unsigned()) {
    f.sequence = it->get<std::uint64_t>();
  }
  return f;
}

}  // namespace qz_core::line_scan
