// The per-user folders of the telemetry library and the small file helpers
// its modules share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "devtelemetry/host.h"

namespace devtelemetry::platform {

// <data dir>/ZeltXR/telemetry: events.db and its lock file. Absent without
// a per-user data directory. Creates nothing.
std::optional<std::filesystem::path> telemetry_dir();
// <data dir>/ZeltXR/device_data: device_id.txt and tools_consent.txt.
std::optional<std::filesystem::path> device_data_dir();

// Creates `dir` and its missing ancestors, each new one with mode 0700
// (existing folders are left as they are). Error: "failed to create
// directory: {dir}" with the system error as cause.
[[nodiscard]] Expected<void> create_private_dirs(const std::filesystem::path& dir);

// Replaces `path` with `bytes` atomically: a temporary file (mode 0600) in
// the same folder, flushed to disk, then renamed over the old one. On
// failure the old file is untouched and the temporary file removed; one a
// killed run left behind is removed by the next write.
[[nodiscard]] Expected<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The value of an environment variable when it is set and valid UTF-8 (the
// empty text included).
std::optional<std::string> env_var(const char* name);
// True when `text` is valid UTF-8.
bool valid_utf8(std::string_view text);

// The whole file as bytes; absent when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The path with its final extension replaced ("events.db" + "db-wal" gives
// "events.db-wal").
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

namespace macos {
// The hardware UUID reported by `ioreg -rd1 -c IOPlatformExpertDevice`;
// absent off macOS, when the tool fails or prints no IOPlatformUUID line.
std::optional<std::string> get_native_machine_id();
// The value of the first line holding "IOPlatformUUID" (the fourth piece
// when split at double quotes).
std::optional<std::string> parse_ioreg_output(std::string_view text);
}  // namespace macos

}  // namespace devtelemetry::platform
