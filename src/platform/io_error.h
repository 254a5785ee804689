// The I/O error of the program: an operating-system error (number, category,
// the system's own description) or an error without a number (a category,
// optionally with a fixed message).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace converter::platform {

// Categories of I/O errors. Every platform translates its error numbers into
// these in one place (kind_from_os_code).
enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

// The category's name as one capitalised word, e.g. "NotFound".
std::string_view kind_name(ErrorKind kind);
// A short English description of the category, e.g. "entity not found".
std::string_view kind_description(ErrorKind kind);

// Translates an OS error number (errno on POSIX, a Win32 error code on
// Windows) into a category. Implemented once per platform.
ErrorKind kind_from_os_code(std::int32_t code);
// The system's description of an OS error number, without a trailing line
// end or blanks. Implemented once per platform.
std::string os_error_message(std::int32_t code);

class IoError {
 public:
  // An error of the operating system with the given number; its category
  // and message come from the platform.
  static IoError from_os(std::int32_t code);
  // The calling thread's last OS error (errno / GetLastError()).
  static IoError last_os_error();
  // An error without number or message.
  static IoError from_kind(ErrorKind kind);
  // An error without number, carrying a fixed message.
  static IoError with_message(ErrorKind kind, std::string message);
  // The write-zero error of write-all: "failed to write whole buffer".
  static IoError write_zero();
  // An output name taken by something other than a regular file (a FIFO or
  // a device, say): "not a regular file".
  static IoError not_a_regular_file();

  // Assembled by hand; used by tests of the renderings.
  IoError(std::optional<std::int32_t> code, ErrorKind kind, std::string message);

  std::optional<std::int32_t> os_code() const { return code_; }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // Both renderings are part of the program's output, not debugging aids:
  // display() is the "Caused by:" line of the error report on standard
  // error, debug() the text of the read phase's skip warnings. Their exact
  // forms are pinned by tests; change them only together with those.
  //
  // "<description> (os error N)" for OS errors, the fixed message for errors
  // that carry one, else the category's description.
  std::string display() const;
  // Diagnostic form: Os { code: 2, kind: NotFound, message: "..." },
  // Kind(OutOfMemory) or Error { kind: WriteZero, message: "..." }.
  std::string debug() const;

 private:
  std::optional<std::int32_t> code_;
  ErrorKind kind_;
  std::string message_;  // empty for a bare kind
};

// Quotes text as the diagnostic form shows it: in double quotes, with double
// quotes, backslashes and control characters escaped by a backslash.
std::string quote_debug(std::string_view text);

}  // namespace converter::platform
