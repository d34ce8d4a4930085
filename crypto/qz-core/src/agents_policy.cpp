/*
 * Parses a markdown policy text into a PolicyDocument with one PolicyTemplate per "## " section.
 * Optional key: value metadata comes first, either between two "---" lines or before the first
 * heading, and supplies version and schema. Each section must contain all five "### " subsections.
 * The subsection texts of the kept sections, plus version and schema, are written into a fixed
 * JSON byte form and hashed with SHA-256. That hash, the version and the policy path are then
 * copied into every template, which can later stamp its texts into event fields.
 * load_policy_file_with_storage reads the file through Storage, checks UTF-8 and parses it.
 */
#include "qz_core/agents_policy.hpp"

#include <array>
#include <cstdio>
#include <vector>

#include "qz_base/codec.hpp"
#include "qz_base/ossl.hpp"
#include "qz_base/text_trim.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/pathutil.hpp"

namespace qz_core {

namespace {

using qz_base::trim_white_space;

// The required subsections, in the order their absence is reported.
constexpr std::array<std::string_view, 5> kRequired = {"instruction", "use_for", "do_not_use_for", "consequences",
                                                       "on_violation_or_error"};
// The same names in ascending byte order, as the hashed form writes them.
constexpr std::array<std::string_view, 5> kSortedRequired = {"consequences", "do_not_use_for", "instruction",
                                                             "on_violation_or_error", "use_for"};

// Splits on '\n' only, so a '\r' stays at the end of its line. A trailing newline yields a final
// empty piece: "a\nb\n" gives {"a", "b", ""}. Empty text yields one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// Joins with '\n' and trims the whole result, so leading and trailing blank lines drop while blank
// lines inside the text stay.
std::string join_trimmed(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) joined.push_back('\n');
    joined.append(lines[i]);
  }
  return std::string(trim_white_space(joined));
}

void read_key_value(std::string_view line, std::map<std::string, std::string>& meta) {
  // Splits at the first colon, so "uri: a:b" stores "a:b". A line without a colon is ignored, and
  // a repeated key keeps its last value.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  meta[std::string(trim_white_space(line.substr(0, colon)))] = std::string(trim_white_space(line.substr(colon + 1)));
}

// The metadata and the index of the body's first line.
std::size_t read_metadata(const std::vector<std::string_view>& lines, std::map<std::string, std::string>& meta) {
  // A marker block needs at least two lines. "---" directly followed by "---" gives no metadata,
  // with the body starting at index 2.
  if (lines.size() >= 2 && trim_white_space(lines[0]) == "---") {
    if (trim_white_space(lines[1]) == "---") return 2;
    for (std::size_t close = 2; close < lines.size(); ++close) {
      if (trim_white_space(lines[close]) != "---") continue;
      // Only the lines strictly between the two markers are read as metadata.
      for (std::size_t i = 1; i < close; ++i) read_key_value(lines[i], meta);
      return close + 1;
    }
    // No closing marker: read as if there were no marker block.
  }
  // With no usable marker block, every non-blank line before the first "# " or "## " heading is
  // read as metadata. The opening "---" of an unclosed block has no colon, so it contributes
  // nothing.
  std::size_t heading = 0;
  while (heading < lines.size() && !lines[heading].starts_with("# ") && !lines[heading].starts_with("## ")) {
    ++heading;
  }
  for (std::size_t i = 0; i < heading; ++i) {
    if (!trim_white_space(lines[i]).empty()) read_key_value(lines[i], meta);
  }
  // With no heading at all, the body starts at 0. read_sections then finds no "## " line and
  // yields no sections.
  return heading == lines.size() ? 0 : heading;
}

struct Section {
  std::string name;
  std::string content;
};

// Lines before the first "## " are skipped. A "# " line is plain content, and "### " never matches
// "## " because its third character is '#'. A "## " with an empty name closes the previous section
// and discards its own content.
std::vector<Section> read_sections(const std::vector<std::string_view>& lines, std::size_t first) {
  std::vector<Section> sections;
  std::optional<std::string> name;
  std::vector<std::string_view> content;
  auto close = [&] {
    if (name && !name->empty()) sections.push_back(Section{std::move(*name), join_trimmed(content)});
    name.reset();
    content.clear();
  };
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with("## ")) {
      close();
      name = std::string(trim_white_space(line.substr(3)));
    } else if (name) {
      content.push_back(line);
    }
  }
  close();
  return sections;
}

// The required subsections of one section's content; a repeated name keeps
// its last text, other names are dropped.
agents_policy::SectionTexts read_subsections(std::string_view content) {
  agents_policy::SectionTexts texts;
  std::optional<std::string> name;
  std::vector<std::string_view> body;
  auto close = [&] {
    if (name) {
      for (const std::string_view r : kRequired) {
        if (*name == r) texts[*name] = join_trimmed(body);
      }
    }
    name.reset();
    body.clear();
  };
  for (const std::string_view line : split_lines(content)) {
    if (line.size() >= 4 && line.starts_with("### ")) {
      close();
      name = std::string(trim_white_space(line.substr(4)));
    } else if (name) {
      body.push_back(line);
    }
  }
  close();
  return texts;
}

}  // namespace

// Produces uri#event@version#hash; for example "p", "x", "1", "sha256:ab" give "p#x@1#sha256:ab".
std::string PolicyTemplate::policy_reference() const {
  std::string out = policy_uri;
  out.push_back('#');
  out.append(event_type);
  out.push_back('@');
  out.append(version);
  out.push_back('#');
  out.append(content_hash);
  return out;
}

// Keys the caller already set are never overwritten, so any provided field wins over the template
// text.
void PolicyTemplate::stamp_into(Json& fields) const {
  const std::pair<const char*, const std::string*> texts[] = {
      {"instruction", &instruction},   {"use_for", &use_for},
      {"do_not_use_for", &do_not_use_for}, {"consequences", &consequences},
      {"on_violation_or_error", &on_violation_or_error},
  };
  for (const auto& [key, text] : texts) {
    if (!fields.contains(key)) fields[key] = *text;
  }
  if (!fields.contains("policy")) fields["policy"] = policy_reference();
}

Json PolicyDocument::published_event_fields() const {
  Json covered = Json::array();
  for (const auto& [type, tmpl] : templates) covered.push_back(type);  // the map is in byte order
  Json fields = Json::object();
  fields["policy_uri"] = policy_uri;
  fields["version"] = version;
  fields["content_hash"] = content_hash;
  fields["event_types_covered"] = std::move(covered);
  fields["policy_text"] = policy_text;
  return fields;
}

namespace agents_policy {

void push_json_escaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out.append(buf);
        } else {
          out.push_back(ch);
        }
    }
  }
}

// Writes compact JSON with every object's keys in byte order: "events", then "schema", then
// "version". Sections follow the map's order, and each lists all five texts, with an absent text
// written as "". For example, section "x" with all texts "a" yields
// {"events":{"x":{"consequences":"a",...,"use_for":"a"}},"schema":"s","version":"v"}.
std::string canonical_bytes_for_hash(std::string_view version, std::string_view schema,
                                     const std::map<std::string, SectionTexts>& sections) {
  auto quoted_json = [](std::string& out, std::string_view s) {
    out.push_back('"');
    push_json_escaped(out, s);
    out.push_back('"');
  };
  std::string out = "{\"events\":{";
  bool first_section = true;
  for (const auto& [name, texts] : sections) {
    if (!first_section) out.push_back(',');
    first_section = false;
    quoted_json(out, name);
    out.append(":{");
    bool first_text = true;
    for (const std::string_view key : kSortedRequired) {
      if (!first_text) out.push_back(',');
      first_text = false;
      quoted_json(out, key);
      out.push_back(':');
      const auto it = texts.find(std::string(key));
      quoted_json(out, it == texts.end() ? std::string_view() : std::string_view(it->second));
    }
    out.push_back('}');
  }
  out.append("},\"schema\":");
  quoted_json(out, schema);
  out.append(",\"version\":");
  quoted_json(out, version);
  out.push_back('}');
  return out;
}

Result<PolicyDocument> parse_policy_text(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::map<std::string, std::string> meta;
  const std::size_t body = read_metadata(lines, meta);

  PolicyDocument doc;
  const auto version = meta.find("version");
  // Absent version or schema metadata falls back to the defaults, and those defaults are what get
  // hashed.
  doc.version = version == meta.end() ? std::string(kDefaultVersion) : version->second;
  const auto schema = meta.find("schema");
  doc.schema = schema == meta.end() ? std::string(kDefaultSchema) : schema->second;
  doc.policy_uri = std::string(kPolicyPath);
  // The full text is kept for publishing, but the hash below covers only subsection texts, version
  // and schema. Editing prose outside the subsections therefore leaves content_hash unchanged.
  doc.policy_text = std::string(text);

  std::map<std::string, SectionTexts> kept;
  for (Section& section : read_sections(lines, body)) {
    SectionTexts texts = read_subsections(section.content);
    std::string missing;
    // Lists the missing names in kRequired order, such as [use_for, consequences] in quoted form.
    // The first incomplete section fails the whole parse.
    for (const std::string_view r : kRequired) {
      if (texts.contains(std::string(r))) continue;
      missing.append(missing.empty() ? "[" : ", ");
      missing.append(quoted(r));
    }
    if (!missing.empty()) {
      missing.push_back(']');
      return std::unexpected(Error::malformed(
          "agents policy", std::string(kPolicyPath) + ": agents policy section ## " + section.name +
                               " is missing required subsection(s): " + missing));
    }
    kept[std::move(section.name)] = std::move(texts);  // a later section of the same name wins
  }

  // Hashed only after duplicate section names have been resolved, so the hash matches the
  // templates built below.
  const std::string canonical = canonical_bytes_for_hash(doc.version, doc.schema, kept);
  doc.content_hash = "sha256:" + qz_base::hex_encode(qz_base::sha256(std::string_view(canonical)));

  for (auto& [name, texts] : kept) {
    PolicyTemplate t;
    t.event_type = name;
    // operator[] cannot insert an empty text here, because the check above guarantees all five
    // keys are present.
    t.instruction = std::move(texts["instruction"]);
    t.use_for = std::move(texts["use_for"]);
    t.do_not_use_for = std::move(texts["do_not_use_for"]);
    t.consequences = std::move(texts["consequences"]);
    t.on_violation_or_error = std::move(texts["on_violation_or_error"]);
    t.content_hash = doc.content_hash;
    t.version = doc.version;
    t.policy_uri = doc.policy_uri;
    doc.templates.emplace(name, std::move(t));
  }
  return doc;
}

Result<std::optional<PolicyDocument>> load_policy_file_with_storage(const std::string& yaml_dir, Storage& storage) {
  const std::string path = pathutil::resolve(yaml_dir, kPolicyPath);
  // An absent file is not an error: it yields an empty optional, while read failures and bad UTF-8
  // are reported.
  if (!storage.exists(path)) return std::optional<PolicyDocument>();
  auto bytes = storage.read_bytes(path);
  if (!bytes) return std::unexpected(Error(std::move(bytes.error())));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto bad = qz_base::check_utf8(text)) {
    return std::unexpected(Error::malformed("agents policy", "agents.md is not valid UTF-8: " + bad->message()));
  }
  auto doc = parse_policy_text(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::optional<PolicyDocument>(std::move(*doc));
}

}  // namespace agents_policy
}  // namespace qz_core
