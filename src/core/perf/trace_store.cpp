/*
 * Keeps captured traces as files in one folder, where the id is the file name without its
 * extension. Reading goes through a folder scan that is ordered by write time, or through a direct
 * lookup that tries both extensions. New ids come from the capture second in hex, and hidden
 * marker files hold an id from its reservation until its release. The folder itself is the shared
 * state: exclusive creation and hard links settle who gets a name. A capture reserves an id,
 * stores its file and only then releases the id.
 */
#include "core/perf/trace_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "config/paths.h"
#include "utils/atomic_file.h"
#include "utils/platform.h"
#include "utils/text.h"

namespace qlix_lib::core::perf {

namespace fs = std::filesystem;

// An empty result makes the listings come back empty, while `find_trace_file` turns it into an
// error.
std::optional<fs::path> traces_directory() { return config::perfetto_traces_dir(); }

namespace {

// The id is the file name up to its last dot, so "a.b.pftrace" gives "a.b". Two files that differ
// only in extension give two entries with the same id.
struct StoredTrace {
  std::string id;
  fs::file_time_type mtime;
};

// Every entry named "<id>.pftrace" or "<id>.ptrace" (any kind of entry), in
// folder order; unreadable entries are skipped, an unreadable folder gives none.
std::vector<StoredTrace> scan_traces(const fs::path& dir) {
  std::vector<StoredTrace> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // A dot at position 0 leaves no id before it, so a file named just ".pftrace" is skipped.
    // Marker files such as ".X.reserved" drop out at the extension test below.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext != "pftrace" && ext != "ptrace") continue;
    std::error_code tec;
    fs::file_time_type mtime = it->last_write_time(tec);
    // An entry whose time can't be read stays listed but sorts behind the others.
    if (tec) mtime = fs::file_time_type::min();
    entries.push_back({utils::lossy_utf8(name.substr(0, dot)), mtime});
  }
  return entries;
}

// Newest first: the later write time, then (equal times) the greater id,
// the order in which `newest_trace` picks.
bool newer(const StoredTrace& a, const StoredTrace& b) { return a.mtime != b.mtime ? a.mtime > b.mtime : a.id > b.id; }

}  // namespace

std::vector<std::string> list_traces_in(const fs::path& dir, std::size_t limit) {
  std::vector<StoredTrace> all = scan_traces(dir);
  // Entries equal in both time and id keep their folder order.
  std::stable_sort(all.begin(), all.end(), newer);
  std::vector<std::string> ids;
  for (StoredTrace& t : all) {
    // Tested before the push, so a limit of 0 gives an empty list.
    if (ids.size() == limit) break;
    ids.push_back(std::move(t.id));
  }
  return ids;
}

std::vector<std::string> list_traces(std::size_t limit) {
  auto dir = traces_directory();
  if (!dir) return {};
  return list_traces_in(*dir, limit);
}

std::optional<std::string> newest_trace() {
  auto dir = traces_directory();
  if (!dir) return std::nullopt;
  std::vector<StoredTrace> all = scan_traces(*dir);
  // With `newer` as the ordering, the smallest element is the newest trace. This finds the first
  // entry of `list_traces` without sorting.
  auto newest = std::min_element(all.begin(), all.end(), newer);
  if (newest == all.end()) return std::nullopt;
  return std::move(newest->id);
}

PerfResult<fs::path> find_trace_file(std::string_view session_id) {
  auto dir = traces_directory();
  if (!dir) return unexpected(PerfError::trace_not_found("Traces directory not found"));
  const std::string id(session_id);
  // An id holding a separator would name a file elsewhere: never found.
  if (id.find('/') == std::string::npos && id.find('\0') == std::string::npos) {
    // ".pftrace" is tried first and wins when both files exist.
    for (const char* ext : {".pftrace", ".ptrace"}) {
      fs::path candidate = *dir / (id + ext);
      std::error_code ec;
      // `symlink_status` doesn't follow links, so a link whose target is gone still counts as
      // found.
      if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec) return candidate;
    }
  }
  return unexpected(PerfError::trace_not_found("No trace found for session: " + id + " (tried " + id + ".pftrace and " +
                                               id + ".ptrace in " + dir->string() + ")"));
}

// A given id is checked only as a name, not for existence; a missing trace shows up later in
// `find_trace_file`. Without an id the newest trace is taken, and an empty folder is an error.
PerfResult<std::string> resolve_session_id(const std::optional<std::string>& session_id) {
  if (session_id) {
    if (auto why = invalid_trace_name(*session_id)) return unexpected(PerfError::invalid_session_id(*why));
    return *session_id;
  }
  if (std::optional<std::string> newest = newest_trace()) return std::move(*newest);
  return unexpected(PerfError::invalid_session_id(
      "No traces available. Capture a trace first with capture_perfetto_trace, or provide a session_id "
      "explicitly."));
}

// Reads the part before the first underscore as signed hex seconds since 1970, so
// "6812ABCD_capture_2" gives the same time as "6812ABCD_capture". An empty part or a non-hex
// character gives no result.
std::optional<std::chrono::sys_seconds> hex_to_datetime(std::string_view session_id) {
  std::string_view text = session_id.substr(0, session_id.find('_'));
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate the magnitude as unsigned; i64 allows one more on the negative side.
  unsigned long long mag = 0;
  const unsigned long long limit = negative ? 0x8000000000000000ULL : 0x7FFFFFFFFFFFFFFFULL;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // Tests before multiplying that mag * 16 + d stays within the limit. For "10000000000000000"
    // mag is 2^60 at the last digit, above the limit's sixteenth, so the id is refused.
    if (mag > (limit - static_cast<unsigned>(d)) / 16) return std::nullopt;
    mag = mag * 16 + static_cast<unsigned>(d);
  }
  // Negating while still unsigned also covers a magnitude of 2^63, which has no positive signed
  // counterpart.
  const long long secs = negative ? static_cast<long long>(0 - mag) : static_cast<long long>(mag);
  // Calendar years -262143..262142: what a date-time type commonly represents.
  constexpr long long kMin = -8334632851200LL;  // -262143-01-01T00:00:00Z
  constexpr long long kMax = 8210298412799LL;   // +262142-12-31T23:59:59Z
  // Fitting 64 bits is not enough: "7FFFFFFFFFFFFFFF" passes the loop and is refused here.
  if (secs < kMin || secs > kMax) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(secs));
}

std::string format_rfc3339(std::chrono::sys_seconds when) {
  using namespace std::chrono;
  // `floor` rounds towards the past, which keeps the time of day non-negative before 1970: -1
  // becomes day -1 plus 86399 seconds, printed as 23:59:59.
  const sys_days day = floor<days>(when);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> tod(when - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld+00:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(tod.hours().count()), static_cast<long long>(tod.minutes().count()),
                static_cast<long long>(tod.seconds().count()));
  return buf;
}

// Whole seconds in uppercase hex without padding: 1734517744 becomes "6762A3F0_capture".
// `hex_to_datetime` reads this form back.
std::string generated_session_id(std::chrono::system_clock::time_point now) {
  const long long secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(secs));
  return std::string(buf) + "_capture";
}

namespace {

// The leading dot and the ".reserved" ending keep a marker out of `scan_traces`.
fs::path reservation_marker(const fs::path& dir, std::string_view session_id) {
  return dir / ("." + std::string(session_id) + ".reserved");
}

bool trace_stored(const fs::path& dir, const std::string& session_id) {
  for (const char* ext : {".pftrace", ".ptrace"}) {
    std::error_code ec;
    // A status that can't be read counts as stored, so a doubtful name is passed over rather than
    // reused.
    if (fs::symlink_status(dir / (session_id + ext), ec).type() != fs::file_type::not_found) return true;
  }
  return false;
}

}  // namespace

// Returns the lowest free id for the second: the plain one, then "_2", "_3" and so on. The marker
// remains on disk at return, and the id stays taken until `release_session_id` is called.
PerfResult<std::string> reserve_generated_session_id(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(PerfError::io_error(IoError(ec)));
  const std::string base = generated_session_id(now);
  for (unsigned n = 1; n <= 10000; ++n) {
    const std::string id = n == 1 ? base : base + "_" + std::to_string(n);
    const fs::path marker = reservation_marker(dir, id);
    // `O_EXCL` makes the check and the creation one step, so of two captures trying the same id
    // only one succeeds.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another capture holds it
      return unexpected(PerfError::io_error(IoError::last()));
    }
    ::close(fd);
    // A capture that stored its trace gave its marker back only after the
    // file took its name, so a stored trace is seen here.
    if (trace_stored(dir, id)) {
      ::unlink(marker.c_str());
      continue;
    }
    return id;
  }
  return unexpected(PerfError::capture_failed("No free session id left for the capture time " + base));
}

// Removes the marker without checking who made it, so call it only for an id you hold. A stored
// trace keeps the id taken afterwards; without one the id is free again.
void release_session_id(const fs::path& dir, std::string_view session_id) {
  ::unlink(reservation_marker(dir, session_id).c_str());
}

namespace {

fs::path started_record(const fs::path& dir, std::string_view name) {
  return dir / ("." + std::string(name) + ".started");
}

}  // namespace

// Writes the pid as one line of text, the form `started_capture_recorded` compares against. A
// later record under the same name takes the place of the earlier one.
Expected<void, IoError> record_started_capture(const fs::path& dir, std::string_view name, std::uint32_t pid) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(IoError(ec));
  return utils::write_file_atomically(started_record(dir, name), std::to_string(pid) + "\n");
}

// True only if the first line equals this pid exactly; a missing, empty or unreadable record
// counts as not recorded.
bool started_capture_recorded(const fs::path& dir, std::string_view name, std::uint32_t pid) {
  std::ifstream in(started_record(dir, name));
  std::string text;
  if (!in || !std::getline(in, text)) return false;
  return text == std::to_string(pid);
}

void forget_started_capture(const fs::path& dir, std::string_view name) {
  ::unlink(started_record(dir, name).c_str());
}

// Moves a finished file to "<name>.pftrace", or to the first free "<name>_2", "<name>_3" and so
// on, and returns the id used. On an error the source file stays where it was.
PerfResult<std::string> store_under_free_name(const fs::path& dir, const fs::path& file, const std::string& name) {
  for (unsigned n = 1; n <= 10000; ++n) {
    const std::string id = n == 1 ? name : name + "_" + std::to_string(n);
    const fs::path marker = reservation_marker(dir, id);
    // The marker of the plain name is neither made, checked nor removed here; only numbered names
    // are reserved by this loop.
    if (n > 1) {
      const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) {
        if (errno == EEXIST) continue;  // a capture holds it
        return unexpected(PerfError::io_error(IoError::last()));
      }
      ::close(fd);
    }
    auto give_back = [&] {
      if (n > 1) ::unlink(marker.c_str());
    };
    // An older trace of either extension keeps its name.
    if (trace_stored(dir, id)) {
      give_back();
      continue;
    }
    const fs::path target = dir / (id + ".pftrace");
    // `link` fails if the target exists, where a rename would replace it. Both paths must be on
    // the same filesystem.
    if (::link(file.c_str(), target.c_str()) != 0) {
      // Saved because the `unlink` in `give_back` may overwrite errno.
      const int err = errno;
      give_back();
      if (err == EEXIST) continue;  // stored meanwhile
      errno = err;
      return unexpected(PerfError::io_error(IoError::last()));
    }
    // Given back only after the link exists, so whoever takes the marker next finds the trace in
    // `trace_stored`.
    give_back();
    ::unlink(file.c_str());
    return id;
  }
  return unexpected(PerfError::capture_failed("No free trace name left for " + name));
}

// Returns the reason for refusal, or nothing if the name is usable.
std::optional<std::string> invalid_trace_name(std::string_view name) {
  // The name becomes a file name in the traces directory and nothing else
  // (the device side uses a fixed path): it must stay one name there.
  if (name.empty()) return "Trace name must not be empty";
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return "Trace name must not hold a path separator";
  }
  // Only exactly "." and ".." are refused, so "...", "x..y" and ".hidden" pass.
  if (name == ".") return "Trace name must name a file: .";
  if (name == "..") return "Trace name must not be a parent-directory reference";
  return std::nullopt;
}

std::optional<std::string> invalid_output_name(std::string_view name) {
  if (auto why = invalid_trace_name(name)) return "Output name: " + *why;
  return std::nullopt;
}

}  // namespace qlix_lib::core::perf
