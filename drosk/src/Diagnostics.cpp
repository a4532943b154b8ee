#include "drosk/Diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace drosk::detail {

namespace {

struct ErrnoName {
  const char* name;
  int value;
};

// Alphabetical; the first entry with a value wins (EAGAIN before
// EWOULDBLOCK). Values are this platform's.
constexpr ErrnoName kErrnoNames[] = {
    {"E2BIG", E2BIG}, {"EACCES", EACCES}, {"EADDRINUSE", EADDRINUSE},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL}, {"EAFNOSUPPORT", EAFNOSUPPORT}, {"EAGAIN", EAGAIN},
    {"EALREADY", EALREADY}, {"EBADF", EBADF}, {"EBADMSG", EBADMSG}, {"EBUSY", EBUSY},
    {"ECANCELED", ECANCELED}, {"ECHILD", ECHILD}, {"ECONNABORTED", ECONNABORTED},
    {"ECONNREFUSED", ECONNREFUSED}, {"ECONNRESET", ECONNRESET}, {"EDEADLK", EDEADLK},
    {"EDESTADDRREQ", EDESTADDRREQ}, {"EDOM", EDOM}, {"EDQUOT", EDQUOT}, {"EEXIST", EEXIST},
    {"EFAULT", EFAULT}, {"EFBIG", EFBIG}, {"EHOSTDOWN", EHOSTDOWN},
    {"EHOSTUNREACH", EHOSTUNREACH}, {"EIDRM", EIDRM}, {"EILSEQ", EILSEQ},
    {"EINPROGRESS", EINPROGRESS}, {"EINTR", EINTR}, {"EINVAL", EINVAL}, {"EIO", EIO},
    {"EISCONN", EISCONN}, {"EISDIR", EISDIR}, {"ELOOP", ELOOP}, {"EMFILE", EMFILE},
    {"EMLINK", EMLINK}, {"EMSGSIZE", EMSGSIZE}, {"EMULTIHOP", EMULTIHOP},
    {"ENAMETOOLONG", ENAMETOOLONG}, {"ENETDOWN", ENETDOWN}, {"ENETRESET", ENETRESET},
    {"ENETUNREACH", ENETUNREACH}, {"ENFILE", ENFILE}, {"ENOBUFS", ENOBUFS},
    {"ENODATA", ENODATA}, {"ENODEV", ENODEV}, {"ENOENT", ENOENT}, {"ENOEXEC", ENOEXEC},
    {"ENOLCK", ENOLCK}, {"ENOLINK", ENOLINK}, {"ENOMEM", ENOMEM}, {"ENOMSG", ENOMSG},
    {"ENOPROTOOPT", ENOPROTOOPT}, {"ENOSPC", ENOSPC}, {"ENOSR", ENOSR}, {"ENOSTR", ENOSTR},
    {"ENOSYS", ENOSYS}, {"ENOTBLK", ENOTBLK}, {"ENOTCONN", ENOTCONN}, {"ENOTDIR", ENOTDIR},
    {"ENOTEMPTY", ENOTEMPTY}, {"ENOTRECOVERABLE", ENOTRECOVERABLE}, {"ENOTSOCK", ENOTSOCK},
    {"ENOTTY", ENOTTY}, {"ENXIO", ENXIO}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"EOVERFLOW", EOVERFLOW}, {"EOWNERDEAD", EOWNERDEAD}, {"EPERM", EPERM},
    {"EPFNOSUPPORT", EPFNOSUPPORT}, {"EPIPE", EPIPE}, {"EPROTO", EPROTO},
    {"EPROTONOSUPPORT", EPROTONOSUPPORT}, {"EPROTOTYPE", EPROTOTYPE}, {"ERANGE", ERANGE},
    {"EREMOTE", EREMOTE}, {"EROFS", EROFS}, {"ESHUTDOWN", ESHUTDOWN},
    {"ESOCKTNOSUPPORT", ESOCKTNOSUPPORT}, {"ESPIPE", ESPIPE}, {"ESRCH", ESRCH},
    {"ESTALE", ESTALE}, {"ETIME", ETIME}, {"ETIMEDOUT", ETIMEDOUT},
    {"ETOOMANYREFS", ETOOMANYREFS}, {"ETXTBSY", ETXTBSY}, {"EUSERS", EUSERS},
    {"EWOULDBLOCK", EWOULDBLOCK}, {"EXDEV", EXDEV},
};
static_assert(sizeof(kErrnoNames) / sizeof(kErrnoNames[0]) == 88);

// Decimal digits of v into buf (no allocation); returns the start.
char* toDecimal(std::uint64_t v, char (&buf)[21]) noexcept {
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v);
  return p;
}

void writeDecimal(std::uint64_t v) noexcept {
  char buf[21];
  writeStderr(toDecimal(v, buf));
}

}  // namespace

const char* errnoName(int err) noexcept {
  for (const auto& e : kErrnoNames)
    if (e.value == err) return e.name;
  return "<unknown>";
}

void writeStderr(const char* p, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t r = ::write(2, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    p += r;
    n -= std::size_t(r);
  }
}

void writeStderr(const char* s) noexcept { writeStderr(s, std::strlen(s)); }

void flushStderr() noexcept {
  while (::fsync(2) != 0 && errno == EINTR) {
  }
}

void fatal_assert_report_impl(const fatal_assert_arg* arg, int error, ...) noexcept {
  if (arg->expr) {
    writeStderr("\n\nAssertion failure: ");
    writeStderr(arg->expr);
  }
  if (arg->msg_types && arg->msg_types[0] != kFatalArgEnd) {
    writeStderr("\nMessage: ");
    va_list ap;
    va_start(ap, error);
    for (const std::uint8_t* t = arg->msg_types; *t != kFatalArgEnd; ++t) {
      if (*t == kFatalArgString) {
        const char* s = va_arg(ap, const char*);
        writeStderr(s ? s : "(null)");
      } else if (*t == kFatalArgUInt) {
        writeDecimal(va_arg(ap, std::uint64_t));
      }
    }
    va_end(ap);
  }
  writeStderr("\nFile: ");
  writeStderr(arg->file);
  writeStderr("\nLine: ");
  writeDecimal(arg->line);
  writeStderr("\nFunction: ");
  writeStderr(arg->function);
  if (error != 0) {
    writeStderr("\nError: ");
    if (error < 0) {
      writeStderr("-");
      writeDecimal(std::uint64_t(-static_cast<std::int64_t>(error)));
    } else {
      writeDecimal(std::uint64_t(error));
    }
    writeStderr(" (");
    writeStderr(errnoName(error));
    writeStderr(")");
  }
  writeStderr("\n");
  flushStderr();
  std::abort();
}

}  // namespace drosk::detail
