#include "adb/shell_end.h"

#include <algorithm>

#include "utils/text.h"

namespace qlix_lib::adb {

namespace {

// The marker's fixed start, quoted apart from the token in the command.
constexpr std::string_view kStart = "~end";
// "~end", the token, " ", at most three digits, "\r\n".
constexpr size_t kMaxTail = 3 + 2;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ShellEnd ShellEnd::fresh() { return ShellEnd(utils::random_hex(32)); }

std::string ShellEnd::marker() const { return std::string(kStart) + token_; }

std::string ShellEnd::wrap(std::string_view command) const {
  // "( )" is no shell line: a blank command runs as the one that does nothing.
  const std::string body = utils::trim(command).empty() ? std::string(":") : std::string(command);
  return "(" + body + "\n); echo '" + std::string(kStart) + "''" + token_ + "' $?";
}

std::string ShellEnd::line(int status) const { return marker() + " " + std::to_string(status) + "\n"; }

std::optional<ShellEnd::Parsed> ShellEnd::parse(std::string_view output) const {
  const std::string head = marker() + " ";
  for (size_t at = output.find(head); at != std::string_view::npos; at = output.find(head, at + 1)) {
    // One to three digits, a status of 0..255, then the line's end.
    std::string_view rest = output.substr(at + head.size());
    size_t digits = 0;
    while (digits < rest.size() && digits <= 3 && is_digit(rest[digits])) ++digits;
    if (digits == 0 || digits > 3) continue;
    int status = 0;
    for (char c : rest.substr(0, digits)) status = status * 10 + (c - '0');
    if (status > 255) continue;
    rest.remove_prefix(digits);
    size_t line_end = 0;
    if (rest.starts_with("\n")) {
      line_end = 1;
    } else if (rest.starts_with("\r\n")) {
      line_end = 2;
    } else {
      continue;
    }
    return Parsed{at, at + head.size() + digits + line_end, status};
  }
  return std::nullopt;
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
  if (status_) {
    // Output of a job the command left running.
    if (sink_) sink_(chunk);
    return;
  }
  held_.append(chunk);
  if (auto parsed = end_.parse(held_)) {
    status_ = parsed->status;
    const std::string_view held(held_);
    if (sink_ && parsed->length > 0) sink_(held.substr(0, parsed->length));
    if (sink_ && parsed->after < held.size()) sink_(held.substr(parsed->after));
    held_.clear();
    return;
  }
  const size_t keep = end_.held_length(held_);
  if (keep < held_.size()) {
    if (sink_) sink_(std::string_view(held_).substr(0, held_.size() - keep));
    held_.erase(0, held_.size() - keep);
  }
}

std::optional<int> ShellEndFilter::finish() {
  if (!held_.empty() && sink_) sink_(held_);
  held_.clear();
  return status_;
}

bool marks(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "shell") return false;
  // A blank line is no command: it goes as it is, as an empty one does.
  for (size_t i = 1; i < args.size(); ++i) {
    if (!utils::trim(args[i]).empty()) return true;
  }
  return false;
}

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
    stdout_data.erase(parsed->length, parsed->after - parsed->length);
    if (status == 0) status = parsed->status;
    return;
  }
  // adb's own failure (a headset it cannot reach, say) is its status and
  // words: the command never ran, so there was no end to mark.
  if (status != 0) return;
  cut = true;
  stderr_data += kCutNote;
  status = 255;
}

}  // namespace qlix_lib::adb
