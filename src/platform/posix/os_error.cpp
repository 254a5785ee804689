/*
 * Turns errno values into the program's own error kinds and into message text. The two conversions
 * are independent: one is a fixed switch, the other asks the C library through strerror_r. The
 * last function captures errno itself, so it has to run directly after the failed call, before
 * another library call can overwrite the value.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/io_error.h"

namespace converter::platform {

// A code without a case, 0 included, becomes Uncategorized, so the function gives a kind for every
// input.
ErrorKind kind_from_os_code(std::int32_t code) {
  switch (code) {
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EBUSY: return ErrorKind::ResourceBusy;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case EDEADLK: return ErrorKind::Deadlock;
    case EDQUOT: return ErrorKind::FilesystemQuotaExceeded;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EFBIG: return ErrorKind::FileTooLarge;
    case EHOSTUNREACH: return ErrorKind::HostUnreachable;
    case EINTR: return ErrorKind::Interrupted;
    case EINVAL: return ErrorKind::InvalidInput;
    case EISDIR: return ErrorKind::IsADirectory;
    case ELOOP: return ErrorKind::FilesystemLoop;
    case ENOENT: return ErrorKind::NotFound;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case ENOSPC: return ErrorKind::StorageFull;
    case ENOSYS: return ErrorKind::Unsupported;
    case EMLINK: return ErrorKind::TooManyLinks;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case ENETDOWN: return ErrorKind::NetworkDown;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    case ENOTCONN: return ErrorKind::NotConnected;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case ESPIPE: return ErrorKind::NotSeekable;
    case ESTALE: return ErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ETXTBSY: return ErrorKind::ExecutableFileBusy;
    case EXDEV: return ErrorKind::CrossesDevices;
    // Both denials share one kind, so callers can tell them apart only by the code.
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    // EWOULDBLOCK equals EAGAIN on Linux; a second label for it would not compile there.
    case EAGAIN: return ErrorKind::WouldBlock;
    default: return ErrorKind::Uncategorized;
  }
}

namespace {
// strerror_r comes in two flavours; overloads pick whichever the C library has.
[[maybe_unused]] const char* message_of(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
// The GNU flavour may return a fixed string and leave the buffer untouched, so the returned
// pointer counts, not the buffer.
[[maybe_unused]] const char* message_of(const char* result, const char* /*buffer*/) { return result; }
}  // namespace

std::string os_error_message(std::int32_t code) {
  char buffer[256] = {};
  const char* text = message_of(strerror_r(code, buffer, sizeof buffer), buffer);
  // Null comes from the int flavour when it fails; code 9999 then gives "Unknown error 9999".
  std::string message = text != nullptr ? text : "Unknown error " + std::to_string(code);
  // Trailing blanks and line ends go, so that the text can stand inside a longer line; an
  // all-blank message ends up empty.
  while (!message.empty() &&
         (message.back() == ' ' || message.back() == '\n' || message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  return message;
}

IoError IoError::last_os_error() { return from_os(errno); }

}  // namespace converter::platform
