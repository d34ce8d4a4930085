#include "qz_base/json_object_builder.hpp"

#include <functional>

namespace qz_base {
namespace {

using Object = nlohmann::ordered_json::object_t;

// Up to this many members a scan is cheaper than hashing every key; the
// index is built when the object grows past it.
constexpr std::size_t kScanLimit = 16;

}  // namespace

std::size_t JsonObjectBuilder::KeyHash::operator()(std::size_t i) const noexcept {
  return std::hash<std::string_view>{}(members->begin()[i].first);
}

bool JsonObjectBuilder::KeyEq::operator()(std::size_t a, std::size_t b) const noexcept {
  return members->begin()[a].first == members->begin()[b].first;
}

JsonObjectBuilder::JsonObjectBuilder(Object& members)
    : members_(&members), index_(0, KeyHash{&members}, KeyEq{&members}) {}

nlohmann::ordered_json& JsonObjectBuilder::slot(std::string&& key) {
  Object& m = *members_;
  if (m.size() < kScanLimit) {
    for (auto& member : m) {
      if (member.first == key) return member.second;
    }
    m.emplace_back(std::move(key), nullptr);
    return m.back().second;
  }
  if (index_.empty()) {
    // The members so far are distinct: each went through the scan above.
    index_.reserve(2 * m.size());
    for (std::size_t i = 0; i < m.size(); ++i) index_.insert(i);
  }
  // Appended first so that the index can hash it; taken back off when the
  // key is already there.
  m.emplace_back(std::move(key), nullptr);
  const auto [at, added] = index_.insert(m.size() - 1);
  if (!added) {
    m.pop_back();
    return m.begin()[*at].second;
  }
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
