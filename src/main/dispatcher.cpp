#include "main/dispatcher.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "telemetry/telemetry.h"

namespace qlix_lib {
namespace {

using cli::UsageName;

UsageName usage_of(std::string_view name) {
  const cli::CommandRegistration* reg = cli::find_registration(name);
  return reg != nullptr ? reg->usage : UsageName::WordAndPathOnly;
}

std::string subcommand_word(const cli::Commands& command) {
  std::string word;
  for (const std::string& part : command.path) {
    if (!word.empty()) word += ":";
    word += part;
  }
  return word;
}

bool is_plain_word(std::string_view w) {
  if (w.empty() || w.size() > 64) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '/';
  });
}

bool is_option_name(std::string_view w) {
  if (w.size() < 2 || w[0] != '-' || w.size() > 64) return false;
  std::string_view name = w.substr(w[1] == '-' ? 2 : 1);
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

}  // namespace

std::string get_command_name(const cli::Commands& command) {
  if (usage_of(command.name) == UsageName::Word) return command.name;
  std::string word = subcommand_word(command);
  if (word.empty()) return command.name;
  return command.name + ":" + word;
}

std::optional<std::string> build_request_json(const cli::Commands& command) {
  nlohmann::json j = nlohmann::json::object();
  j["command"] = command.name;
  if (usage_of(command.name) == UsageName::WordAndPath) j["subcommand"] = subcommand_word(command);
  if (command.name == "log") {
    if (const auto* args = std::any_cast<cli::LogArgs>(&command.payload)) {
      j["lines"] = args->lines;
      j["tag"] = args->tag ? nlohmann::json(*args->tag) : nlohmann::json(nullptr);
      j["level"] = args->level ? nlohmann::json(*args->level) : nlohmann::json(nullptr);
      j["clear"] = args->clear;
    }
  } else if (command.name == "shell") {
    nlohmann::json words = nlohmann::json::array();
    if (const auto* args = std::any_cast<cli::ShellArgs>(&command.payload)) {
      for (size_t i = 0; i < args->commands.size(); ++i) {
        const std::string& w = args->commands[i];
        if ((i == 0 && is_plain_word(w)) || is_option_name(w)) {
          words.push_back(w);
        } else {
          words.push_back("<text:" + std::to_string(w.size()) + ">");
        }
      }
    }
    j["args"] = std::move(words);
  }
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::uint64_t duration_millis(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  const auto total = static_cast<std::uint64_t>(elapsed.count());
  const std::uint64_t secs = total / 1'000'000'000u;
  const std::uint64_t sub_ms = (total % 1'000'000'000u) / 1'000'000u;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (secs > (kMax - sub_ms) / 1000u) return kMax;
  return secs * 1000u + sub_ms;
}

Expected<void, Error> run_command(cli::Commands command, core::Context& context, bool telemetry_enabled) {
  const std::string name = get_command_name(command);
  const std::optional<std::string> request = build_request_json(command);
  const auto start = std::chrono::steady_clock::now();

  Expected<void, Error> outcome;
  if (const cli::CommandRegistration* reg = cli::find_registration(command.name); reg && reg->run) {
    outcome = reg->run(command, context);
  } else {
    outcome = unexpected(Error("The command '" + command.name + "' is not available in this build"));
  }

  // Every command is recorded with its real outcome, failures of the
  // telemetry and bridge commands included.
  const std::uint64_t ms = duration_millis(std::chrono::steady_clock::now() - start);
  if (telemetry_enabled) {
    const std::string tool = "cli:" + name;
    if (outcome) {
      telemetry::log_tool_call(tool, true, ms, std::nullopt, request);
    } else {
      telemetry::log_tool_call(tool, false, ms, outcome.error().message(), request);
    }
  }
  return outcome;
}

}  // namespace qlix_lib
