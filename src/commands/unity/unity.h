// The `unity` command group: the editors of the Unity Hub (list, releases,
// install, add-modules) and the projects on this machine (list, status,
// open, close).
//
// Also the project registry: the hub's own project lists (projects-v1.json,
// secondaryConfig.json under the home folder) and a depth-limited scan of a
// folder for project layouts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/unity/unity.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands::unity {

using utils::output::OutputFormat;

struct EditorsList {
  bool json = false;
};
struct EditorsReleases {
  bool json = false;
};
struct InstallEditorArgs {
  std::string version;
  std::vector<std::string> modules;
  bool child_modules = false;
};
struct AddModulesArgs {
  std::string version;
  std::vector<std::string> modules;
  bool child_modules = false;
};
using EditorsCommand = std::variant<EditorsList, EditorsReleases, InstallEditorArgs, AddModulesArgs>;
struct EditorsArgs {
  std::optional<EditorsCommand> command;
};

struct ProjectsList {
  std::optional<std::filesystem::path> search_path;
  std::size_t depth = 3;
  bool json = false;
};
struct ProjectsStatus {
  std::optional<std::filesystem::path> project_path;
  bool json = false;
};
struct ProjectsOpen {
  std::filesystem::path project_path;
  bool no_wait = false;
  bool json = false;
};
struct ProjectsClose {
  std::optional<std::filesystem::path> project_path;
  bool json = false;
};
using ProjectsCommand = std::variant<ProjectsList, ProjectsStatus, ProjectsOpen, ProjectsClose>;
struct ProjectsArgs {
  std::optional<ProjectsCommand> command;
};

using UnityCommand = std::variant<EditorsArgs, ProjectsArgs>;
struct UnityArgs {
  UnityCommand command;
};

void declare(CLI::App& unity_cmd);
[[nodiscard]] Expected<UnityArgs> from_matches(const CLI::App& unity_cmd);

// ---- records ----

struct EditorInfo final : utils::output::TableRow {
  std::string version;
  std::optional<std::string> location;
  std::vector<std::string> headers() const override { return {"Version", "Location"}; }
  std::vector<std::string> row() const override;
  std::string plain_row() const override { return version; }
  nlohmann::ordered_json to_json() const override;
};

struct UnityStatusInfo final : utils::output::TableRow {
  std::uint32_t pid = 0;
  std::string project_path;
  std::string editor_version;
  static UnityStatusInfo from_process(const core::unity::UnityProcess& p);
  std::vector<std::string> headers() const override { return {"PID", "Project Path", "Editor Version"}; }
  std::vector<std::string> row() const override;
  std::string plain_row() const override;
  nlohmann::ordered_json to_json() const override;
};

struct ProjectListInfo final : utils::output::TableRow {
  std::string path;
  std::string editor_version = "unknown";
  bool running = false;
  std::vector<std::string> headers() const override { return {"Project Path", "Editor Version", "Running"}; }
  std::vector<std::string> row() const override;
  std::string plain_row() const override;
  nlohmann::ordered_json to_json() const override;
};

// Running first, then path bytes ascending.
bool project_order(const ProjectListInfo& a, const ProjectListInfo& b);
void sort_projects(std::vector<ProjectListInfo>& projects);

// One line of the hub's editor listing.
std::optional<EditorInfo> parse_editor_output(std::string_view line);

// ---- the project registry ----

std::vector<ProjectListInfo> read_hub_registry();
std::vector<ProjectListInfo> parse_projects_v1(const std::filesystem::path& file);
std::vector<ProjectListInfo> parse_secondary_config(const std::filesystem::path& file);
void scan_recursive(const std::filesystem::path& dir, std::size_t max_depth, std::size_t depth,
                    std::vector<ProjectListInfo>& out);
bool is_project_running(const std::string& path, const std::vector<std::filesystem::path>& running);

// ---- the commands ----

// Runs the subcommand in the context's output format (a subcommand's --json
// wins), printing to its output; its stop ends the wait for an opened editor.
[[nodiscard]] Expected<void> execute(const UnityArgs& args, core::Context& context);
[[nodiscard]] Expected<void> cmd_editors(bool releases, bool json, OutputFormat format, std::ostream& out,
                                         std::stop_token stop = {});

}  // namespace qlix_lib::commands::unity
