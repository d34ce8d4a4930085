#include "qz_base/json_object_builder.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "qz_base/keyed_hash.hpp"

namespace qz_base {
namespace {

using Object = nlohmann::ordered_json::object_t;

// Up to this many members a scan is cheaper than hashing every key; the
// index is built when the object grows past it.
constexpr std::size_t kScanLimit = 16;

// Keys come from other devices' lines: the index hashes them with the
// per-process keyed hash, so none can be chosen to collide.
std::size_t key_hash(std::string_view key) { return keyed_hash(key); }

}  // namespace

JsonObjectBuilder::JsonObjectBuilder(Object& members) : members_(&members) {}

void JsonObjectBuilder::place(std::size_t hash, std::size_t at) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].at != 0) i = (i + 1) & mask;
  slots_[i] = Slot{hash, at + 1};
  ++used_;
}

void JsonObjectBuilder::grow(std::size_t min_size) {
  std::size_t size = slots_.empty() ? 64 : 2 * slots_.size();
  while (size < min_size) size *= 2;
  const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
  used_ = 0;
  for (const Slot& s : old) {
    if (s.at != 0) place(s.hash, s.at - 1);
  }
}

nlohmann::ordered_json& JsonObjectBuilder::slot(std::string&& key) {
  Object& m = *members_;
  if (m.size() < kScanLimit) {
    for (auto& member : m) {
      if (member.first == key) return member.second;
    }
    m.emplace_back(std::move(key), nullptr);
    return m.back().second;
  }
  if (slots_.empty()) {
    // The members so far are distinct: each went through the scan above.
    grow(4 * m.size());
    for (std::size_t i = 0; i < m.size(); ++i) place(key_hash(m.begin()[i].first), i);
  }
  if (2 * (used_ + 1) > slots_.size()) grow(0);
  const std::size_t hash = key_hash(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.at == 0) break;
    if (s.hash == hash && m.begin()[s.at - 1].first == key) return m.begin()[s.at - 1].second;
  }
  m.emplace_back(std::move(key), nullptr);
  place(hash, m.size() - 1);
  return m.back().second;
}

void release_json(nlohmann::ordered_json& value) noexcept {
  // What pop_back destroys is a scalar or an emptied container, neither of
  // which allocates to go.
  if (value.is_array()) {
    auto& items = value.get_ref<nlohmann::ordered_json::array_t&>();
    while (!items.empty()) {
      release_json(items.back());
      items.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = value.get_ref<Object&>();
    while (!members.empty()) {
      release_json(members.back().second);
      members.pop_back();
    }
  }
}

}  // namespace qz_base
