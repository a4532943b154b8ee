// A ZIP archive reader: the central directory, and each entry's content
// (stored or deflated, through zlib, which is loaded on first use) with its
// CRC-32 and declared size checked. Only what the tool installer needs:
// no encryption, no multi-disk archives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace qlix_lib::core::tools::zip {

struct Entry {
  std::string name;  // as stored
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint8_t made_by_host = 0;  // upper byte of "version made by" (0 DOS, 3 Unix)
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;

  bool is_dir() const { return !name.empty() && name.back() == '/'; }
  // The Unix mode derived from the external attributes: the upper 16 bits
  // when set; for DOS entries 040775 (directory) or 0100664, without write
  // bits when read-only; none otherwise.
  std::optional<std::uint32_t> unix_mode() const;
  // The name as a relative path that stays inside the archive root; none
  // for an absolute name, one with a NUL or a drive letter, or one that
  // climbs above the root with "..".
  std::optional<std::filesystem::path> enclosed_name() const;
};

class Archive {
 public:
  // Reads the central directory. Errors: "Failed to open archive for
  // extraction" (I/O), "Failed to read ZIP archive" (not a ZIP, damaged).
  [[nodiscard]] static Expected<Archive> open(const std::filesystem::path& path);
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) = delete;
  ~Archive();

  const std::vector<Entry>& entries() const { return entries_; }
  // Streams the content of `entry` to `sink` in pieces; stops with an error
  // when the content is damaged, larger than declared, or `sink` returns
  // false (the sink's own failure: "write").
  [[nodiscard]] Expected<void> read(const Entry& entry, const std::function<bool(std::string_view)>& sink) const;

 private:
  Archive() = default;
  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace qlix_lib::core::tools::zip
