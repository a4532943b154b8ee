// The file-transfer ("sync:") service of a device: stat, directory
// listing, sending and receiving files. Transfers stream in chunks of at
// most 64 KiB, so memory stays constant whatever the file size.
//
// A session is one open "sync:" service; requests run one after the other
// on it. After a failed request the device usually ends the session, so
// callers open a new one for the next request (`Device` does so for each).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/protocol/error.h"
#include "adb/protocol/stream.h"
#include "adb/protocol/wire.h"

namespace qlix_lib::adb::protocol {

// Bytes done so far and the total when known; called after every chunk.
using ProgressFn = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;
// Fills up to `size` bytes and returns how many; 0 at the end of the source.
using SourceFn = std::function<Result<size_t>(char* data, size_t size)>;
// Takes the next chunk of a received file.
using SinkFn = std::function<Result<void>(std::string_view data)>;

class SyncSession {
 public:
  // Opens "sync:"; the features decide between the v1 and v2 records.
  [[nodiscard]] static Result<SyncSession> open(Transport& transport, const FeatureSet& features,
                                                const Deadline& deadline);

  SyncSession(SyncSession&&) noexcept = default;
  SyncSession& operator=(SyncSession&&) noexcept = default;
  // Ends the session (QUIT when it is still usable).
  ~SyncSession();

  // The status of `path` (symbolic links followed). A missing path is
  // `Failed` "cannot stat '{path}': No such file or directory".
  [[nodiscard]] Result<RemoteStat> stat(std::string_view path, const Deadline& deadline);
  // Like `stat`, but a missing path is none.
  [[nodiscard]] Result<std::optional<RemoteStat>> stat_if_exists(std::string_view path, const Deadline& deadline);
  // The entries of a directory in the device's order ("." and ".." included
  // when the device lists them).
  [[nodiscard]] Result<std::vector<RemoteEntry>> list(std::string_view path, const Deadline& deadline);
  // Writes `source` to `path` with `mode` (the full st_mode, as the device
  // expects) and `mtime`. The device's refusal (FAIL) is `Failed` with its
  // text, also when it arrives while data is still being sent.
  [[nodiscard]] Result<void> send(std::string_view path, std::uint32_t mode, std::int64_t mtime, const SourceFn& source,
                                  std::optional<std::uint64_t> total, const ProgressFn& progress,
                                  const Deadline& deadline);
  // Streams the file at `path` into `sink`. A transfer cut short is
  // `Interrupted`; a refusal `Failed` with the device's text.
  [[nodiscard]] Result<void> recv(std::string_view path, const SinkFn& sink, std::optional<std::uint64_t> total,
                                  const ProgressFn& progress, const Deadline& deadline);
  // Sends QUIT and closes the stream.
  void quit();

 private:
  SyncSession(std::unique_ptr<ByteStream> stream, bool stat_v2, bool ls_v2)
      : stream_(std::move(stream)), stat_v2_(stat_v2), ls_v2_(ls_v2) {}
  [[nodiscard]] Result<void> read_exact(char* data, size_t size, const Deadline& deadline);
  [[nodiscard]] Result<void> write(std::string_view data, const Deadline& deadline);
  // Reads the message of a FAIL record whose id was just read.
  ProtocolError read_failure(const std::string& context, const Deadline& deadline);
  [[nodiscard]] Result<void> check_path(std::string_view path, size_t extra) const;
  // Marks the session unusable and passes `error` on.
  ProtocolError broken(ProtocolError error);

  std::unique_ptr<ByteStream> stream_;
  // Read ahead of the record being decoded, so that a record's header and
  // its data do not cost a read each.
  std::string ahead_;
  size_t ahead_pos_ = 0;
  size_t ahead_len_ = 0;
  bool stat_v2_ = false;
  bool ls_v2_ = false;
  bool usable_ = true;
};

// A device path as the device's own messages show it: in single quotes, as
// it is (for messages only, never for a shell line).
std::string quoted(std::string_view path);

// The text of a device errno (Linux numbering), e.g. 2 "No such file or
// directory"; "error N" for numbers without a text here.
std::string device_errno_text(std::uint32_t error);

}  // namespace qlix_lib::adb::protocol
