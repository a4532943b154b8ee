#include "mcp/config.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "config/paths.h"
#include "utils/json.h"
#include "utils/platform.h"
#include "utils/text.h"

namespace qlix_lib::mcp::config {

namespace fs = std::filesystem;
namespace fields = tools::fields;

const fields::Record<Config>& Config::fields() {
  static const fields::Record<Config> table{
      "Config",
      "",
      {
          fields::optional(&Config::adb_path, "adb_path", ""),
          fields::optional(&Config::zelt_pellin_token, "zelt_pellin_token", ""),
          fields::optional(&Config::log_verbosity, "log_verbosity", ""),
          fields::optional(&Config::client, "client", ""),
          fields::optional(&Config::client_version, "client_version", ""),
          fields::optional(&Config::launch_surface_session_id, "launch_surface_session_id", ""),
          fields::optional(&Config::ambrel_user_id, "ambrel_user_id", ""),
      }};
  return table;
}

Expected<Config, Error> parse_config(std::string_view text) {
  std::vector<utils::DuplicateMember> duplicates;
  auto doc = utils::parse_json_noting_duplicates(text, duplicates);
  if (!doc) return unexpected(Error(doc.error().message()));
  if (doc->is_array()) {
    // The sequence form: values in field order, missing trailing ones absent.
    const auto& rows = Config::fields().fields;
    if (doc->size() > rows.size()) {
      return unexpected(
          Error("invalid length " + std::to_string(doc->size()) + ", expected struct Config with 7 elements"));
    }
    Config c;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto done = rows[i].read(c, i < doc->size() ? &(*doc)[i] : nullptr);
      if (!done) return unexpected(Error(done.error()));
    }
    return c;
  }
  std::vector<std::string> top;
  for (const auto& d : duplicates) {
    if (d.object_path.empty()) top.push_back(d.name);
  }
  auto c = fields::decode<Config>(*doc, top);
  if (!c) return unexpected(Error(c.error().message()));
  return *c;
}

Expected<Config, Error> load_config_from(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Config{};
  const std::string shown = utils::lossy_utf8(file.string());
  std::ifstream in(file, std::ios::binary);
  if (!in) return unexpected(Error("failed to open file `" + shown + "`", Error(IoError::last().message())));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad() || (S_ISDIR(st.st_mode))) {
    return unexpected(Error("failed to read from file `" + shown + "`",
                            Error(IoError(std::make_error_code(std::errc::is_a_directory)).message())));
  }
  const std::string text = buf.str();
  if (!utils::is_valid_utf8(text)) {
    return unexpected(Error("failed to read from file `" + shown + "`", Error("stream did not contain valid UTF-8")));
  }
  return parse_config(text);
}

Expected<Config, Error> load_config() {
  auto dir = qlix_lib::config::companion_dir();
  if (!dir) return Config{};
  return load_config_from(*dir / "mcp-config.json");
}

}  // namespace qlix_lib::mcp::config
