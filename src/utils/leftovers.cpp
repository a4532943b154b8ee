/*
 * Marks temporaries with the process that made them and sweeps away those whose maker has ended.
 * The file name is the only record: the template functions write the tag into it, and the sweep
 * cuts it out again and checks it against the process table. The two sides must therefore agree on
 * the name format. Making a staging folder runs the sweep first.
 */
#include "utils/leftovers.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qlix_lib::utils {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPullMark = "qlix-pull-";

struct ProcessInfo {
  char state = '?';
  unsigned long long start = 0;
};

// State and start time from /proc/PID/stat; nothing when it cannot be read.
std::optional<ProcessInfo> read_process(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const std::string line = text.str();
  // The command name, in parentheses, may itself hold blanks and parentheses.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The text after the parenthesis starts with the state, so counting begins at field 3.
  std::istringstream fields(line.substr(close + 1));
  ProcessInfo info;
  fields >> info.state;  // field 3
  std::string skip;
  // Drops the 18 fields from 4 to 21.
  for (int field = 4; field < 22; ++field) fields >> skip;
  fields >> info.start;  // field 22
  if (!fields) return std::nullopt;
  return info;
}

// Accepts only text that is a number to its last character: "12x" stops the parser early and gives
// nothing.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Cuts at the last dash because the tag holds one itself: "812-4400-a1B2c3" gives "812-4400".
std::optional<std::string_view> tag_before_suffix(std::string_view rest) {
  const size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  return rest.substr(0, dash);
}

// A start time that cannot be read is written as 0, which `creator_gone` takes as unknown.
const std::string& creator_tag() {
  // Made again in a process forked from this one.
  thread_local long pid = 0;
  thread_local std::string tag;
  if (const long now = static_cast<long>(::getpid()); now != pid) {
    const auto info = read_process(now);
    tag = std::to_string(now) + "-" + std::to_string(info ? info->start : 0);
    pid = now;
  }
  return tag;
}

bool creator_gone(std::string_view tag) {
  const size_t dash = tag.find('-');
  const auto pid = parse_number<long>(tag.substr(0, dash));
  // `kill` takes zero and negative numbers as process groups, so they must not reach it.
  if (!pid || *pid <= 0) return false;
  std::optional<unsigned long long> start;
  if (dash != std::string_view::npos) {
    start = parse_number<unsigned long long>(tag.substr(dash + 1));
    if (!start) return false;
  }
  // Signal 0 only tests for existence. Another error, such as a refusal for another user's
  // process, does not show that the process has ended.
  if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) return true;
  const auto info = read_process(*pid);
  if (!info) {
    std::error_code ec;
    // Without a process folder the pid is gone; without /proc we cannot tell.
    return fs::is_directory("/proc/self", ec) && !fs::exists("/proc/" + std::to_string(*pid), ec);
  }
  if (info->state == 'Z' || info->state == 'X') return true;
  // With tag "812-4400" and a process 812 that started at 9000, the pid was reused and the creator
  // is gone.
  return start && *start != 0 && info->start != *start;
}

void remove_leftovers(const fs::path& dir,
                      const std::function<std::optional<std::string_view>(std::string_view name)>& tag_of) {
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    const auto tag = tag_of(name);
    if (!tag || *tag == creator_tag() || !creator_gone(*tag)) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

std::string pull_folder_template() { return "." + std::string(kPullMark) + creator_tag() + "-XXXXXX"; }

std::string pull_file_template(std::string_view name) {
  return "." + std::string(name) + "." + std::string(kPullMark) + creator_tag() + "-XXXXXX";
}

void remove_pull_leftovers(const fs::path& dir) {
  remove_leftovers(dir, [](std::string_view name) -> std::optional<std::string_view> {
    if (!name.starts_with('.')) return std::nullopt;
    const size_t mark = name.rfind(kPullMark);
    // Position 1 is the folder form, right after the leading dot; elsewhere the mark must follow a
    // dot, as in ".a.txt.qlix-pull-". The last mark counts, since the target's own name may
    // contain one.
    if (mark == std::string_view::npos || (mark != 1 && name[mark - 1] != '.')) return std::nullopt;
    return tag_before_suffix(name.substr(mark + kPullMark.size()));
  });
}

Expected<std::unique_ptr<OwnedFolder>, IoError> make_pull_staging(const fs::path& dir) {
  remove_pull_leftovers(dir);
  std::string pattern = (dir / pull_folder_template()).string();
  // `mkdtemp` replaces the X's inside `pattern`, which afterwards holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    const IoError why = IoError::last();
    return tl::unexpected(
        IoError(why.code(), "cannot create a temporary folder in " + dir.string() + ": " + why.message()));
  }
  return std::make_unique<OwnedFolder>(pattern);
}

}  // namespace qlix_lib::utils
