// The local trace store: one folder of trace files, each named by its session
// id (the file name without extension). New captures write "<id>.pftrace";
// ".ptrace" files are read as well. Nothing here creates the folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/perf/error.h"

namespace qlix_lib::core::perf {

// The traces folder: `config::perfetto_traces_dir()` (PZRK_PERFETTO_TRACES_PATH
// when set, else "traces" in the companion's folder); absent without a home
// folder.
std::optional<std::filesystem::path> traces_directory();

// Up to `limit` session ids of the stored traces, newest first: by the
// time each file was last written, equal times by descending byte order of
// the id, so the first is the one `newest_trace` names, whatever the names
// (a named capture, or the tenth capture of one second). An id stored with
// both extensions is listed twice. Never fails: a missing or unreadable
// folder gives fewer or no ids.
std::vector<std::string> list_traces(std::size_t limit);
// The same over the folder `dir`.
std::vector<std::string> list_traces_in(const std::filesystem::path& dir, std::size_t limit);
// The id of the most recently written trace (ties: the greater id), whatever
// its name; absent when none is stored.
std::optional<std::string> newest_trace();

// The existing file of `session_id` (".pftrace" first, then ".ptrace"), or
// TraceNotFound.
[[nodiscard]] PerfResult<std::filesystem::path> find_trace_file(std::string_view session_id);

// The given id unchanged (InvalidSessionId when it fails
// `invalid_trace_name`), else the newest stored id, else InvalidSessionId.
[[nodiscard]] PerfResult<std::string> resolve_session_id(const std::optional<std::string>& session_id);

// The capture time encoded in a generated id ("6812ABCD_capture"): the text
// before the first underscore read as signed hexadecimal Unix seconds.
std::optional<std::chrono::sys_seconds> hex_to_datetime(std::string_view session_id);
// "2025-04-30T23:01:33+00:00".
std::string format_rfc3339(std::chrono::sys_seconds when);

// The id of a capture started at `now` without an output name:
// upper-case hexadecimal Unix seconds followed by "_capture".
std::string generated_session_id(std::chrono::system_clock::time_point now);

// Takes the id of a capture started at `now` without an output name, in the
// traces folder `dir` (created when missing): the generated id, or, when
// that one is taken, the first free of "<id>_2", "<id>_3", ... (the capture
// time still leads the id). An id is taken while a trace of it is stored or
// another capture holds it: the hold is a marker file ".<id>.reserved",
// created exclusively, so two captures of the same second, in one process
// or in two, never share an id and so never one trace file. The marker is
// given back with `release_session_id` once the trace is stored (or the
// capture failed); a background capture holds it until it is stopped.
[[nodiscard]] PerfResult<std::string> reserve_generated_session_id(const std::filesystem::path& dir,
                                                                   std::chrono::system_clock::time_point now);
// Gives back the hold on `session_id` in `dir`; none held: nothing happens.
void release_session_id(const std::filesystem::path& dir, std::string_view session_id);

// The record of a background capture started here: ".<name>.started" in
// `dir`, holding the pid of its perfetto in decimal, written when the start
// succeeded and removed when the stop stored its trace. A stop of a pid
// that no longer runs takes the trace left on the headset only when this
// record names that pid. Writing it may fail (the capture still runs).
[[nodiscard]] Expected<void, IoError> record_started_capture(const std::filesystem::path& dir,
                                                             std::string_view name, std::uint32_t pid);
// Whether a capture named `name` with perfetto pid `pid` was started here.
bool started_capture_recorded(const std::filesystem::path& dir, std::string_view name, std::uint32_t pid);
void forget_started_capture(const std::filesystem::path& dir, std::string_view name);

// Gives the complete trace file `file` (in `dir`) the first name of `name`,
// "<name>_2", "<name>_3", ... that no stored trace has, and returns that
// name; `file` is gone afterwards. A stored trace is never replaced: each
// name is taken with a link that fails when the name exists, and a name
// past the first one also takes its ".<id>.reserved" hold while it is
// tried, so neither another store nor a capture that reserved it gets it
// too. `name` itself may be held (by the capture being stored).
[[nodiscard]] PerfResult<std::string> store_under_free_name(const std::filesystem::path& dir,
                                                            const std::filesystem::path& file,
                                                            const std::string& name);

// Why `name` cannot be a session id or trace name, or nothing when it can:
// not empty, no path separator ("/", "\\", or a NUL byte), not "." or "..".
// Any other text ("my trace", "Übung1") is one file name. The texts never
// repeat the name itself.
std::optional<std::string> invalid_trace_name(std::string_view name);
// The same check for an output name given to a capture ("Output name: ...").
std::optional<std::string> invalid_output_name(std::string_view name);

}  // namespace qlix_lib::core::perf
