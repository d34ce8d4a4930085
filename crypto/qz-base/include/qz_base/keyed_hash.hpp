#pragma once
// The hash of every table keyed by text that another device can choose
// (field names, event types, device and vault identities, row hashes):
// SipHash under a key drawn once per process. With a fixed hash such as
// std::hash, whoever writes the text can pick names that all land in one
// bucket and turn each lookup into a scan of all of them.
#include <cstddef>
#include <string>
#include <string_view>

namespace qz_base {

// SipHash-2-4 of `text` under this process's key.
std::size_t keyed_hash(std::string_view text) noexcept;

// The hasher for unordered containers of texts; lookups by string_view
// need std::equal_to<> beside it.
struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return keyed_hash(text); }
};

}  // namespace qz_base
