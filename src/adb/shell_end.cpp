#include "adb/shell_end.h"

#include <algorithm>
#include <random>

namespace qlix_lib::adb {

namespace {

// The marker's fixed start, quoted apart from the token in the command.
constexpr std::string_view kStart = "~end";
// "~end", the token, " ", at most three digits, "\r\n".
constexpr size_t kMaxTail = 3 + 2;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ShellEnd ShellEnd::fresh() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string token;
  token.reserve(32);
  for (int i = 0; i < 4; ++i) {
    std::uint32_t bits = device();
    for (int j = 0; j < 8; ++j, bits >>= 4) token.push_back(kHex[bits & 0xF]);
  }
  return ShellEnd(std::move(token));
}

std::string ShellEnd::marker() const { return std::string(kStart) + token_; }

std::string ShellEnd::wrap(std::string_view command) const {
  return "(" + std::string(command) + "\n); echo '" + std::string(kStart) + "''" + token_ + "' $?";
}

std::string ShellEnd::line(int status) const { return marker() + " " + std::to_string(status) + "\n"; }

std::optional<ShellEnd::Parsed> ShellEnd::parse(std::string_view output) const {
  if (output.empty() || output.back() != '\n') return std::nullopt;
  output.remove_suffix(1);
  if (!output.empty() && output.back() == '\r') output.remove_suffix(1);
  size_t digits = 0;
  while (digits < output.size() && is_digit(output[output.size() - 1 - digits])) ++digits;
  if (digits == 0 || digits > 3) return std::nullopt;
  const std::string_view number = output.substr(output.size() - digits);
  output.remove_suffix(digits);
  int status = 0;
  for (char c : number) status = status * 10 + (c - '0');
  if (status > 255) return std::nullopt;
  const std::string head = marker() + " ";
  if (!output.ends_with(head)) return std::nullopt;
  return Parsed{output.size() - head.size(), status};
}

size_t ShellEnd::held_length(std::string_view output) const {
  const std::string head = marker() + " ";
  const size_t longest = std::min(output.size(), head.size() + kMaxTail);
  for (size_t n = longest; n > 0; --n) {
    const std::string_view tail = output.substr(output.size() - n);
    // The marker's start, then digits, then the line's end.
    const size_t same = std::min(n, head.size());
    if (tail.substr(0, same) != std::string_view(head).substr(0, same)) continue;
    std::string_view rest = tail.substr(same);
    size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    if (digits > 3) continue;
    rest.remove_prefix(digits);
    if (rest.empty()) return n;
    if (digits == 0) continue;
    if (rest == "\r" || rest == "\n" || rest == "\r\n") return n;
  }
  return 0;
}

void ShellEndFilter::feed(std::string_view chunk) {
  if (chunk.empty()) return;
  held_.append(chunk);
  const size_t keep = end_.held_length(held_);
  if (keep < held_.size()) {
    if (sink_) sink_(std::string_view(held_).substr(0, held_.size() - keep));
    held_.erase(0, held_.size() - keep);
  }
}

std::optional<int> ShellEndFilter::finish() {
  auto parsed = end_.parse(held_);
  const size_t shown = parsed ? parsed->length : held_.size();
  if (shown > 0 && sink_) sink_(std::string_view(held_).substr(0, shown));
  held_.clear();
  if (!parsed) return std::nullopt;
  return parsed->status;
}

bool marks(const std::vector<std::string>& args) { return args.size() >= 2 && args[0] == "shell"; }

std::vector<std::string> marked_command(const std::vector<std::string>& args, const ShellEnd& end) {
  if (!marks(args)) return args;
  std::string line;
  for (size_t i = 1; i < args.size(); ++i) {
    if (i > 1) line += ' ';
    line += args[i];
  }
  return {"shell", end.wrap(line)};
}

void read_marked_end(const ShellEnd& end, int& status, std::string& stdout_data, std::string& stderr_data,
                     bool& cut) {
  if (auto parsed = end.parse(stdout_data)) {
    stdout_data.resize(parsed->length);
    if (status == 0) status = parsed->status;
    return;
  }
  cut = true;
  stderr_data += kCutNote;
  if (status == 0) status = 255;
}

}  // namespace qlix_lib::adb
