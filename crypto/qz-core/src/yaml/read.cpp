// Reading YAML into the value model: yaml-cpp only delivers events; our
// builder resolves scalars, honours the core tags, expands aliases within
// bounds and refuses duplicate keys and further documents.
#include <locale.h>
#include <stdlib.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <sstream>
#include <unordered_set>

#include "qz_base/utf8.hpp"
#include "qz_core/yaml_value.hpp"
#include "yaml/scalar.hpp"

namespace qz_core::yaml {

using namespace scalar;

// ---------------------------------------------------------------- parsing

namespace {

// The long form that "!!" tags expand to; core_tag strips it to find the core name.
constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

// Thrown by the handlers below; parse turns it into an Error and appends the mark's position.
struct BuildError {
  std::string message;
  YAML::Mark mark;
};

std::string at(const YAML::Mark& m) {
  if (m.line < 0) return {};
  return " at line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

// Core tag suffix ("str", "int"...), or empty for every other tag.
std::string_view core_tag(const std::string& tag) {
  // The suffix must be non-empty and one of the seven names. "tag:yaml.org,2002:timestamp" gives
  // empty and is then handled like any local tag.
  if (tag.size() <= kCorePrefix.size() || tag.compare(0, kCorePrefix.size(), kCorePrefix) != 0) return {};
  const std::string_view suffix = std::string_view(tag).substr(kCorePrefix.size());
  if (suffix == "null" || suffix == "bool" || suffix == "int" || suffix == "float" || suffix == "str" ||
      suffix == "seq" || suffix == "map") {
    return suffix;
  }
  return {};
}

// One node for the value itself plus every element, key and value below it: [1, {a: 2}] counts 1 +
// 1 + (1 + 1 + 1) = 5.
std::size_t node_count(const Value& v) {
  std::size_t n = 1;
  if (const Sequence* s = v.as_sequence()) {
    for (const Value& e : *s) n += node_count(e);
  } else if (const Mapping* m = v.as_mapping()) {
    for (const auto& [k, e] : m->entries()) n += node_count(k) + node_count(e);
  }
  return n;
}

// Counts collection levels: a scalar is 0 and [1, [2]] is 2.
std::size_t node_depth(const Value& v) {
  std::size_t d = 0;
  if (const Sequence* s = v.as_sequence()) {
    for (const Value& e : *s) d = std::max(d, node_depth(e));
    return d + 1;
  }
  if (const Mapping* m = v.as_mapping()) {
    for (const auto& [k, e] : m->entries()) d = std::max({d, node_depth(k), node_depth(e)});
    return d + 1;
  }
  return 0;
}

// Builds one Value from the parser's events. An opening collection is pushed as a Frame on stack_,
// and its closing hands it to add, so every finished node, scalar or collection, reaches its
// parent the same way. Each anchored node is copied into anchors_ once complete, so later aliases
// can clone it.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(std::string_view src) : src_(src) {}

  // If the events produced nothing, this yields a default Value.
  Value take_root() { return std::move(root_).value_or(Value()); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(Value(), mark, anchor); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // A missing slot, or one emptied by mark_anchor_open, means the anchor's collection is still
    // open, as in "&a [*a]", which would otherwise recurse.
    if (anchor >= anchors_.size() || !anchors_[anchor]) {
      throw BuildError{"alias refers to a node that is not complete (recursive alias)", mark};
    }
    const Value& target = *anchors_[anchor];
    // The count builds up over every alias in the document. A chain of anchors that each repeat
    // the previous one is therefore stopped once the expanded total passes kMaxAliasNodes.
    alias_nodes_ += node_count(target);
    if (alias_nodes_ > kMaxAliasNodes) {
      throw BuildError{"aliases expand to more than " + std::to_string(kMaxAliasNodes) + " nodes", mark};
    }
    // The copy lands below the frames already open, so its own depth adds to stack_.size().
    if (stack_.size() + node_depth(target) > kMaxDepth) {
      throw BuildError{"nesting deeper than " + std::to_string(kMaxDepth) + " levels", mark};
    }
    // add treats anchor 0 as none, so the expanded copy does not register an anchor of its own.
    add(Value(target), mark, 0);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    // Scalar text must be valid UTF-8 before it enters the model; the writer later walks strings
    // by code point.
    if (!qz_base::is_utf8(text)) throw BuildError{"scalar is not valid UTF-8", mark};
    add(scalar(mark, tag, text), mark, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    check_collection_tag(mark, tag, "seq");
    open(Value(Sequence{}), mark, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    check_collection_tag(mark, tag, "map");
    open(Value(Mapping{}), mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // One open collection. For a mapping, key holds a finished key until its value arrives, key_mark
  // locates that key for duplicate errors, and keys holds the flow text of each key already
  // accepted.
  struct Frame {
    Value value;
    YAML::Mark mark;
    YAML::anchor_t anchor = 0;
    std::optional<Value> key;
    YAML::Mark key_mark;
    std::unordered_set<std::string> keys;  // flow texts of the keys seen
  };

  static void check_collection_tag(const YAML::Mark& mark, const std::string& tag, std::string_view kind) {
    const std::string_view core = core_tag(tag);
    // Only a core tag of the wrong kind is refused, such as "!!str" on a sequence; local and
    // unknown tags on collections are ignored.
    if (!core.empty() && core != kind) {
      throw BuildError{"tag !!" + std::string(core) + " cannot describe a " +
                           (kind == "seq" ? std::string("sequence") : std::string("mapping")),
                       mark};
    }
  }

  // Whether the scalar whose node starts at `mark` is written plain: skip
  // its properties (tags, anchors) and look at the first content byte.
  bool written_plain(const YAML::Mark& mark) const {
    // A mark without a position is treated as plain.
    if (mark.pos < 0) return true;
    std::size_t i = static_cast<std::size_t>(mark.pos);
    while (i < src_.size()) {
      const char c = src_[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '#') {
        while (i < src_.size() && src_[i] != '\n') ++i;
      } else if (c == '!' && i + 1 < src_.size() && src_[i + 1] == '<') {
        while (i < src_.size() && src_[i] != '>') ++i;
        // Steps past the closing '>' of a verbatim tag such as "!<x>".
        ++i;
      } else if (c == '!' || c == '&') {
        while (i < src_.size() && src_[i] != ' ' && src_[i] != '\t' && src_[i] != '\r' && src_[i] != '\n' &&
               src_[i] != ',' && src_[i] != ']' && src_[i] != '}') {
          ++i;
        }
      } else {
        // A quote or a block indicator ('|' or '>') means the scalar was not plain; any other byte
        // starts plain content.
        return !(c == '"' || c == '\'' || c == '|' || c == '>');
      }
    }
    return true;
  }

  Value scalar(const YAML::Mark& mark, const std::string& tag, const std::string& text) const {
    // "?" resolves by the core schema; "!" always gives a string.
    if (tag == "?") return resolve_plain(text);
    if (tag == "!") return Value(text);
    const std::string_view core = core_tag(tag);
    // A tag outside the core set resolves by how the text was written: "!x 12" becomes the integer
    // 12, while "!x '12'" stays a string.
    if (core.empty()) return written_plain(mark) ? resolve_plain(text) : Value(text);
    if (core == "str") return Value(text);
    auto bad = [&]() -> BuildError {
      return BuildError{"invalid value " + qz_core::quoted(text) + " for tag !!" + std::string(core), mark};
    };
    if (core == "null") {
      if (!is_null_text(text)) throw bad();
      return Value();
    }
    if (core == "bool") {
      auto b = bool_text(text);
      if (!b) throw bad();
      return Value::boolean(*b);
    }
    // "!!int 0x1F" gives 31; text in no integer form, such as "1.5", is refused.
    if (core == "int") {
      auto i = int_value(text);
      if (!i) throw bad();
      return std::move(*i);
    }
    if (core == "float") {
      // float_value also accepts decimal integers, so "!!float 5" gives 5.0. Only hex and octal
      // forms reach int_value: "!!float 0x10" gives 16.0.
      if (auto f = float_value(text)) return Value::floating(*f);
      if (auto i = int_value(text)) {
        if (auto u = i->as_u64()) return Value::floating(static_cast<double>(*u));
        if (auto s = i->as_i64()) return Value::floating(static_cast<double>(*s));
        return std::move(*i);  // already a float (beyond 64 bits)
      }
      throw bad();
    }
    // Reached for "!!seq" or "!!map" on a scalar.
    throw BuildError{"tag !!" + std::string(core) + " cannot describe a scalar", mark};
  }

  void open(Value v, const YAML::Mark& mark, YAML::anchor_t anchor) {
    // Depth is the number of open frames; a new collection is refused once kMaxDepth frames are
    // open.
    if (stack_.size() >= kMaxDepth) {
      throw BuildError{"nesting deeper than " + std::to_string(kMaxDepth) + " levels", mark};
    }
    // The anchor's slot is emptied while its collection is open. An alias inside the collection is
    // then reported as recursive instead of cloning an earlier node with the same anchor.
    if (anchor != 0) mark_anchor_open(anchor);
    stack_.push_back(Frame{std::move(v), mark, anchor, std::nullopt, {}, {}});
  }

  // Pops the finished collection and passes it on like a scalar, to its parent or to root_.
  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(f.value), f.mark, f.anchor);
  }

  void mark_anchor_open(YAML::anchor_t anchor) {
    if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
    anchors_[anchor].reset();
  }

  // Every finished node passes through here. It is first stored under its anchor, then it becomes
  // the root, a sequence element, a pending mapping key, or the value that completes a key.
  void add(Value v, const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (anchor != 0) {
      if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
      // A copy, because v is moved on below; a later node with the same anchor replaces this
      // entry.
      anchors_[anchor] = v;
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (Sequence* s = top.value.as_sequence()) {
      s->push_back(std::move(v));
      return;
    }
    // Mapping nodes alternate: the first of each pair is held as the key, and the next one
    // completes the entry.
    if (!top.key) {
      top.key = std::move(v);
      top.key_mark = mark;
      return;
    }
    // Keys compare by flow text, so 0x10 and 16 (both "16") collide, while 1 and "1" (written "1"
    // and "\"1\"") do not.
    if (!top.keys.insert(flow_text(*top.key)).second) {
      const std::string* s = top.key->as_string();
      throw BuildError{"duplicate entry with key " + (s ? qz_core::quoted(*s) : flow_text(*top.key)), top.key_mark};
    }
    top.value.as_mapping()->push_back(std::move(*top.key), std::move(v));
    top.key.reset();
  }

  // Views the caller's text so written_plain can read raw bytes at a mark's position; that text
  // must outlive the builder.
  std::string_view src_;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::vector<std::optional<Value>> anchors_;
  // Nodes produced so far by alias expansion in this document.
  std::size_t alias_nodes_ = 0;
};

// Refuses any document after the first.
class SecondDocument final : public YAML::EventHandler {
 public:
  // The first event of any further document throws, carrying that document's position.
  void OnDocumentStart(const YAML::Mark& mark) override {
    throw BuildError{"more than one document in the stream; only one is supported", mark};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

// Parses exactly one YAML document into a Value. Every reader failure comes back as Error::yaml,
// with a position where one is known; allocation failure is the exception and propagates.
Result<Value> parse(std::string_view text) {
  // Marks count from after a byte-order mark; drop it so that they index
  // `text` directly.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    // The parser reads from a stream, so the text is copied; builder still views the original text
    // for mark positions.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder(text);
    // An empty stream, or one holding only comments, gives a default Value rather than an error.
    if (!parser.HandleNextDocument(builder)) return Value();
    SecondDocument second;
    // Asking for another document detects a trailing one. SecondDocument throws at its start, and
    // a true result without that throw is refused here too.
    if (parser.HandleNextDocument(second)) {
      return std::unexpected(Error::yaml("more than one document in the stream; only one is supported"));
    }
    return builder.take_root();
  } catch (const BuildError& e) {
    return std::unexpected(Error::yaml(e.message + at(e.mark)));
  } catch (const YAML::DeepRecursion& e) {
    return std::unexpected(Error::yaml("nesting deeper than " + std::to_string(kMaxDepth) + " levels" + at(e.mark)));
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error::yaml(e.msg + at(e.mark)));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return std::unexpected(Error::yaml(std::string("YAML reader failed: ") + e.what()));
  }
}

}  // namespace qz_core::yaml
