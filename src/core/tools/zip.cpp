#include "core/tools/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "utils/shared_library.h"

namespace qlix_lib::core::tools::zip {

namespace fs = std::filesystem;

namespace {

// zlib's functions, loaded on the first archive.
struct ZlibApi {
  decltype(&inflateInit2_) inflate_init2;
  decltype(&inflate) inflate_fn;
  decltype(&inflateEnd) inflate_end;
  decltype(&crc32) crc32_fn;
};

Expected<const ZlibApi*, std::string> zlib() {
  static const utils::LoadedApi<ZlibApi> loaded = [] {
    utils::LoadedApi<ZlibApi> out;
    utils::SharedLibrary library("libz.so.1", "zlib");
    if (!library.open(out.error)) return out;
    auto r = [&](const char* name, auto& slot) { return library.resolve(name, slot, out.error); };
    (void)(r("inflateInit2_", out.api.inflate_init2) && r("inflate", out.api.inflate_fn) &&
           r("inflateEnd", out.api.inflate_end) && r("crc32", out.api.crc32_fn));
    return out;
  }();
  return loaded.get();
}

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

bool pread_all(int fd, void* buf, size_t n, std::uint64_t offset) {
  auto* out = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

Error damaged(const std::string& why) { return Error("Failed to read ZIP archive", Error(why)); }

// The zip64 extended information of a central record: the fields that the
// record marks with all ones, in their fixed order.
void apply_zip64(Entry& e, const unsigned char* extra, size_t len, bool size_max, bool comp_max, bool offset_max) {
  size_t pos = 0;
  while (pos + 4 <= len) {
    const std::uint16_t id = u16(extra + pos);
    const std::uint16_t n = u16(extra + pos + 2);
    if (pos + 4 + n > len) return;
    if (id == 0x0001) {
      const unsigned char* p = extra + pos + 4;
      size_t left = n;
      auto take = [&](std::uint64_t& field) {
        if (left < 8) return;
        field = u64(p);
        p += 8;
        left -= 8;
      };
      if (size_max) take(e.size);
      if (comp_max) take(e.compressed_size);
      if (offset_max) take(e.local_header_offset);
      return;
    }
    pos += 4 + n;
  }
}

}  // namespace

std::optional<std::uint32_t> Entry::unix_mode() const {
  if (external_attributes == 0) return std::nullopt;
  if ((external_attributes >> 16) != 0) return external_attributes >> 16;
  if (made_by_host == 0) {
    std::uint32_t mode = (external_attributes & 0x10) ? 040775 : 0100664;
    if (external_attributes & 0x01) mode &= 0140555;
    return mode;
  }
  if (made_by_host == 3) return 0u;
  return std::nullopt;
}

std::optional<fs::path> Entry::enclosed_name() const {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  fs::path out;
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
      out = out.parent_path();
    } else if (!part.empty() && part != ".") {
      ++depth;
      out /= part;
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Archive::Archive(Archive&& o) noexcept : fd_(o.fd_), file_size_(o.file_size_), entries_(std::move(o.entries_)) {
  o.fd_ = -1;
}

Archive::~Archive() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<Archive> Archive::open(const fs::path& path) {
  Archive a;
  a.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (a.fd_ < 0) return unexpected(Error("Failed to open archive for extraction", Error(IoError::last().message())));
  struct stat st {};
  if (::fstat(a.fd_, &st) != 0) {
    return unexpected(Error("Failed to open archive for extraction", Error(IoError::last().message())));
  }
  a.file_size_ = static_cast<std::uint64_t>(st.st_size);
  // The end-of-central-directory record lies in the last 64 KiB + 22 bytes.
  const std::uint64_t tail = std::min<std::uint64_t>(a.file_size_, 65535 + 22);
  if (tail < 22) return unexpected(damaged("invalid Zip archive: file too small"));
  std::vector<unsigned char> buf(tail);
  if (!pread_all(a.fd_, buf.data(), tail, a.file_size_ - tail)) return unexpected(damaged("cannot read the archive"));
  std::optional<size_t> eocd;
  for (size_t i = tail - 22 + 1; i-- > 0;) {
    if (u32(&buf[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return unexpected(damaged("invalid Zip archive: could not find central directory end"));
  const unsigned char* e = &buf[*eocd];
  if (u16(e + 4) != 0 || u16(e + 6) != 0) return unexpected(damaged("multi-disk archives are not supported"));
  std::uint64_t count = u16(e + 10);
  std::uint64_t cd_size = u32(e + 12);
  std::uint64_t cd_offset = u32(e + 16);
  const std::uint64_t eocd_pos = a.file_size_ - tail + *eocd;
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd_pos >= 20) {
    unsigned char loc[20];
    if (pread_all(a.fd_, loc, 20, eocd_pos - 20) && u32(loc) == 0x07064b50) {
      unsigned char z[56];
      const std::uint64_t z_off = u64(loc + 8);
      if (!pread_all(a.fd_, z, 56, z_off) || u32(z) != 0x06064b50) {
        return unexpected(damaged("invalid Zip64 end of central directory"));
      }
      count = u64(z + 32);
      cd_size = u64(z + 40);
      cd_offset = u64(z + 48);
    }
  }
  if (cd_offset > a.file_size_ || cd_size > a.file_size_ - cd_offset) {
    return unexpected(damaged("invalid Zip archive: central directory outside the file"));
  }
  if (count > cd_size / 46 + 1) return unexpected(damaged("invalid Zip archive: too many entries"));
  std::vector<unsigned char> cd(cd_size);
  if (cd_size > 0 && !pread_all(a.fd_, cd.data(), cd_size, cd_offset)) {
    return unexpected(damaged("cannot read the central directory"));
  }
  size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (pos + 46 > cd.size() || u32(&cd[pos]) != 0x02014b50) {
      return unexpected(damaged("invalid Zip archive: bad central directory record"));
    }
    const unsigned char* r = &cd[pos];
    Entry entry;
    entry.made_by_host = r[5];
    entry.flags = u16(r + 8);
    entry.method = u16(r + 10);
    entry.crc32 = u32(r + 16);
    entry.compressed_size = u32(r + 20);
    entry.size = u32(r + 24);
    const size_t name_len = u16(r + 28), extra_len = u16(r + 30), comment_len = u16(r + 32);
    entry.external_attributes = u32(r + 38);
    entry.local_header_offset = u32(r + 42);
    if (pos + 46 + name_len + extra_len + comment_len > cd.size()) {
      return unexpected(damaged("invalid Zip archive: record runs past the central directory"));
    }
    entry.name.assign(reinterpret_cast<const char*>(r + 46), name_len);
    apply_zip64(entry, r + 46 + name_len, extra_len, entry.size == 0xFFFFFFFF, entry.compressed_size == 0xFFFFFFFF,
                entry.local_header_offset == 0xFFFFFFFF);
    a.entries_.push_back(std::move(entry));
    pos += 46 + name_len + extra_len + comment_len;
  }
  return a;
}

Expected<void> Archive::read(const Entry& entry, const std::function<bool(std::string_view)>& sink) const {
  if (entry.flags & 0x0001) return unexpected(damaged("encrypted entries are not supported: " + entry.name));
  unsigned char local[30];
  if (entry.local_header_offset > file_size_ || !pread_all(fd_, local, 30, entry.local_header_offset) ||
      u32(local) != 0x04034b50) {
    return unexpected(damaged("bad local header of " + entry.name));
  }
  const std::uint64_t data = entry.local_header_offset + 30 + u16(local + 26) + u16(local + 28);
  if (data > file_size_ || entry.compressed_size > file_size_ - data) {
    return unexpected(damaged("entry data outside the file: " + entry.name));
  }
  auto z = zlib();
  if (!z) return unexpected(Error("Failed to read ZIP archive", Error(z.error())));
  const ZlibApi& api = **z;
  uLong crc = api.crc32_fn(0, nullptr, 0);
  std::uint64_t produced = 0;
  std::vector<unsigned char> in(std::size_t{1} << 16);
  std::vector<unsigned char> out(std::size_t{1} << 17);
  auto emit = [&](const unsigned char* p, size_t n) -> Expected<void> {
    produced += n;
    if (produced > entry.size) return unexpected(damaged("entry is larger than it declares: " + entry.name));
    crc = api.crc32_fn(crc, p, static_cast<uInt>(n));
    if (!sink(std::string_view(reinterpret_cast<const char*>(p), n))) return unexpected(Error("write"));
    return {};
  };
  std::uint64_t offset = data;
  std::uint64_t left = entry.compressed_size;
  if (entry.method == 0) {
    if (entry.compressed_size != entry.size) return unexpected(damaged("stored entry with two sizes: " + entry.name));
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, in.size()));
      if (!pread_all(fd_, in.data(), n, offset)) return unexpected(damaged("cannot read " + entry.name));
      if (auto r = emit(in.data(), n); !r) return r;
      offset += n;
      left -= n;
    }
  } else if (entry.method == 8) {
    z_stream s{};
    if (api.inflate_init2(&s, -15, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) {
      return unexpected(damaged("cannot start inflating " + entry.name));
    }
    struct End {
      const ZlibApi& api;
      z_stream& s;
      ~End() { api.inflate_end(&s); }
    } end{api, s};
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (s.avail_in == 0) {
        if (left == 0) return unexpected(damaged("truncated data of " + entry.name));
        const size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, in.size()));
        if (!pread_all(fd_, in.data(), n, offset)) return unexpected(damaged("cannot read " + entry.name));
        offset += n;
        left -= n;
        s.next_in = in.data();
        s.avail_in = static_cast<uInt>(n);
      }
      s.next_out = out.data();
      s.avail_out = static_cast<uInt>(out.size());
      rc = api.inflate_fn(&s, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return unexpected(damaged("corrupt deflate data in " + entry.name));
      const size_t n = out.size() - s.avail_out;
      if (n > 0) {
        if (auto r = emit(out.data(), n); !r) return r;
      }
    }
  } else {
    return unexpected(damaged("unsupported compression method " + std::to_string(entry.method) + ": " + entry.name));
  }
  if (produced != entry.size) return unexpected(damaged("entry is shorter than it declares: " + entry.name));
  if (static_cast<std::uint32_t>(crc) != entry.crc32) return unexpected(damaged("CRC-32 mismatch in " + entry.name));
  return {};
}

}  // namespace qlix_lib::core::tools::zip
