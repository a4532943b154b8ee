#include "adb/mod.h"

#include <string>

#include "adb/cli_backend.h"
#include "adb/library_backend.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/text.h"

namespace qlix_lib::adb {

namespace {

bool is_truthy(std::string value) {
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value == "1" || value == "y" || value == "on" || value == "yes" || value == "true";
}

}  // namespace

std::string_view backend_type_name(BackendType type) { return type == BackendType::External ? "cli" : "library"; }

BackendType get_backend_type() {
  auto logger = log::logger("adb");
  if (utils::platform::env_var("QLIX_ADB_PATH")) {
    logger->debug("Using CLI backend due to QLIX_ADB_PATH being set");
    return BackendType::External;
  }
  if (auto use = utils::platform::env_var("QLIX_USE_ADB"); use && is_truthy(*use)) {
    logger->debug("Using CLI backend due to QLIX_USE_ADB");
    return BackendType::External;
  }
  return BackendType::Library;
}

Expected<std::shared_ptr<AdbBackend>, AdbError> create_backend_with_settings(const config::Settings& settings,
                                                                             utils::StopOrigin stop) {
  return create_backend_with_settings(settings, host_search_sources(), std::move(stop));
}

Expected<std::shared_ptr<AdbBackend>, AdbError> create_backend_with_settings(const config::Settings& settings,
                                                                             const AdbSearchSources& sources,
                                                                             utils::StopOrigin stop) {
  auto logger = log::logger("adb");
  const BackendType type = get_backend_type();
  logger->info("Creating ADB backend: {}", backend_type_name(type));
  auto found = find_adb(settings, sources);

  if (type == BackendType::External) {
    if (!found) return unexpected(AdbError::path_error(std::move(found.error())));
    logger->info("Using ADB CLI backend with binary: {}", found->string());
    return std::shared_ptr<AdbBackend>(std::make_shared<CliBackend>(*found, std::nullopt, std::move(stop)));
  }

  std::optional<std::string> adb_path;
  if (found) {
    adb_path = utils::lossy_utf8(found->string());
    logger->info("Found ADB binary at: {} (will use for daemon startup if needed)", utils::lossy_utf8(found->string()));
  } else {
    logger->info(
        "No external ADB binary found. The built-in ADB protocol client will be used.\n"
        "This works for most operations but may have issues on Windows.\n"
        "To use standard ADB: install PZRK, Android SDK, or set QLIX_ADB_PATH.\n"
        "Details: {}",
        found.error().message());
  }
  LibraryBackendOptions options;
  options.stop = std::move(stop);
  return std::shared_ptr<AdbBackend>(
      std::make_shared<LibraryBackend>(std::move(adb_path), std::nullopt, std::nullopt, std::move(options)));
}

}  // namespace qlix_lib::adb
