// `asset search`: the grammar, the token, the search and its three forms.
#include "commands/asset/asset.h"

#include <ostream>

#include "auth/oauth.h"
#include "auth/token.h"
#include "commands/options.h"
#include "commands/output_option.h"
#include "constants.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/output.h"
#include "utils/text.h"

namespace qlix_lib::commands::asset {

namespace as = core::assets;

namespace {

std::string shown_name(const std::string& name) {
  if (name.size() <= 37) return name;
  std::size_t end = 37;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end) + "...";
}

// The error and its causes, joined with ": ".
std::string chain(const Error& e) {
  std::string out = e.message();
  for (const std::string& c : e.causes()) out += ": " + c;
  return out;
}

}  // namespace

void declare(CLI::App& cmd) {
  auto& search = add_record_command(cmd, "search", "Search for 3D models in Zelt's asset library", AssetArgs{Search{}});
  Search& s = std::get<Search>(search.record.command);
  search
      .add_option("query", s.query,
                  "Text description of the 3D model to search for (e.g., \"red car\", \"fantasy sword\", "
                  "\"office chair\")")
      ->type_name("QUERY")
      ->required();
  search.add_option("-c,--count", s.count, "Number of models to return (default: 5, max: 10)")
      ->type_name("COUNT")
      ->default_str("5")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{0xFFFFFFFFu}));
  add_output_option(search, "table", s.output);
}

Expected<AssetArgs, Error> from_matches(const CLI::App& cmd) {
  const AssetArgs* chosen = chosen_record<AssetArgs>(cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required but one was not provided"));
  return *chosen;
}

Expected<std::string, Error> resolve_profile_token(std::stop_token stop) {
  auto resolved = auth::token::TokenResolver().resolve(std::nullopt);
  if (!resolved) return unexpected(Error::from(resolved.error()));
  if (!*resolved) {
    return unexpected(Error("No authentication token found.\nPlease authenticate first: qlix auth login"));
  }
  auto profile = auth::oauth::exchange_account_for_profile_token(
      (*resolved)->token, true, std::make_shared<auth::keychain::Keychain>(), std::move(stop));
  if (!profile) {
    return unexpected(
        profile.error().context("Failed to get profile token for " + constants::zelt_api_default_host() +
                                ".\nThis typically happens if your Zelt account doesn't have a Sorvane VR profile.\n"
                                "Please set up a Trelk device or create a Sorvane profile first."));
  }
  return std::move(*profile);
}

std::string render(const as::AssetSearchResult& r, OutputFormat output) {
  if (output == OutputFormat::Json) return utils::to_pretty(r.to_json()) + "\n";
  if (r.assets.empty()) return "No assets found matching \"" + r.query + "\"\n";
  std::string out;
  if (output == OutputFormat::Plain) {
    out = "Found " + std::to_string(r.assets.size()) + " assets for \"" + r.query + "\":\n\n";
    std::size_t n = 0;
    for (const as::Asset& a : r.assets) {
      out += std::to_string(++n) + ". " + a.name + " (" + a.id + ")\n";
      if (!a.glb_url.empty()) out += "   GLB: " + a.glb_url + "\n";
      if (!a.fbx_url.empty()) out += "   FBX: " + a.fbx_url + "\n";
      if (!a.image_url.empty()) out += "   Preview: " + a.image_url + "\n";
      out += "\n";
    }
    return out;
  }
  out = "Found " + std::to_string(r.assets.size()) + " asset(s) for \"" + r.query + "\":\n\n";
  // The id and the name padded to 20 and 40 characters, then the formats.
  static const utils::output::FixedLayout layout{{{20}, {40}, {}}, {20, 40, 10}};
  std::vector<std::vector<std::string>> rows;
  rows.reserve(r.assets.size());
  for (const as::Asset& a : r.assets) {
    const bool glb = !a.glb_url.empty();
    const bool fbx = !a.fbx_url.empty();
    rows.push_back({a.id, shown_name(a.name), glb && fbx ? "GLB, FBX" : glb ? "GLB" : "FBX"});
  }
  out += utils::output::render_fixed_table(layout, {"ID", "Name", "Format"}, rows);
  out += "\nUse --output json for full URLs\n";
  return out;
}

Expected<void, Error> execute(const AssetArgs& args, core::Context& context) {
  const Search& s = std::get<Search>(args.command);
  const std::stop_token stop = context.stop_token();
  std::string token;
  if (auto profile = resolve_profile_token(stop)) {
    token = std::move(*profile);
  } else {
    log::logger("qlix_lib::commands::asset")
        ->info("Auth unavailable ({}), using default client token", chain(profile.error()));
    token = constants::amb_sorvane_platform_client_token();
  }
  auto ops = as::AssetOperations::make(token);
  if (!ops) return unexpected(Error::from(ops.error()).context("Failed to initialize asset search"));
  auto result = ops->search(s.query, s.count, stop);
  if (!result && result.error().kind() == as::AssetError::Kind::Interrupted) {
    return unexpected(Error(result.error().message()));
  }
  if (!result) return unexpected(Error::from(result.error()).context("Failed to search for assets"));
  context.out() << render(*result, s.output) << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::asset
