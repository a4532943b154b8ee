// The agent tool server's own configuration file, `mcp-config.json`, in the
// desktop companion's per-user folder. The server only reads it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/fields.h"
#include "utils/error.h"

namespace qlix_lib::mcp::config {

// What the file holds; every field may be absent. Immutable once the server
// holds it.
struct Config {
  std::optional<std::string> adb_path;
  std::optional<std::string> zelt_pellin_token;  // a secret: never logged
  std::optional<std::string> log_verbosity;
  std::optional<std::string> client;
  std::optional<std::string> client_version;
  std::optional<std::string> launch_surface_session_id;
  std::optional<std::string> ambrel_user_id;

  static const tools::fields::Record<Config>& fields();
  bool operator==(const Config&) const = default;
};

// Reads `mcp-config.json` in `config::companion_dir()`: the default Config when there is no folder or no
// file (or its metadata cannot be read); an error naming the file when it
// cannot be opened or read or is not valid UTF-8; the reader's message when
// it is not a valid configuration (an object of string-or-null members, a
// known member given twice is refused, unknown members ignored; or an array
// of at most seven values in field order). Writes no log line.
[[nodiscard]] Expected<Config, Error> load_config();
// The same for a given file (tests).
[[nodiscard]] Expected<Config, Error> load_config_from(const std::filesystem::path& file);
// The reading rules on text.
[[nodiscard]] Expected<Config, Error> parse_config(std::string_view text);

}  // namespace qlix_lib::mcp::config
