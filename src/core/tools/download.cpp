/*
 * Downloads a URL into a destination directory, over one connection or several ranged ones, and
 * gives back the path, size and digests of the file. download_file_impl checks the address, tries
 * the ranged way when two or more connections are asked for, and uses one connection if that way
 * declines. Both ways write a hidden temporary file and end in verify_and_place, which reads it
 * back, checks it and renames it. In the ranged way, segment tasks write their own files and
 * report byte counts to a merge thread that copies them in order. The HTTP callbacks leave their
 * errors in local variables, which are looked at once send() returns.
 */
#include "core/tools/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api/http.h"
#include "core/tools/progress.h"
#include "utils/lazy_crypto.h"
#include "utils/log.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace qlix_lib::core::tools::download {

namespace fs = std::filesystem;
using api::http::HttpClient;
using api::http::HttpRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

auto logger() { return log::logger("core::tools::download"); }

constexpr size_t kMergeBuffer = 65536;
// Read size when the complete file is digested.
constexpr size_t kReadBuffer = size_t{1} << 20;
// A transfer that moves no byte for this long has stalled.
constexpr std::chrono::seconds kStall(60);
// Largest error body kept for a message.
constexpr size_t kMaxErrorBody = size_t{1} << 20;

using Clock = std::chrono::steady_clock;

std::optional<std::string> header_of(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // Sizes are compared first, so std::equal cannot run past the end of `name`.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                              [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return std::nullopt;
}

// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
// 0x7e). An empty string passes.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// At most 19 digits are taken: the largest such number, 9999999999999999999, still fits in 64
// bits, while 20 digits may not. " 1024 " gives 1024 and "+5" gives nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // A length header is digits only: no sign.
  if (s.empty() || s.front() == '+' || s.size() > 19) return std::nullopt;
  return utils::parse_u64(s);
}

// MD5 and SHA-256 of everything.
class Digest {
 public:
  // On a failure halfway, the destructor of `d` frees whichever contexts were already made.
  // Without `with_sha256` the second context stays null, and sha256_hex() then gives nothing.
  static Expected<Digest> make(bool with_sha256) {
    auto crypto = utils::lazy_crypto::load();
    if (!crypto) return unexpected(Error("Failed to start the download digest", Error(crypto.error())));
    Digest d(*crypto);
    d.md5_ = d.c_->evp_md_ctx_new();
    if (d.md5_ == nullptr || d.c_->evp_digest_init_ex(d.md5_, d.c_->evp_md5(), nullptr) != 1) {
      return unexpected(Error("Failed to start the download digest"));
    }
    if (with_sha256) {
      d.sha_ = d.c_->evp_md_ctx_new();
      if (d.sha_ == nullptr || d.c_->evp_digest_init_ex(d.sha_, d.c_->evp_sha256(), nullptr) != 1) {
        return unexpected(Error("Failed to start the download digest"));
      }
    }
    return d;
  }
  // The source is left with null contexts, so its destructor frees nothing and each context has
  // one owner.
  Digest(Digest&& o) noexcept : c_(o.c_), md5_(std::exchange(o.md5_, nullptr)), sha_(std::exchange(o.sha_, nullptr)),
        sha_hex_(std::move(o.sha_hex_)) {}
  Digest& operator=(Digest&&) = delete;
  ~Digest() {
    if (md5_) c_->evp_md_ctx_free(md5_);
    if (sha_) c_->evp_md_ctx_free(sha_);
  }
  void update(std::string_view data) {
    c_->evp_digest_update(md5_, data.data(), data.size());
    if (sha_) c_->evp_digest_update(sha_, data.data(), data.size());
  }
  // Finalises the context, so call it once and after the last update(); unlike the SHA-256 text,
  // this one is not kept.
  std::string md5_hex() { return finish(md5_); }
  // Finished once; later calls give the same text.
  std::optional<std::string> sha256_hex() {
    if (!sha_) return std::nullopt;
    if (!sha_hex_) sha_hex_ = finish(sha_);
    return sha_hex_;
  }

 private:
  explicit Digest(const utils::lazy_crypto::Api* c) : c_(c) {}
  // Writes two lowercase hex digits per byte, so 0x0a becomes "0a" and a 16-byte MD5 gives 32
  // characters. verify_and_place compares this text exactly, so a pinned SHA-256 has to be
  // lowercase by the time it gets there.
  std::string finish(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    c_->evp_digest_final_ex(ctx, out, &n);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
  }
  const utils::lazy_crypto::Api* c_;
  EVP_MD_CTX* md5_ = nullptr;
  EVP_MD_CTX* sha_ = nullptr;
  std::optional<std::string> sha_hex_;
};

// A file we write: created 0666 (before the umask), truncated.
class OutFile {
 public:
  // O_TRUNC empties a leftover temporary file of the same name, so its old bytes cannot trail the
  // new ones.
  explicit OutFile(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {}
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  // write() may take only part of the data, so the loop goes on with the rest and repeats a call
  // that a signal interrupted. On false, some of the data may already be in the file.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Forgets the descriptor before closing it, so the destructor does not close it a second time.
  // The result matters because some write errors are reported only at close. Call it on an open
  // file.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

Error io_error(std::string context, const std::error_code& ec) {
  return Error(std::move(context), Error(IoError(ec).message()));
}
// Takes its text from IoError::last(), so it belongs straight after the call that failed.
Error io_error(std::string context) { return Error(std::move(context), Error(IoError::last().message())); }

// Drops the error, because on the failure paths the caller already has a more useful one to
// return. A file that is not there is no error either.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}


// The caller's name comes first, then the response header, then the URL, then a fixed name. The
// first three pass through safe_file_name, so the result is a single path component: a requested
// "../a.bin" becomes "a.bin", while ".." is turned down and the next source is tried.
std::string choose_name(const DownloadOptions& o, const Headers& headers) {
  if (o.file_name) {
    if (auto n = safe_file_name(*o.file_name)) return *n;
  }
  if (auto n = filename_from_response(headers)) return *n;
  if (auto n = filename_from_url(o.url)) return *n;
  return "download";
}

// A directory that already exists is not an error.
Expected<void> create_destination(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(io_error("Failed to create download directory: " + dir.string(), ec));
  return {};
}

// The digests of the complete temporary file, read back from disk, and
// the final checks on them, then the rename into place: the digests given
// back are those of the file placed, not of the bytes as they came.
struct Placed {
  std::string md5;
  std::string sha256;
};

// The rename is the last step, so nothing takes the final name before the checks have passed. On
// an error the temporary file stays where it is, and both callers delete it.
Expected<Placed> verify_and_place(const DownloadOptions& o, std::uint64_t received, const fs::path& temp,
                                  const fs::path& final_path, const std::string& name) {
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link.
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return unexpected(io_error("Failed to open the downloaded file " + temp.string()));
  // Closes the descriptor on every return path. It stays open until after the rename, since the
  // identity check below needs it.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // SHA-256 is computed even when none is pinned, because the result carries it.
  auto digest = Digest::make(true);
  if (!digest) return unexpected(digest.error());
  std::vector<char> buffer(kReadBuffer);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(io_error("Failed to read the downloaded file " + temp.string()));
    if (n == 0) break;
    digest->update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  // `received` is the count kept while the bytes were being written, so a file that was cut or
  // extended since then is caught here.
  if (total != received) {
    return unexpected(Error(fmt::format("Download of {} changed on disk: {} bytes in place of the {} received", name,
                                        total, received)));
  }
  // The pinned size is compared before the pinned digest, so a file of the wrong length is
  // reported as a size mismatch.
  if (o.expected.size && *o.expected.size != total) {
    return unexpected(
        Error(fmt::format("Size mismatch for {}: expected {} bytes, got {}", name, *o.expected.size, total)));
  }
  Placed placed{digest->md5_hex(), digest->sha256_hex().value_or("")};
  // A pinned value that is present but empty is not the same as no pin: it can never equal 64 hex
  // digits, so the download fails.
  if (o.expected.sha256) {
    if (placed.sha256 != *o.expected.sha256) {
      return unexpected(Error(fmt::format("Checksum mismatch for {}: expected SHA-256 {}, got {}", name,
                                          o.expected.sha256->empty() ? "(none pinned)" : *o.expected.sha256,
                                          placed.sha256)));
    }
    logger()->debug("SHA-256 of {} verified", name);
  } else {
    logger()->debug("No checksum provided; skipping verification");
  }
  // The name must still lead to the file read.
  struct stat read_back {};
  struct stat named {};
  // The digests came from the open descriptor, but the rename goes by name. Equal device and inode
  // numbers show that both mean the same file. lstat does not follow links, so a link put in the
  // file's place counts as a mismatch.
  if (::fstat(fd, &read_back) != 0 || ::lstat(temp.c_str(), &named) != 0 || read_back.st_dev != named.st_dev ||
      read_back.st_ino != named.st_ino) {
    return unexpected(Error(fmt::format("Download of {} was replaced on disk before it was placed", name)));
  }
  std::error_code ec;
  // Both paths lie in the destination directory, so this is a rename within one directory, and it
  // replaces an existing file of that name.
  fs::rename(temp, final_path, ec);
  if (ec) return unexpected(io_error(fmt::format("Failed to rename {} to {}", temp.string(), final_path.string()), ec));
  logger()->debug("Download placed: {} bytes, MD5: {}", total, placed.md5);
  return placed;
}

// The settings shared by the HEAD probe, the single download and the segment requests. Callers
// then add the method, the Range header or the body callbacks. secure_url is handed on as the
// client's own test of addresses.
HttpRequest base_request(const DownloadOptions& o, std::stop_token stop) {
  HttpRequest r;
  r.url = o.url;
  r.stop = std::move(stop);
  r.allow_url = secure_url;
  r.stall_timeout = kStall;
  r.max_body = kMaxErrorBody;
  return r;
}

// open_sink and on_chunk run inside client.send() and fill the locals below, which they hold by
// reference. After send() these are read in a fixed order: local file errors, transport errors,
// HTTP status, then the length.
Expected<DownloadResult> single_download(const HttpClient& client, const DownloadOptions& o, std::stop_token stop) {
  HttpRequest request = base_request(o, stop);
  // Set once the final response's head is known.
  std::optional<std::string> name;
  // Stays empty until open_sink has picked a name, which tells cleanup that there is nothing to
  // delete.
  fs::path temp;
  fs::path final_path;
  std::unique_ptr<OutFile> file;
  std::optional<Progress> progress;
  std::optional<std::uint64_t> declared;
  std::uint64_t total = 0;
  std::optional<Error> sink_error;
  Clock::time_point start;

  // Returns false for a status outside 200 to 299, whose body then serves as the error text. A
  // local failure still returns true: it is kept in sink_error, and on_chunk refuses the first
  // chunk because of it.
  auto open_sink = [&](long status, const Headers& headers) -> bool {
    if (status < 200 || status > 299) return false;
    name = choose_name(o, headers);
    if (auto d = create_destination(o.destination); !d) {
      sink_error = d.error();
      return true;
    }
    final_path = o.destination / *name;
    // "a.zip" is written as ".a.zip.downloading" next to its final place. The parallel way uses
    // the same name.
    temp = o.destination / ("." + *name + ".downloading");
    // Stays unset when the header is missing or not a plain number. The length check after the
    // transfer is then skipped.
    if (auto cl = header_of(headers, "content-length")) declared = parse_u64(*cl);
    progress.emplace(create_progress(declared, *name, o.interactive));
    start = Clock::now();
    file = std::make_unique<OutFile>(temp);
    if (!file->ok()) sink_error = io_error("Failed to create temp file: " + temp.string());
    return true;
  };
  request.stream_body = open_sink;
  request.on_chunk = [&](std::string_view chunk) -> bool {
    // Must come before any use of `file`, which is still null if the destination directory could
    // not be made.
    if (sink_error) return false;
    if (!file->write_all(chunk)) {
      sink_error = io_error("Failed to write to temp file");
      return false;
    }
    total += chunk.size();
    progress->set_position(total);
    return true;
  };

  // Closes the file before deleting it. It can run before anything was opened.
  auto cleanup = [&] {
    file.reset();
    if (!temp.empty()) remove_quietly(temp);
  };
  auto response = client.send(request);
  // Looked at before the response, because a local error says more than the outcome of a transfer
  // that on_chunk itself cut short.
  if (sink_error) {
    cleanup();
    return unexpected(*sink_error);
  }
  if (!response) {
    // The name is set only once a 2xx head has arrived, so it tells a transfer that broke midway
    // from one that never began.
    const bool started = name.has_value();
    cleanup();
    if (started) return unexpected(Error("Error reading download stream", Error(response.error().message())));
    return unexpected(Error("Failed to start download", Error(response.error().message())));
  }
  if (!response->success()) {
    const long s = response->status;
    if (s == 401 || s == 403) {
      return unexpected(Error(
          fmt::format("Download authentication failed (HTTP {}). Run `qlix auth login` to refresh credentials.", s)));
    }
    return unexpected(
        Error(fmt::format("Download failed with HTTP {}: {}", api::http::status_text(s), response->body)));
  }
  // The setup callback has not run in this case, so it is called by hand: the steps below need the
  // name, the file and the progress display.
  if (!response->streamed) {
    // A 2xx answer without a body: an empty file.
    if (!open_sink(response->status, response->headers) || sink_error) {
      cleanup();
      return unexpected(sink_error.value_or(Error("Failed to create temp file: " + temp.string())));
    }
  }
  // Closed by hand rather than by the destructor, so that a late write error is seen before the
  // file is read back.
  if (!file->close()) {
    sink_error = io_error("Failed to flush temp file");
    cleanup();
    return unexpected(*sink_error);
  }
  // Catches a stream that ends early without a transport error: 800 bytes where 1000 were declared
  // is a failure.
  if (declared && *declared != total) {
    cleanup();
    return unexpected(Error(fmt::format("Download of {} ended after {} of {} bytes", *name, total, *declared)));
  }
  progress->finish_download(*name, Clock::now() - start);
  logger()->debug("Download complete: {} bytes", total);
  auto placed = verify_and_place(o, total, temp, final_path, *name);
  if (!placed) {
    cleanup();
    return unexpected(placed.error());
  }
  return DownloadResult{final_path, placed->md5, total, placed->sha256};
}

struct Merged {
  std::uint64_t total = 0;
};

// Merges the segment files into the temporary file while they download:
// each is read in index order as its bytes land, so the copy overlaps the
// transfer instead of following it.
class FollowingMerge {
 public:
  // `mu_` guards `written_`, `done_` and `abort_`, the state shared with the segment tasks.
  // `error_` and `result_` belong to the worker until it is joined. The thread starts in the
  // constructor body, when the members it uses are set up.
  FollowingMerge(size_t segments, fs::path folder, fs::path temp)
      : folder_(std::move(folder)),
        temp_(std::move(temp)),
        written_(segments, 0),
        done_(segments, false),
        start_(Clock::now()) {
    worker_ = std::thread([this] { run(); });
  }
  // Joins the worker on early returns too; destroying a joinable std::thread would end the
  // program.
  ~FollowingMerge() { stop(); }
  FollowingMerge(const FollowingMerge&) = delete;
  FollowingMerge& operator=(const FollowingMerge&) = delete;

  // Call it only after the bytes are in the segment file, because the worker reads up to this
  // count at once.
  void wrote(size_t i, std::uint64_t n) {
    {
      std::lock_guard lock(mu_);
      written_[i] += n;
    }
    cv_.notify_all();
  }
  // Call it after the last wrote() for the segment. The worker moves on to the next segment when
  // this flag is set and no counted byte is left.
  void finished(size_t i) {
    {
      std::lock_guard lock(mu_);
      done_[i] = true;
    }
    cv_.notify_all();
  }
  // Ends the merge early (a segment failed) and waits for it.
  void stop() {
    {
      // The flag is set under the lock so that the worker cannot test it, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(mu_);
      abort_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  // Once every segment finished: waits for the rest of the merge, showing it.
  Expected<Merged> finish(std::uint64_t total, std::optional<bool> interactive) {
    Progress progress = create_merge_progress(total, interactive);
    progress.set_position(merged_.load());
    // The worker advances this local object through the pointer, so it must be joined before the
    // function returns and the object goes away.
    progress_.store(&progress);
    // Ends only if each segment was marked finished; for one that was not, the worker would go on
    // waiting.
    if (worker_.joinable()) worker_.join();
    progress_.store(nullptr);
    // Read without the lock, which is fine after the join: the worker has ended and its writes are
    // visible.
    if (error_) return unexpected(*error_);
    progress.finish_with_message(
        fmt::format("Merged segments in {:.1f}s", std::chrono::duration<double>(Clock::now() - start_).count()));
    for (size_t i = 0; i < written_.size(); ++i) remove_quietly(segment_path(i));
    std::error_code ec;
    // fs::remove deletes a directory only when it is empty, so an unexpected file keeps the folder
    // in place here. The caller clears the whole tree later.
    fs::remove(folder_, ec);
    logger()->debug("Parallel download complete: {} bytes", result_.total);
    return result_;
  }

 private:
  // Must build the same name as download_segment, for example ".segment_3" for index 3.
  fs::path segment_path(size_t i) const { return folder_ / (".segment_" + std::to_string(i)); }
  // The worker's body. Segments are copied in index order, so the output is written from front to
  // back, and a later segment that ends first waits on disk. An error ends only this thread: the
  // downloads go on adding to their counters, and finish() reports it. An abort leaves no error.
  void run() {
    OutFile out(temp_);
    if (!out.ok()) {
      error_ = io_error("Failed to create merged file: " + temp_.string());
      return;
    }
    std::vector<char> buffer(kMergeBuffer);
    std::uint64_t total = 0;
    for (size_t i = 0; i < written_.size(); ++i) {
      int fd = -1;
      std::uint64_t consumed = 0;
      for (;;) {
        std::uint64_t available = 0;
        bool done = false;
        {
          std::unique_lock lock(mu_);
          // Wakes for new bytes, the end of the segment or an abort. Testing the counters under
          // the lock means that a notification sent before the wait is not lost.
          cv_.wait(lock, [&] { return abort_ || written_[i] > consumed || done_[i]; });
          if (abort_) {
            if (fd >= 0) ::close(fd);
            return;
          }
          // Both values are taken under one lock, so "done" with nothing available really means
          // the end. If bytes are still left, they are copied first and the loop comes round
          // again.
          available = written_[i] - consumed;
          done = done_[i];
        }
        // Opened only after the first wait, since the task creates the file before it reports
        // anything. It also comes before the end test, so `fd` is valid at the close after the
        // loop.
        if (fd < 0) {
          fd = ::open(segment_path(i).c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) {
            error_ = io_error(fmt::format("Failed to open segment {} file: {}", i, segment_path(i).string()));
            return;
          }
        }
        if (available == 0 && done) break;
        // With 100000 bytes available, the first read asks for 65536 and the next for at least
        // 34464.
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(available, buffer.size()));
        // Reads at an explicit offset and never past the reported count, so it can run while the
        // task is still appending.
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(consumed));
        if (n < 0 && errno == EINTR) continue;
        // Reading nothing here is an error and not a reason to wait, because the task has already
        // reported these bytes as written.
        if (n <= 0) {
          error_ = n < 0 ? io_error(fmt::format("Failed to read segment {}", i))
                         : Error(fmt::format("Failed to read segment {}", i), Error("unexpected end of file"));
          ::close(fd);
          return;
        }
        const std::string_view block(buffer.data(), static_cast<size_t>(n));
        if (!out.write_all(block)) {
          error_ = io_error(fmt::format("Failed to write merged segment {}", i));
          ::close(fd);
          return;
        }
        consumed += static_cast<std::uint64_t>(n);
        merged_.fetch_add(static_cast<std::uint64_t>(n));
        if (Progress* p = progress_.load()) p->inc(static_cast<std::uint64_t>(n));
      }
      total += consumed;
      ::close(fd);
    }
    if (!out.close()) {
      error_ = io_error("Failed to flush merged file");
      return;
    }
    // Set only when the whole copy and the close went well. The caller compares the total with the
    // announced size.
    result_ = Merged{total};
  }

  fs::path folder_;
  fs::path temp_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Bytes reported per segment. The vector never changes its length after construction, which is
  // why size() is read without the lock.
  std::vector<std::uint64_t> written_;
  std::vector<bool> done_;
  bool abort_ = false;
  std::atomic<std::uint64_t> merged_{0};
  std::atomic<Progress*> progress_{nullptr};
  std::optional<Error> error_;
  Merged result_;
  Clock::time_point start_;
  // joinable() is tested before each join, so the destructor may run after stop() or finish() has
  // already joined it.
  std::thread worker_;
};

struct SegmentResult {
  size_t index;
  fs::path path;
  std::uint64_t bytes;
};

// Progress shared by the segment tasks.
struct SegmentProgress {
  std::shared_ptr<BarDisplay> display;  // terminal: one bar per segment, then the total bar
  size_t total_bar = 0;
  std::shared_ptr<LineProgress> line;  // otherwise
  FollowingMerge* merge = nullptr;     // follows the bytes on disk
};

// "bytes {start}-{end}/{total}" exactly.
bool content_range_matches(const std::optional<std::string>& value, const ByteRange& r, std::uint64_t size) {
  // For bytes 0 to 499 of 2000 the header must read "bytes 0-499/2000". The total is compared too,
  // so a file whose size changed since the HEAD request is refused.
  if (!value) return false;
  return *value == fmt::format("bytes {}-{}/{}", r.start, r.end, size);
}

// Fetches one range into its own file. Several of these run at once, sharing the progress object
// and the merge. On an error the partial file is left for the caller, which deletes the whole
// folder.
Expected<SegmentResult> download_segment(const HttpClient& client, const DownloadOptions& o, std::stop_token stop,
                                         size_t i, ByteRange range, std::uint64_t size, const fs::path& folder,
                                         SegmentProgress& progress) {
  const fs::path path = folder / (".segment_" + std::to_string(i));
  HttpRequest request = base_request(o, stop);
  request.headers.emplace_back("Range", fmt::format("bytes={}-{}", range.start, range.end));
  // Both ends of a range are included: 0 to 499 is 500 bytes.
  const std::uint64_t expected_len = range.end - range.start + 1;
  std::unique_ptr<OutFile> file;
  std::optional<Error> sink_error;
  std::optional<std::string> wrong_range;
  std::optional<long> status_seen;
  std::uint64_t bytes = 0;
  request.stream_body = [&](long status, const Headers& headers) -> bool {
    // Kept outside the response because send() may still return an error after the head was seen,
    // and the status then explains more.
    status_seen = status;
    if (status != 206) return false;
    const auto cr = header_of(headers, "content-range");
    if (!content_range_matches(cr, range, size)) {
      wrong_range = cr.value_or("(none)");
      return false;
    }
    file = std::make_unique<OutFile>(path);
    if (!file->ok()) sink_error = io_error("Failed to create segment file: " + path.string());
    return true;
  };
  request.on_chunk = [&](std::string_view chunk) -> bool {
    if (sink_error) return false;
    // Tested before writing, so surplus bytes never reach the merged file. With 450 of 500 bytes
    // written, a chunk of 100 is refused.
    if (bytes + chunk.size() > expected_len) {
      sink_error = Error(fmt::format("Segment {} returned more than the {} bytes of its range", i, expected_len));
      return false;
    }
    if (!file->write_all(chunk)) {
      sink_error = io_error(fmt::format("Failed to write to segment {} file", i));
      return false;
    }
    bytes += chunk.size();
    // Comes after the write, because the merge thread may read these bytes as soon as it is told.
    if (progress.merge) progress.merge->wrote(i, chunk.size());
    if (progress.display) {
      progress.display->inc(i, chunk.size());
      progress.display->inc(progress.total_bar, chunk.size());
    }
    if (progress.line) progress.line->inc(chunk.size());
    return true;
  };
  auto response = client.send(request);
  if (sink_error) return unexpected(*sink_error);
  const auto status_error = [&](long status, const std::string& body) -> Error {
    // A 200 answer carries the complete file and not the range, so its body cannot be used as a
    // segment.
    if (status == 200) {
      return Error(fmt::format(
          "Segment {}: server returned 200 OK instead of 206 Partial Content. The server may not support Range "
          "requests despite advertising Accept-Ranges.",
          i));
    }
    return Error(fmt::format("Segment {} download failed with HTTP {}: {}", i, api::http::status_text(status), body));
  };
  const auto range_error = [&] {
    return Error(fmt::format("Segment {}: server answered with Content-Range {} for bytes {}-{} of {}", i,
                             wrong_range.value_or("(none)"), range.start, range.end, size));
  };
  // The most exact cause comes first: a wrong range, then a wrong status, then the transport
  // error. An open file means that a matching 206 had been accepted and its body was being read.
  if (!response) {
    if (wrong_range) return unexpected(range_error());
    if (status_seen && *status_seen != 206) return unexpected(status_error(*status_seen, ""));
    if (file)
      return unexpected(Error(fmt::format("Error reading segment {} stream", i), Error(response.error().message())));
    return unexpected(
        Error(fmt::format("Failed to start download for segment {}", i), Error(response.error().message())));
  }
  if (response->status != 206) return unexpected(status_error(response->status, response->body));
  if (wrong_range) return unexpected(range_error());
  // The empty file then fails the length check below, since a range holds at least one byte.
  if (!file) {
    // A 206 answer without a body.
    file = std::make_unique<OutFile>(path);
    if (!file->ok()) return unexpected(io_error("Failed to create segment file: " + path.string()));
  }
  if (!file->close()) return unexpected(io_error(fmt::format("Failed to flush segment {} file", i)));
  // Comes before finished(), so a short segment is never marked complete for the merge.
  if (bytes != expected_len) {
    return unexpected(
        Error(fmt::format("Segment {} ended after {} of the {} bytes of its range", i, bytes, expected_len)));
  }
  if (progress.display) progress.display->finish(i, fmt::format("segment {} done", i));
  if (progress.merge) progress.merge->finished(i);
  return SegmentResult{i, path, bytes};
}

// Runs `count` tasks with at most `limit` at once on `runtime` (or threads
// of our own without one) and waits for all.
template <typename F>
void run_bounded(utils::Runtime* runtime, size_t count, size_t limit, F&& task) {
  // The workers draw indices from this one counter, so each index is run once. With 10 tasks and a
  // limit of 4, four workers share them, and whichever is free takes the next.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i);
  };
  // A limit of zero still gives one worker, and a count of zero gives none.
  const size_t n = std::min(count, std::max<size_t>(1, limit));
  if (runtime != nullptr) {
    std::vector<std::future<void>> futures;
    for (size_t k = 0; k < n; ++k) futures.push_back(runtime->spawn(worker));
    // get() waits for the worker and passes on an exception it threw. The wait is needed because
    // the workers use locals of this function by reference.
    for (auto& f : futures) f.get();
  } else {
    // The threads are joined when the vector is destroyed at the end of this block.
    std::vector<std::jthread> threads;
    for (size_t k = 0; k < n; ++k) threads.emplace_back(worker);
  }
}

Expected<std::vector<SegmentResult>> download_segments(const HttpClient& client, const DownloadOptions& o,
                                                       std::stop_token stop, const std::vector<ByteRange>& ranges,
                                                       std::uint64_t size, const fs::path& folder,
                                                       SegmentProgress& progress) {
  // Guards `done` and `first_error`. The error kept is the first one to be reported, not that of
  // the lowest index.
  std::mutex mu;
  std::vector<SegmentResult> done;
  std::optional<Error> first_error;
  run_bounded(o.runtime, ranges.size(), o.connections, [&](size_t i) {
    auto r = download_segment(client, o, stop, i, ranges[i], size, folder, progress);
    std::lock_guard lock(mu);
    if (r)
      done.push_back(std::move(*r));
    else if (!first_error)
      first_error = r.error();
  });
  // No task is still running at this point, so the caller may delete the folder.
  if (first_error) return unexpected(*first_error);
  // Tasks end in any order, so the results are put back into index order.
  std::stable_sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return done;
}

// A finished result; none when the server cannot be split (the caller then
// uses one connection); or an error.
Expected<std::optional<DownloadResult>> try_parallel_download(const HttpClient& client, const DownloadOptions& o,
                                                              std::stop_token stop) {
  HttpRequest head = base_request(o, stop);
  head.method = "HEAD";
  auto probe = client.send(head);
  // A transport failure here ends the download, while an HTTP error status below only rules out
  // splitting.
  if (!probe) return unexpected(Error("Failed to send HEAD request", Error(probe.error().message())));
  if (!probe->success()) {
    logger()->debug("HEAD request returned {}; falling back to single connection",
                    api::http::status_text(probe->status));
    return std::optional<DownloadResult>();
  }
  const auto accept = probe->header("accept-ranges");
  if (!accept || !visible_ascii(*accept) || accept->find("bytes") == std::string::npos) {
    logger()->debug("Server does not advertise Accept-Ranges: bytes");
    return std::optional<DownloadResult>();
  }
  std::optional<std::uint64_t> size;
  if (auto cl = probe->header("content-length")) size = parse_u64(*cl);
  // An unknown size cannot be cut into ranges, and compute_byte_ranges throws on zero.
  if (!size || *size == 0) {
    logger()->debug("No content-length from HEAD response; cannot split into ranges");
    return std::optional<DownloadResult>();
  }
  const std::uint8_t c = o.connections;
  // force_parallel lifts only the size limit. Range support, a known size and two or more
  // connections are still required.
  const bool split = o.force_parallel || *size >= kParallelThreshold;
  if (!split || c < 2) {
    logger()->debug("File size ({} bytes) is below parallel threshold ({} bytes); using single connection", *size,
                    kParallelThreshold);
    return std::optional<DownloadResult>();
  }
  logger()->debug("File size ({} bytes) {} parallel threshold ({} bytes); using {} connections", *size,
                  o.force_parallel ? "forced past" : "meets or exceeds", kParallelThreshold, c);
  // Taken from the HEAD answer, since the name is needed before the first segment request is sent.
  const std::string name = choose_name(o, probe->headers);
  if (auto d = create_destination(o.destination); !d) return unexpected(d.error());
  const fs::path final_path = o.destination / name;
  const fs::path temp = o.destination / ("." + name + ".downloading");
  const auto ranges = compute_byte_ranges(*size, c);
  logger()->debug("Parallel download: {} bytes in {} segments ({} connections)", *size, ranges.size(), c);

  SegmentProgress progress;
  if (o.interactive.value_or(is_interactive())) {
    progress.display = std::make_shared<BarDisplay>(std::cout);
    // The segment bars are added first, in index order, because the tasks address bar i by their
    // segment index. The total bar comes after them.
    for (size_t i = 0; i < ranges.size(); ++i) {
      progress.display->add(BarDisplay::Style::Segment, ranges[i].end - ranges[i].start + 1, "", i);
    }
    progress.total_bar = progress.display->add(BarDisplay::Style::Download, *size, "Downloading " + name);
  } else {
    progress.line = std::make_shared<LineProgress>("download", name, *size, std::cout);
  }
  const fs::path folder = o.destination / ("." + name + ".segments");
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return unexpected(io_error("Failed to create segment directory: " + folder.string(), ec));
  }
  // Deletes both the folder and the partial output. The merge worker must have ended by then, or
  // it could still be writing there.
  auto fail = [&](Error e) -> Expected<std::optional<DownloadResult>> {
    remove_tree_quietly(folder);
    remove_quietly(temp);
    return unexpected(std::move(e));
  };
  // Starts its thread at once, so the folder and the destination must exist by now. It outlives
  // the segment tasks, which hold a plain pointer to it, because download_segments waits for them.
  FollowingMerge merge(ranges.size(), folder, temp);
  progress.merge = &merge;
  const auto start = Clock::now();
  auto segments = download_segments(client, o, stop, ranges, *size, folder, progress);
  if (!segments) {
    // The failed segment was never marked finished, so the worker would wait for it without end
    // unless it is told to stop.
    merge.stop();
    return fail(segments.error());
  }
  const std::string elapsed = fmt::format("{:.1f}", std::chrono::duration<double>(Clock::now() - start).count());
  if (progress.display) {
    progress.display->finish(progress.total_bar, "Downloaded " + name + " in " + elapsed + "s");
    for (size_t i = 0; i < ranges.size(); ++i) progress.display->finish_and_clear(i);
  } else {
    progress.line->finish_msg("Downloaded " + name);
  }
  std::uint64_t received = 0;
  for (const auto& seg : *segments) received += seg.bytes;
  auto merged = merge.finish(received, o.interactive);
  if (!merged) return fail(merged.error());
  // The segments have already been checked one by one; this checks that the merge copied all of
  // them.
  if (merged->total != *size) {
    return fail(Error(fmt::format("Download of {} has {} bytes; the server announced {}", name, merged->total, *size)));
  }
  auto placed = verify_and_place(o, merged->total, temp, final_path, name);
  if (!placed) return fail(placed.error());
  remove_tree_quietly(folder);
  return std::optional<DownloadResult>(DownloadResult{final_path, placed->md5, merged->total, placed->sha256});
}

}  // namespace

// Accepts any https address, but plain http only for the local machine. Prefixes passed to
// lower_prefix must be lowercase, since only the URL side is lowered.
bool secure_url(std::string_view url) {
  auto lower_prefix = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    }
    return true;
  };
  if (lower_prefix("https://")) return true;
  if (!lower_prefix("http://")) return false;
  std::string_view rest = url.substr(7);
  const size_t end = rest.find_first_of("/?#");
  // When no delimiter is found, `end` is npos and the whole rest is the authority.
  const std::string_view authority = rest.substr(0, end);
  // In "localhost:80@other" the host is "other", yet the cut at the first colon below would read
  // "localhost".
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // An IPv6 host holds colons itself, so the port is looked for only after the bracket:
  // "[::1]:8080" gives "[::1]", and "[::1]x" is refused.
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string h(host);
  for (char& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Compared as a whole, so a longer name such as "localhost.other" does not pass.
  return h == "127.0.0.1" || h == "[::1]" || h == "localhost";
}

// Cuts the file into ranges with both ends included, without gaps or overlap; the last one takes
// the remainder. For 10 bytes in 3 segments the share is 3, giving 0-2, 3-5 and 6-9.
std::vector<ByteRange> compute_byte_ranges(std::uint64_t total, std::uint8_t segments) {
  if (segments == 0) throw std::logic_error("segments must be > 0");
  if (total == 0) throw std::logic_error("total_size must be > 0");
  // The share would be zero here, and the end of the first range would wrap below zero. So 3 bytes
  // for 8 segments give the one range 0-2.
  if (total < segments) return {ByteRange{0, total - 1}};
  const std::uint64_t q = total / segments;
  std::vector<ByteRange> out;
  for (std::uint64_t i = 0; i + 1 < segments; ++i) out.push_back({i * q, (i + 1) * q - 1});
  out.push_back({(segments - 1) * q, total - 1});
  return out;
}

// Keeps what follows the last slash or backslash, so the result cannot lead out of the directory
// it is joined to. "a/" leaves nothing and is refused. A NUL is refused because the path given to
// open() would end at it.
std::optional<std::string> safe_file_name(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> filename_from_url(std::string_view url) {
  const size_t slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  last = last.substr(0, last.find('?'));
  // A last part without a dot is not taken for a file name: "files/latest" gives nothing, and
  // "files/a.zip?v=2" gives "a.zip".
  if (last.empty() || last.find('.') == std::string_view::npos) return std::nullopt;
  return safe_file_name(last);
}

// Takes a.zip from a value like: attachment; filename="a.zip"; size=5. Only the plain "filename="
// key is matched, not the "filename*=" form.
std::optional<std::string> filename_from_response(const Headers& headers) {
  const auto value = header_of(headers, "content-disposition");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  constexpr std::string_view kKey = "filename=";
  const size_t at = value->find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*value).substr(at + kKey.size());
  // The text ends at a second "filename=" or at the next semicolon, whichever comes first. Quotes
  // are stripped only after that, double ones before single ones.
  rest = rest.substr(0, rest.find(kKey));
  rest = rest.substr(0, rest.find(';'));
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  while (!rest.empty() && rest.front() == '\'') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\'') rest.remove_suffix(1);
  return safe_file_name(rest);
}

Expected<DownloadResult> download_file_public(std::optional<std::string> file_name, std::string url,
                                              fs::path destination, std::uint8_t connections, bool force_parallel,
                                              ExpectedContent expected) {
  // Options not set here keep the defaults of DownloadOptions.
  DownloadOptions o;
  o.file_name = std::move(file_name);
  o.url = std::move(url);
  o.destination = std::move(destination);
  o.connections = connections;
  o.force_parallel = force_parallel;
  o.expected = std::move(expected);
  return download_file_impl(o);
}

Expected<DownloadResult> download_file_impl(const DownloadOptions& options) {
  DownloadOptions o = options;
  // The options are copied so that zero connections can be turned into one.
  if (o.connections == 0) o.connections = 1;
  logger()->debug("Starting download from {} with {} connection(s), force_parallel={}", o.url, o.connections,
                  o.force_parallel);
  // Comes before the client is built, so a refused address causes no network traffic.
  if (!secure_url(o.url)) {
    return unexpected(Error("Refusing to download " + o.url + ": only https addresses are allowed"));
  }
  api::http::HttpClientConfig config;
  config.timeout_secs = 0;
  config.connect_timeout_secs = 10;
  auto client = api::http::build_http_client_with_config(config);
  if (!client) return unexpected(Error("Failed to build HTTP client", Error(client.error().message())));
  const std::stop_token stop = o.stop;
  if (o.connections >= 2) {
    auto parallel = try_parallel_download(*client, o, stop);
    // An error is final. Only an empty result, which means the file was not split, leads on to the
    // single connection.
    if (!parallel) return unexpected(parallel.error());
    if (*parallel) return std::move(**parallel);
    logger()->info("Server does not support range requests; falling back to single-connection download");
  }
  return single_download(*client, o, stop);
}

}  // namespace qlix_lib::core::tools::download
