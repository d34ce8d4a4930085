#include "qz_py/callable.hpp"

#include <deque>
#include <mutex>

namespace qz_py {

const char* keep_text(std::string text) {
  // Never freed: method tables and docstrings point into it for the life of
  // the process (held from a static pointer, so not a leak).
  static auto* texts = new std::deque<std::string>();
  static auto* mutex = new std::mutex();
  std::lock_guard lock(*mutex);
  texts->push_back(std::move(text));
  return texts->back().c_str();
}

const char* doc_with_signature(std::string_view name, std::string_view signature, const char* doc) {
  std::string text(name);
  text += signature;
  text += "\n--\n\n";
  if (doc != nullptr) text += doc;
  return keep_text(std::move(text));
}

std::string_view short_name(std::string_view qualname) {
  const std::size_t dot = qualname.rfind('.');
  return dot == std::string_view::npos ? qualname : qualname.substr(dot + 1);
}

}  // namespace qz_py
