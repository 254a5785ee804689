/*
 * Builds I/O error values and renders them as text. An error made from an OS number takes its
 * category and message from the platform functions, while the other factories leave the number
 * unset. Both renderings test the number first, then the message, and fall back to the bare
 * category, whose wording comes from one constant table. The debug form also passes messages
 * through the quoting function, so line breaks and control characters in them come out escaped.
 */
#include "platform/io_error.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace converter::platform {

namespace {

// One row per ErrorKind, found by position, so rows must stay in the order of the enum. The array
// takes its size from Uncategorized, which therefore has to remain the last enumerator. A
// forgotten row still compiles: the rows after it shift up and the last one is left with empty
// texts.
struct KindText {
  std::string_view name;
  std::string_view description;
};

// Indexed by ErrorKind.
constexpr std::array<KindText, static_cast<std::size_t>(ErrorKind::Uncategorized) + 1> kKindTexts{{
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"FilesystemQuotaExceeded", "filesystem quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
}};

}  // namespace

// The view points at a string literal, so callers may keep it. at() throws std::out_of_range for a
// value cast from outside the enum.
std::string_view kind_name(ErrorKind kind) { return kKindTexts.at(static_cast<std::size_t>(kind)).name; }

std::string_view kind_description(ErrorKind kind) { return kKindTexts.at(static_cast<std::size_t>(kind)).description; }

IoError::IoError(std::optional<std::int32_t> code, ErrorKind kind, std::string message)
    : code_(code), kind_(kind), message_(std::move(message)) {}

IoError IoError::from_os(std::int32_t code) { return {code, kind_from_os_code(code), os_error_message(code)}; }

IoError IoError::from_kind(ErrorKind kind) { return {std::nullopt, kind, {}}; }

IoError IoError::with_message(ErrorKind kind, std::string message) { return {std::nullopt, kind, std::move(message)}; }

IoError IoError::write_zero() { return with_message(ErrorKind::WriteZero, "failed to write whole buffer"); }

IoError IoError::not_a_regular_file() { return with_message(ErrorKind::InvalidInput, "not a regular file"); }

std::string IoError::display() const {
  // The number decides before the message does, so an OS error keeps its suffix even when its
  // message is empty.
  if (code_) return fmt::format("{} (os error {})", message_, *code_);
  if (!message_.empty()) return message_;
  return std::string(kind_description(kind_));
}

std::string IoError::debug() const {
  if (code_) {
    // Doubled braces are fmt's escape for literal ones.
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code_, kind_name(kind_), quote_debug(message_));
  }
  if (!message_.empty()) {
    return fmt::format("Error {{ kind: {}, message: {} }}", kind_name(kind_), quote_debug(message_));
  }
  return fmt::format("Kind({})", kind_name(kind_));
}

std::string quote_debug(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; each escape makes the result longer than this.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    // C1 control characters (U+0080 to U+009F, UTF-8 C2 80 to C2 9F).
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      // Skips the second byte, which has already been written as part of the escape.
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", b);
        } else {
          // Bytes from 0x80 up also land here, so other multi-byte UTF-8 sequences pass through
          // intact, byte by byte.
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace converter::platform
