// The local index: entries split at Markdown header lines, their kinds,
// terms and statistics.
#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "core/api_refs/api_refs.h"
#include "core/unicode_text.h"
#include "utils/log.h"

namespace qlix_lib::core::api_refs {

namespace ut = unicode_text;

namespace {

std::shared_ptr<spdlog::logger> log() { return log::logger("qlix_lib::core::api_refs"); }

constexpr std::size_t kContentBytes = 500;
constexpr std::size_t kPageSearchBytes = 1000;
constexpr std::size_t kPlaceholderBytes = 100;

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

ApiDocType group_kind(std::string_view title, std::string_view body) {
  const std::string lower = ut::to_lower(title);
  if (contains(lower, "class")) return ApiDocType::Class;
  for (std::size_t at = 0; at <= body.size();) {
    std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The line without its leading white space (trim's start is that point).
    const std::string_view trimmed = ut::trim(line);
    if (!trimmed.empty() && line.substr(static_cast<std::size_t>(trimmed.data() - line.data())).starts_with("class ")) {
      return ApiDocType::Class;
    }
    at = end + 1;
  }
  if (contains(title, "(") && contains(title, ")")) return ApiDocType::Method;
  if (contains(lower, "property")) return ApiDocType::Property;
  if (contains(body, "get;") || contains(body, "set;")) return ApiDocType::Property;
  if (contains(lower, "event")) return ApiDocType::Event;
  return ApiDocType::Section;
}

ApiDocType member_kind(std::string_view title, std::string_view body) {
  if (contains(title, "(")) return ApiDocType::Method;
  if (contains(ut::to_lower(title), "event")) return ApiDocType::Event;
  if (contains(body, "Action<")) return ApiDocType::Event;
  return ApiDocType::Property;
}

ApiDoc make_doc(std::string name, std::optional<std::string> parent, ApiDocType kind, std::string search_text,
                std::string_view body) {
  ApiDoc d;
  d.tokens = tokenize(search_text);
  d.name = std::move(name);
  d.content = std::string(ut::cut_bytes(body, kContentBytes));
  d.search_text = std::move(search_text);
  d.parent = std::move(parent);
  d.doc_type = kind;
  return d;
}

// Calls `fn(section)` for each trimmed, non-empty section of `text` that
// starts at a header line of `marker`.
template <typename F>
void for_each_section(std::string_view text, std::string_view marker, F fn) {
  const std::vector<std::size_t> at = find_header_positions(text, marker);
  for (std::size_t i = 0; i < at.size(); ++i) {
    const std::size_t end = i + 1 < at.size() ? at[i + 1] : text.size();
    const std::string_view section = ut::trim(text.substr(at[i], end - at[i]));
    if (!section.empty()) fn(section);
  }
}

}  // namespace

std::vector<std::size_t> find_header_positions(std::string_view text, std::string_view marker) {
  std::vector<std::size_t> out;
  if (text.starts_with(marker)) out.push_back(0);
  const std::string needle = "\n" + std::string(marker);
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    out.push_back(at + 1);
  }
  return out;
}

std::pair<std::string_view, std::string_view> extract_header(std::string_view section, std::string_view prefix) {
  std::string_view rest = section;
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  const std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return {ut::trim(rest), std::string_view()};
  return {ut::trim(rest.substr(0, nl)), ut::trim(rest.substr(nl))};
}

namespace {

// The same rules on ASCII text, without decoding.
std::vector<std::string> split_ascii(std::string_view word) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::vector<std::string> parts;
  if (word.empty()) return parts;
  std::string current;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (upper(c)) {
      if (!current.empty() && ((i > 0 && lower(word[i - 1])) || (i + 1 < word.size() && lower(word[i + 1])))) {
        parts.push_back(std::move(current));
        current.clear();
      }
      current += static_cast<char>(c - 'A' + 'a');
    } else {
      current += c;
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> split_camel_case(std::string_view word) {
  if (is_ascii(word)) return split_ascii(word);
  std::vector<ut::Decoded> chars;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < word.size();) {
    const ut::Decoded d = ut::decode_at(word, i);
    chars.push_back(d);
    offsets.push_back(i);
    i += d.len;
  }
  std::vector<std::string> parts;
  if (chars.empty()) return parts;
  std::string current;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i].cp;
    const std::string_view bytes = word.substr(offsets[i], chars[i].len);
    if (ut::is_upper(c)) {
      const bool after_lower = i > 0 && ut::is_lower(chars[i - 1].cp);
      const bool before_lower = i + 1 < chars.size() && ut::is_lower(chars[i + 1].cp);
      if (!current.empty() && (after_lower || before_lower)) {
        parts.push_back(std::move(current));
        current.clear();
      }
      if (c < 0x80) {
        current += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else {
        current += bytes;
      }
    } else {
      current += bytes;
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::size_t word_start = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return;
    for (std::string& part : split_camel_case(text.substr(word_start, end - word_start)))
      out.push_back(std::move(part));
    word_start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '_' || std::isalnum(byte) != 0) {
        if (word_start == std::string_view::npos) word_start = i;
      } else {
        flush(i);
      }
      ++i;
      continue;
    }
    const ut::Decoded d = ut::decode_at(text, i);
    const bool word = ut::is_alnum(d.cp);
    if (word) {
      if (word_start == std::string_view::npos) word_start = i;
    } else {
      flush(i);
    }
    i += d.len;
  }
  flush(text.size());
  return out;
}

std::optional<ApiRefIndex> build_index(ApiRefEngine engine, std::string_view text) {
  auto lg = log();
  if (ut::trim(text).size() < kPlaceholderBytes) {
    lg->info("API refs for {} is empty/placeholder, skipping", engine_name(engine));
    return std::nullopt;
  }
  ApiRefIndex index;
  for_each_section(text, "# ", [&](std::string_view page) {
    const auto [title, body] = extract_header(page, "# ");
    const std::string page_title(title);
    index.docs.push_back(make_doc(page_title, std::nullopt, ApiDocType::Class,
                                  page_title + "\n" + std::string(ut::cut_bytes(body, kPageSearchBytes)), body));
    for_each_section(body, "## ", [&](std::string_view group) {
      const auto [gtitle, gbody] = extract_header(group, "## ");
      const std::string gname = page_title + "." + std::string(gtitle);
      index.docs.push_back(
          make_doc(gname, page_title, group_kind(gtitle, gbody), gname + "\n" + std::string(gbody), gbody));
      for_each_section(gbody, "### ", [&](std::string_view member) {
        const auto [mtitle, mbody] = extract_header(member, "### ");
        const std::string mname = gname + "." + std::string(mtitle);
        index.docs.push_back(
            make_doc(mname, gname, member_kind(mtitle, mbody), mname + "\n" + std::string(mbody), mbody));
      });
    });
  });
  if (index.docs.empty()) {
    lg->info("No API entries parsed for {}, skipping", engine_name(engine));
    return std::nullopt;
  }
  std::uint64_t total = 0;
  std::unordered_set<std::string_view> seen;
  for (const ApiDoc& d : index.docs) {
    total += d.tokens.size();
    seen.clear();
    for (const std::string& t : d.tokens) {
      if (seen.insert(t).second) ++index.doc_frequency[t];
    }
  }
  index.avg_doc_length = static_cast<double>(total) / static_cast<double>(index.docs.size());
  lg->info("Indexed {} API entries for {} ({} unique terms)", index.docs.size(), engine_name(engine),
           index.doc_frequency.size());
  return index;
}

}  // namespace qlix_lib::core::api_refs
