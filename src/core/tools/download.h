// The tool downloader: stores one resource as one file in a folder and
// returns its path, MD5 and SHA-256 digests and size.
//
// Large files from servers that accept byte ranges are fetched as several
// ranged segments at once, each into its own segment file, then merged in
// order; everything else is one stream. Data goes to a hidden
// ".{name}.downloading" file first, which takes the final name only once
// every byte is there and every check passed: each segment must be exactly
// its range with a matching Content-Range, the whole must have the probed
// size, a single stream the declared Content-Length, and the content the
// expected size and SHA-256 when the caller gives them. A failed download
// leaves neither a temporary file nor segment files behind. Only https
// addresses are followed (redirects too), except http on the loopback
// interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace qlix_lib::utils {
class Runtime;
}  // namespace qlix_lib::utils

namespace qlix_lib::core::tools::download {

// 50 MiB: the smallest size split into segments without `force_parallel`.
inline constexpr std::uint64_t kParallelThreshold = 52'428'800;

// What the content must be, when known.
struct ExpectedContent {
  std::optional<std::string> sha256;  // lower-case hex
  std::optional<std::uint64_t> size;
};

struct DownloadOptions {
  std::optional<std::string> file_name;  // else derived from the response or the URL
  std::string url;
  std::filesystem::path destination;  // created when missing
  std::uint8_t connections = 1;
  bool force_parallel = false;
  ExpectedContent expected;
  std::stop_token stop;
  // Progress as bars (true) or lines (false); default: bars on a terminal.
  std::optional<bool> interactive;
  // Where the parallel segments run (threads of their own when absent).
  utils::Runtime* runtime = nullptr;
};

struct DownloadResult {
  std::filesystem::path path;
  std::string md5;  // 32 lower-case hex digits
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hex digits
};

// Both offsets inclusive; sent as "bytes={start}-{end}".
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

[[nodiscard]] Expected<DownloadResult> download_file_public(std::optional<std::string> file_name, std::string url,
                                                            std::filesystem::path destination, std::uint8_t connections,
                                                            bool force_parallel, ExpectedContent expected = {});
[[nodiscard]] Expected<DownloadResult> download_file_impl(const DownloadOptions& options);

// `segments` ranges covering 0..total-1 (one range when total < segments),
// the last taking the remainder. Both arguments must be above 0.
std::vector<ByteRange> compute_byte_ranges(std::uint64_t total, std::uint8_t segments);

// The text after the URL's last "/", cut before "?"; none when empty or
// without a ".".
std::optional<std::string> filename_from_url(std::string_view url);
// The filename= parameter of a Content-Disposition header (quotes removed).
std::optional<std::string> filename_from_response(const std::vector<std::pair<std::string, std::string>>& headers);
// The last "/" or "\" component of `name`; none for "", "." and "..".
std::optional<std::string> safe_file_name(std::string_view name);

// True for an https address, and for http on 127.0.0.1, [::1] or localhost.
bool secure_url(std::string_view url);

}  // namespace qlix_lib::core::tools::download
