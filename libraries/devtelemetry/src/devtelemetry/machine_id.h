// The device id: a random UUID kept in device_id.txt and shared with the
// maker's other developer tools on the machine (the machine identity addon
// reads and writes the same file).
//
// File format: exactly one hyphenated UUID (36 characters), no line break.
// This program writes lower-case digits; it accepts any common UUID text
// form after trimming white space and returns it unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "devtelemetry/host.h"

namespace devtelemetry::machine_id {

// The device id from <dir>/device_data/device_id.txt (`base_dir` given) or
// from the per-user device data folder, creating or replacing the file
// (atomically, mode 0600, new folders 0700) when it is missing or holds no
// UUID. Errors: "could not determine ZeltXR device_data directory", "failed
// to create directory: {}", "failed to write device_id.txt: {}".
[[nodiscard]] Expected<std::string> get_or_create(const std::optional<std::filesystem::path>& base_dir = std::nullopt);

// A fresh random (version 4) UUID, hyphenated, lower case.
std::string new_uuid_v4();

// True for a UUID in hyphenated form, 32 digits, braces or "urn:uuid:".
bool parses_as_uuid(std::string_view text);

}  // namespace devtelemetry::machine_id
