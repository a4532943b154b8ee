// The `asset` command group: `asset search QUERY` finds ready-made 3D
// models and prints them as a table, plain text or JSON.
//
// The search runs with the signed-in user's profile token, or with the
// platform client token when none can be had (the reason is logged at info
// level only). Results go to the run's output once the search succeeded.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <variant>

#include "core/assets/assets.h"
#include "core/context.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands::asset {

using utils::output::OutputFormat;

struct Search {
  std::string query;
  std::uint32_t count = 5;
  OutputFormat output = OutputFormat::Table;
};
using AssetCommand = std::variant<Search>;

struct AssetArgs {
  AssetCommand command;
};

void declare(CLI::App& asset_cmd);
[[nodiscard]] Expected<AssetArgs, Error> from_matches(const CLI::App& asset_cmd);

// Runs the subcommand, printing to the context's output. The context's stop
// ends the search early with "Interrupted".
[[nodiscard]] Expected<void, Error> execute(const AssetArgs& args, core::Context& context);

// The user's profile token: the account token from the resolver, exchanged
// (a cached profile token allowed) unless `stop` ends the exchange.
[[nodiscard]] Expected<std::string, Error> resolve_profile_token(std::stop_token stop = {});

// The printed form of a result (pure).
std::string render(const core::assets::AssetSearchResult& result, OutputFormat output);

}  // namespace qlix_lib::commands::asset
