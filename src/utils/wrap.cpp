#include "utils/wrap.h"

#include <cstdint>
#include <limits>

namespace qlix_lib::utils {

namespace {

constexpr uint64_t kLineCost = 1000;
constexpr uint64_t kOverflowCostPerColumn = 2500;
constexpr uint64_t kShortLastLineCost = 25;
constexpr uint64_t kHyphenCost = 25;

// Bytes of the UTF-8 scalar starting at `pos`; a byte that does not start a
// complete sequence counts on its own.
size_t scalar_bytes(std::string_view s, size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  size_t len = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  }
  if (pos + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[pos + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

size_t columns(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size(); pos += scalar_bytes(s, pos)) ++n;
  return n;
}

// A piece of a paragraph that a line may end after.
struct Fragment {
  std::string_view text;  // without the spaces that follow it
  size_t width = 0;       // columns of `text`
  size_t space = 0;       // spaces after it; 0 inside a word
};

// Appends `piece` (spaces after it: `space`), cut into pieces of `width`
// columns when it is wider than that.
void add_piece(std::vector<Fragment>& out, std::string_view piece, size_t space, size_t width) {
  size_t cols = columns(piece);
  while (cols > width) {
    size_t bytes = 0;
    for (size_t k = 0; k < width; ++k) bytes += scalar_bytes(piece, bytes);
    out.push_back({piece.substr(0, bytes), width, 0});
    piece.remove_prefix(bytes);
    cols -= width;
  }
  out.push_back({piece, cols, space});
}

// Splits a word after each hyphen that has a character other than a hyphen
// or space on both sides.
void add_word(std::vector<Fragment>& out, std::string_view word, size_t space, size_t width) {
  size_t start = 0;
  for (size_t k = 1; k + 1 < word.size(); ++k) {
    if (word[k] == '-' && word[k - 1] != '-' && word[k - 1] != ' ' && word[k + 1] != '-') {
      add_piece(out, word.substr(start, k + 1 - start), 0, width);
      start = k + 1;
    }
  }
  add_piece(out, word.substr(start), space, width);
}

std::vector<Fragment> fragments_of(std::string_view para, size_t width) {
  std::vector<Fragment> out;
  size_t pos = 0;
  // Leading spaces stay with the first word.
  size_t word_start = 0;
  while (pos < para.size() && para[pos] == ' ') ++pos;
  while (pos < para.size()) {
    size_t end = para.find(' ', pos);
    if (end == std::string_view::npos) end = para.size();
    size_t next = end;
    while (next < para.size() && para[next] == ' ') ++next;
    add_word(out, para.substr(word_start, end - word_start), next - end, width);
    pos = next;
    word_start = next;
  }
  return out;
}

void wrap_paragraph(std::string_view para, size_t width, std::vector<std::string>& lines) {
  std::vector<Fragment> frags = fragments_of(para, width);
  const size_t n = frags.size();
  if (n == 0) {
    lines.emplace_back();
    return;
  }

  // best[i]: least cost of laying out fragments i.. ; next[i]: where the
  // first of those lines ends.
  constexpr uint64_t kInfinite = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> best(n + 1, kInfinite);
  std::vector<size_t> next(n + 1, n);
  best[n] = 0;
  for (size_t i = n; i-- > 0;) {
    size_t line_width = 0;
    bool has_space = false;
    for (size_t j = i + 1; j <= n; ++j) {
      const Fragment& last = frags[j - 1];
      if (j > i + 1) {
        line_width += frags[j - 2].space;
        has_space = has_space || frags[j - 2].space > 0;
      }
      line_width += last.width;
      const bool is_last_line = j == n;
      const uint64_t overflow = line_width > width ? line_width - width : 0;
      if (overflow > 0 && overflow * kOverflowCostPerColumn >= best[i]) break;  // only grows from here

      uint64_t cost = kLineCost + overflow * kOverflowCostPerColumn;
      if (!is_last_line && overflow == 0) {
        const uint64_t free_cols = width - line_width;
        cost += free_cols * free_cols;
      }
      if (is_last_line && !has_space && line_width * 4 < width) cost += kShortLastLineCost;
      if (!last.text.empty() && last.text.back() == '-') cost += kHyphenCost;

      const uint64_t total = cost + best[j];
      if (total <= best[i]) {
        best[i] = total;
        next[i] = j;
      }
    }
  }

  for (size_t i = 0; i < n; i = next[i]) {
    const Fragment& first = frags[i];
    const Fragment& last = frags[next[i] - 1];
    const char* begin = first.text.data();
    const char* end = last.text.data() + last.text.size();
    lines.emplace_back(begin, static_cast<size_t>(end - begin));
  }
}

}  // namespace

std::vector<std::string> wrap_optimal_fit(std::string_view text, size_t width) {
  if (width == 0) width = 1;
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      wrap_paragraph(text.substr(start), width, lines);
      break;
    }
    wrap_paragraph(text.substr(start, end - start), width, lines);
    start = end + 1;
  }
  return lines;
}

}  // namespace qlix_lib::utils
