/*
 * Turns Windows error numbers into the program's error kinds and into readable text. The numbers
 * travel as signed 32-bit values and are cast back to DWORD before they are compared or looked up.
 * The kind comes from a fixed table, while the text is asked from the system each time and
 * converted from UTF-16. last_os_error() is the entry point right after a failed call, as it picks
 * up the calling thread's last error.
 */
#include <windows.h>

#include <string>

#include <fmt/format.h>

#include "platform/io_error.h"
#include "platform/win32/native.h"

namespace converter::platform {

namespace {

// Error codes that the mingw-w64 headers lack.
constexpr DWORD kErrorDirectoryNotSupported = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
constexpr DWORD kErrorDiskQuotaExceeded = 1295;     // ERROR_DISK_QUOTA_EXCEEDED
constexpr DWORD kErrorDriverCancelTimeout = 1447;   // ERROR_DRIVER_CANCEL_TIMEOUT
constexpr DWORD kErrorResourceCallTimedOut = 5910;  // ERROR_RESOURCE_CALL_TIMED_OUT

}  // namespace

ErrorKind kind_from_os_code(std::int32_t code) {
  // The cast restores the unsigned number, so a code with the top bit set, negative as
  // std::int32_t, compares correctly with the DWORD constants.
  switch (static_cast<DWORD>(code)) {
    case ERROR_ACCESS_DENIED: return ErrorKind::PermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return ErrorKind::AlreadyExists;
    case ERROR_BROKEN_PIPE:
    // ERROR_NO_DATA is what a write gets when the pipe is being closed, so it means the same to a
    // writer as ERROR_BROKEN_PIPE.
    case ERROR_NO_DATA: return ErrorKind::BrokenPipe;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ErrorKind::NotFound;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return ErrorKind::InvalidFilename;
    case ERROR_INVALID_PARAMETER: return ErrorKind::InvalidInput;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ErrorKind::OutOfMemory;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case kErrorDriverCancelTimeout:
    case ERROR_OPERATION_ABORTED:
    case ERROR_SERVICE_REQUEST_TIMEOUT:
    case ERROR_COUNTER_TIMEOUT:
    case ERROR_TIMEOUT:
    case kErrorResourceCallTimedOut:
    case ERROR_CTX_MODEM_RESPONSE_TIMEOUT:
    case ERROR_CTX_CLIENT_QUERY_TIMEOUT:
    case FRS_ERR_SYSVOL_POPULATE_TIMEOUT:
    case ERROR_DS_TIMELIMIT_EXCEEDED:
    case DNS_ERROR_RECORD_TIMED_OUT:
    case ERROR_IPSEC_IKE_TIMED_OUT:
    case ERROR_RUNLEVEL_SWITCH_TIMEOUT:
    case ERROR_RUNLEVEL_SWITCH_AGENT_TIMEOUT: return ErrorKind::TimedOut;
    case ERROR_CALL_NOT_IMPLEMENTED: return ErrorKind::Unsupported;
    case ERROR_HOST_UNREACHABLE: return ErrorKind::HostUnreachable;
    case ERROR_NETWORK_UNREACHABLE: return ErrorKind::NetworkUnreachable;
    case ERROR_DIRECTORY: return ErrorKind::NotADirectory;
    // The neighbouring codes are opposites: ERROR_DIRECTORY reports a name that is no folder, this
    // one a folder where the operation does not take one.
    case kErrorDirectoryNotSupported: return ErrorKind::IsADirectory;
    case ERROR_DIR_NOT_EMPTY: return ErrorKind::DirectoryNotEmpty;
    case ERROR_WRITE_PROTECT: return ErrorKind::ReadOnlyFilesystem;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ErrorKind::StorageFull;
    case ERROR_SEEK_ON_DEVICE: return ErrorKind::NotSeekable;
    case kErrorDiskQuotaExceeded: return ErrorKind::FilesystemQuotaExceeded;
    case ERROR_FILE_TOO_LARGE: return ErrorKind::FileTooLarge;
    case ERROR_BUSY: return ErrorKind::ResourceBusy;
    case ERROR_POSSIBLE_DEADLOCK: return ErrorKind::Deadlock;
    case ERROR_NOT_SAME_DEVICE: return ErrorKind::CrossesDevices;
    case ERROR_TOO_MANY_LINKS: return ErrorKind::TooManyLinks;
    case ERROR_CANT_RESOLVE_FILENAME: return ErrorKind::FilesystemLoop;
    // Windows Sockets errors share the number space.
    case WSAEACCES: return ErrorKind::PermissionDenied;
    case WSAEADDRINUSE: return ErrorKind::AddrInUse;
    case WSAEADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case WSAECONNABORTED: return ErrorKind::ConnectionAborted;
    case WSAECONNREFUSED: return ErrorKind::ConnectionRefused;
    case WSAECONNRESET: return ErrorKind::ConnectionReset;
    case WSAEINVAL: return ErrorKind::InvalidInput;
    case WSAENOTCONN: return ErrorKind::NotConnected;
    case WSAEWOULDBLOCK: return ErrorKind::WouldBlock;
    case WSAETIMEDOUT: return ErrorKind::TimedOut;
    case WSAEHOSTUNREACH: return ErrorKind::HostUnreachable;
    case WSAENETDOWN: return ErrorKind::NetworkDown;
    case WSAENETUNREACH: return ErrorKind::NetworkUnreachable;
    case WSAEDQUOT: return ErrorKind::FilesystemQuotaExceeded;
    // A number outside the table still keeps its meaning for the user through os_error_message(),
    // which does not depend on the kind.
    default: return ErrorKind::Uncategorized;
  }
}

std::string os_error_message(std::int32_t code) {
  const auto number = static_cast<DWORD>(code);
  // System texts can hold placeholders such as %1. No arguments are passed below, so the inserts
  // must be ignored or FormatMessageW would try to fill them.
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  // NTSTATUS values marked as such come with the texts of ntdll.
  constexpr DWORD kFacilityNtBit = 0x10000000;
  if ((number & kFacilityNtBit) != 0) {
    module = ::GetModuleHandleW(L"ntdll.dll");
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  // A fixed buffer avoids memory that Windows allocates and the caller must free; a text that does
  // not fit makes the call fail and ends in the fallback message.
  wchar_t buffer[2048];
  const DWORD length =
      ::FormatMessageW(flags, module, number, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  if (length == 0) {
    // Read before anything else runs, since a later system call could overwrite the thread's last
    // error. The message then names both numbers: the one asked about and the reason it has no
    // text.
    const DWORD format_error = ::GetLastError();
    return fmt::format("OS Error {} (FormatMessageW() returned error {})", code, format_error);
  }
  std::wstring_view text(buffer, length);
  // System messages usually end in a line break, which would split the caller's own line: "Access
  // is denied.\r\n" has 19 units and keeps 17. A text of nothing but blanks ends up empty.
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\r' || text.back() == L'\n' ||
                           text.back() == L'\t' || text.back() == L'\u00A0')) {
    text.remove_suffix(1);
  }
  return win32::from_wide(text);
}

// Call this directly after the failed function; any system call in between, even one made by a
// destructor, may replace the value.
IoError IoError::last_os_error() { return from_os(static_cast<std::int32_t>(::GetLastError())); }

}  // namespace converter::platform
