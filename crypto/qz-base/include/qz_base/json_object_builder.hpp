#pragma once
// Fills a JSON object read from text in time linear in its member count.
// The object type keeps insertion order and looks a key up by scanning its
// members, so inserting member after member through it costs the square of
// the count: a hostile text of a few hundred thousand keys would take
// minutes. The builder appends to the member list directly and finds a
// repeated key through a hash index over the members it has appended.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz_base {

class JsonObjectBuilder {
 public:
  using Object = nlohmann::ordered_json::object_t;

  // `members` must stay where it is, and be changed only through this
  // builder, while the builder is in use (nlohmann keeps an object's
  // member list behind a pointer, so moving the value holding it is fine).
  explicit JsonObjectBuilder(Object& members);

  JsonObjectBuilder(const JsonObjectBuilder&) = delete;
  JsonObjectBuilder& operator=(const JsonObjectBuilder&) = delete;
  JsonObjectBuilder(JsonObjectBuilder&&) = default;
  JsonObjectBuilder& operator=(JsonObjectBuilder&&) = default;

  // The value of `key`: a new null member at the end, or the member already
  // holding that key. A repeated key thus keeps its first place and takes
  // whatever the caller stores last.
  nlohmann::ordered_json& slot(std::string&& key);
  nlohmann::ordered_json& slot(std::string_view key) { return slot(std::string(key)); }

 private:
  // One place of the index: a member's key hash and its position plus one
  // (0: the place is free).
  struct Slot {
    std::size_t hash = 0;
    std::size_t at = 0;
  };
  // Places the member at position `at`, whose key hashes to `hash`, into a
  // free place of the index (the table has room).
  void place(std::size_t hash, std::size_t at) noexcept;
  // The index twice as large (at least `min_size`), every member placed again.
  void grow(std::size_t min_size);

  Object* members_;
  // Positions of the members, hashed by key, in one flat table probed in
  // order (at most half full): a large object's lookups then stay within a
  // few neighbouring places and compare hashes before keys, where a table
  // of linked nodes chases a pointer per node across memory. Built only
  // once the object outgrows a short scan.
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Frees the members and elements of `value`, deepest first, without
// allocating, and leaves it an empty container. nlohmann's destructor first
// copies a container's members into a vector as large as the container:
// when a reader runs out of memory halfway through a huge value, destroying
// what it built that way would need that much memory again and end the
// process. The recursion goes as deep as the value nests, which the readers
// limit.
void release_json(nlohmann::ordered_json& value) noexcept;

}  // namespace qz_base
