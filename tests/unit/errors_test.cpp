// The renderings of ReadError and of the I/O errors it wraps: display text,
// debug text, diagnostic form and cause; and the translation of POSIX error
// numbers into categories.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "formats/read_error.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/io_error.h"
#include "support/temp_dir.h"

namespace {

using converter::formats::ReadError;
using converter::platform::ErrorKind;
using converter::platform::IoError;
using converter::platform::kind_name;
using converter::platform::quote_debug;
using namespace std::string_literals;

// Tells the platform at run time by its path separator, so a test for one system is compiled on
// all of them and skipped where it does not apply.
bool on_windows() { return converter::platform::path_separator() == '\\'; }

// Runs the factory of each kind that carries no data and checks all its renderings. The factories
// are held as std::function, so one loop can call them and every row starts from a fresh error.
TEST(ReadErrorForms, VariantsWithoutData) {
  struct Row {
    std::function<ReadError()> make;
    ReadError::Kind kind;
    const char* display;
    const char* debug;
  };
  const std::vector<Row> rows = {
      {ReadError::beraternummer_not_found, ReadError::Kind::BeraternummerNotFound, "Beraternummer not found",
       "BeraternummerNotFound"},
      {ReadError::mandantennummer_not_found, ReadError::Kind::MandantennummerNotFound, "Mandantennummer not found",
       "MandantennummerNotFound"},
      {ReadError::bewegungsdaten_not_found, ReadError::Kind::BewegungsdatenNotFound, "Bewegungsdaten not found",
       "BewegungsdatenNotFound"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.debug);
    const ReadError error = row.make();
    EXPECT_TRUE(error.kind() == row.kind);
    EXPECT_EQ(error.display(), row.display);
    EXPECT_EQ(error.debug(), row.debug);
    // A kind that wraps nothing reports a null cause, so whoever follows the cause has to test the
    // pointer first.
    EXPECT_EQ(error.cause(), nullptr);
  }
}

// The display text of a wrapped I/O error is the same for every row; what went wrong can be read
// only from the debug text and from the cause.
TEST(ReadErrorForms, IoErrorShowsTheFixedTextAndWrapsTheErrorUnchanged) {
  struct Row {
    IoError io;
    const char* debug;  // of the ReadError
    const char* cause;  // display text of the cause
  };
  // The expected debug text is that of the inner error placed between "IoError(" and ")". The rows
  // take in two errors with a system number, one with a category alone, and one with a category
  // and a message.
  const std::vector<Row> rows = {
      {IoError(2, ErrorKind::NotFound, "No such file or directory"),
       R"(IoError(Os { code: 2, kind: NotFound, message: "No such file or directory" }))",
       "No such file or directory (os error 2)"},
      {IoError(5, ErrorKind::PermissionDenied, "Access is denied."),
       R"(IoError(Os { code: 5, kind: PermissionDenied, message: "Access is denied." }))",
       "Access is denied. (os error 5)"},
      {IoError::from_kind(ErrorKind::OutOfMemory), "IoError(Kind(OutOfMemory))", "out of memory"},
      {IoError::write_zero(), R"(IoError(Error { kind: WriteZero, message: "failed to write whole buffer" }))",
       "failed to write whole buffer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.debug);
    const std::string io_debug = row.io.debug();
    // The inner IoError is a copy of the row's error, because the table is const and its entry is
    // still needed below for the comparison with the cause.
    ReadError moved_from{IoError(row.io)};
    const ReadError error = std::move(moved_from);  // a plain value: moved to the caller
    EXPECT_TRUE(error.kind() == ReadError::Kind::IoError);
    EXPECT_EQ(error.display(), "IoError occurred");
    EXPECT_EQ(error.debug(), row.debug);
    // An ASSERT rather than an EXPECT, because the next lines dereference the pointer and a null
    // one would crash the test program instead of failing this test.
    ASSERT_NE(error.cause(), nullptr);
    EXPECT_EQ(error.cause()->display(), row.cause);
    EXPECT_EQ(error.cause()->debug(), io_debug);
    // Both sides are optionals, so for the rows without a system number this demands that the
    // cause has none either.
    EXPECT_EQ(error.cause()->os_code(), row.io.os_code());
    EXPECT_TRUE(error.cause()->kind() == row.io.kind());
    EXPECT_EQ(error.cause()->message(), row.io.message());
  }
}

// The shape depends on what the error holds: "Os { ... }" with a system number, "Kind(...)" with a
// category alone, "Error { ... }" with a category and a message. Only the first kind adds " (os
// error N)" to its display text.
TEST(IoErrorForms, ThreeShapesOfTheDiagnosticForm) {
  struct Row {
    IoError io;
    const char* display;
    const char* debug;
  };
  // The expected debug texts are raw strings, so \r\n there is four visible characters, while the
  // display text holds the two control bytes themselves. With an empty message the display text
  // still gets the suffix and so begins with a blank: " (os error 13)". Negative numbers are
  // printed with their sign.
  const std::vector<Row> rows = {
      {IoError(2, ErrorKind::NotFound, "No such file or directory"), "No such file or directory (os error 2)",
       R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {IoError(-7, ErrorKind::Uncategorized, "Unknown error -7"), "Unknown error -7 (os error -7)",
       R"(Os { code: -7, kind: Uncategorized, message: "Unknown error -7" })"},
      {IoError(13, ErrorKind::PermissionDenied, ""), " (os error 13)",
       R"(Os { code: 13, kind: PermissionDenied, message: "" })"},
      {IoError(32, ErrorKind::Other, "say \"no\"\\ \r\n"), "say \"no\"\\ \r\n (os error 32)",
       R"(Os { code: 32, kind: Other, message: "say \"no\"\\ \r\n" })"},
      {IoError::from_kind(ErrorKind::OutOfMemory), "out of memory", "Kind(OutOfMemory)"},
      {IoError::from_kind(ErrorKind::NotFound), "entity not found", "Kind(NotFound)"},
      {IoError::write_zero(), "failed to write whole buffer",
       R"(Error { kind: WriteZero, message: "failed to write whole buffer" })"},
      {IoError::with_message(ErrorKind::InvalidData, "tab\there"), "tab\there",
       R"(Error { kind: InvalidData, message: "tab\there" })"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(row.io.display(), row.display);
    EXPECT_EQ(row.io.debug(), row.debug);
  }
  // Without a system number the code is an empty optional, not 0, so a caller can tell the two
  // apart.
  EXPECT_FALSE(IoError::from_kind(ErrorKind::OutOfMemory).os_code().has_value());
  EXPECT_FALSE(IoError::write_zero().os_code().has_value());
}

TEST(IoErrorForms, QuotingOfTheMessage) {
  struct Row {
    // A std::string and not a const char*, because of the row with a NUL: "nul\0end"s has seven
    // bytes, of which a C string would keep only the first three.
    std::string text;
    const char* quoted;
  };
  const std::vector<Row> rows = {
      {"", R"("")"},
      {"plain text.", R"("plain text.")"},
      {"a \"quoted\" word", R"("a \"quoted\" word")"},
      {"C:\\Temp\\", R"("C:\\Temp\\")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {"nul\0end"s, R"("nul\0end")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"next\xC2\x85line \xC2\x9F \xC2\xA0", "\"next\\u{85}line \\u{9f} \xC2\xA0\""},
      {"it's", R"("it's")"},
      {" \x20~", R"("  ~")"},
      {"Zugriff verweigert: \xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F",
       "\"Zugriff verweigert: \xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quoted);
    EXPECT_EQ(quote_debug(row.text), row.quoted);
    // The diagnostic form of an OS error quotes its message the same way.
    EXPECT_EQ(IoError(1, ErrorKind::Other, row.text).debug(),
              "Os { code: 1, kind: Other, message: "s + row.quoted + " }");
  }
}

TEST(IoErrorForms, EveryCategoryHasItsName) {
  // The order of the rows matters, because the loop below compares each position with the value of
  // its enumerator. A new category needs its row at the same place as in the enum.
  const std::vector<std::pair<ErrorKind, const char*>> rows = {
      {ErrorKind::NotFound, "NotFound"},
      {ErrorKind::PermissionDenied, "PermissionDenied"},
      {ErrorKind::ConnectionRefused, "ConnectionRefused"},
      {ErrorKind::ConnectionReset, "ConnectionReset"},
      {ErrorKind::HostUnreachable, "HostUnreachable"},
      {ErrorKind::NetworkUnreachable, "NetworkUnreachable"},
      {ErrorKind::ConnectionAborted, "ConnectionAborted"},
      {ErrorKind::NotConnected, "NotConnected"},
      {ErrorKind::AddrInUse, "AddrInUse"},
      {ErrorKind::AddrNotAvailable, "AddrNotAvailable"},
      {ErrorKind::NetworkDown, "NetworkDown"},
      {ErrorKind::BrokenPipe, "BrokenPipe"},
      {ErrorKind::AlreadyExists, "AlreadyExists"},
      {ErrorKind::WouldBlock, "WouldBlock"},
      {ErrorKind::NotADirectory, "NotADirectory"},
      {ErrorKind::IsADirectory, "IsADirectory"},
      {ErrorKind::DirectoryNotEmpty, "DirectoryNotEmpty"},
      {ErrorKind::ReadOnlyFilesystem, "ReadOnlyFilesystem"},
      {ErrorKind::FilesystemLoop, "FilesystemLoop"},
      {ErrorKind::StaleNetworkFileHandle, "StaleNetworkFileHandle"},
      {ErrorKind::InvalidInput, "InvalidInput"},
      {ErrorKind::InvalidData, "InvalidData"},
      {ErrorKind::TimedOut, "TimedOut"},
      {ErrorKind::WriteZero, "WriteZero"},
      {ErrorKind::StorageFull, "StorageFull"},
      {ErrorKind::NotSeekable, "NotSeekable"},
      {ErrorKind::FilesystemQuotaExceeded, "FilesystemQuotaExceeded"},
      {ErrorKind::FileTooLarge, "FileTooLarge"},
      {ErrorKind::ResourceBusy, "ResourceBusy"},
      {ErrorKind::ExecutableFileBusy, "ExecutableFileBusy"},
      {ErrorKind::Deadlock, "Deadlock"},
      {ErrorKind::CrossesDevices, "CrossesDevices"},
      {ErrorKind::TooManyLinks, "TooManyLinks"},
      {ErrorKind::InvalidFilename, "InvalidFilename"},
      {ErrorKind::ArgumentListTooLong, "ArgumentListTooLong"},
      {ErrorKind::Interrupted, "Interrupted"},
      {ErrorKind::Unsupported, "Unsupported"},
      {ErrorKind::UnexpectedEof, "UnexpectedEof"},
      {ErrorKind::OutOfMemory, "OutOfMemory"},
      {ErrorKind::Other, "Other"},
      {ErrorKind::Uncategorized, "Uncategorized"},
  };
  // The table covers every category, in declaration order.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(ErrorKind::Uncategorized) + 1);
  // Together with the size check this rules out gaps, duplicates and swapped rows: 41 rows, and
  // the last one, Uncategorized, must have the value 40. A category added before it raises that
  // value and makes the size check fail until the table has its row.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].first), i);
    EXPECT_EQ(kind_name(rows[i].first), rows[i].second);
  }
}

// A real error of the operating system, taken from a failed open; its texts
// differ between systems (and under Wine), so only their form is checked.
TEST(IoErrorForms, ErrorOfTheSystemForAMissingFile) {
  test_support::TempDir dir;
  // Nothing has written this name into the temporary directory, so the open must fail, and the
  // error comes from the running system instead of from a table.
  auto opened = converter::platform::File::open_read((dir / "missing.csv").string());
  ASSERT_FALSE(opened.ok());
  const IoError io = opened.take_error();
  ASSERT_TRUE(io.os_code().has_value());
  // Used only to build the expected texts, never compared with a fixed number. The ASSERT above
  // keeps an empty optional from being dereferenced.
  const std::int32_t code = *io.os_code();
  EXPECT_EQ(kind_name(io.kind()), "NotFound");
  const std::string& message = io.message();
  // Has to come before the next check, which an empty message would pass: find_last_not_of returns
  // npos, and size() - 1 wraps around to the same value.
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(message.find_last_not_of(" \t\r\n"), message.size() - 1) << "trailing white space in " << message;
  EXPECT_EQ(io.display(), message + " (os error " + std::to_string(code) + ")");
  EXPECT_EQ(io.debug(),
            "Os { code: " + std::to_string(code) + ", kind: NotFound, message: " + quote_debug(message) + " }");
  // The same number gives the same error when built from the number alone.
  const IoError again = IoError::from_os(code);
  EXPECT_EQ(again.debug(), io.debug());
  // The wrapper adds only its own name and parentheses, also around an error that came from the
  // system.
  EXPECT_EQ(ReadError(io).debug(), "IoError(" + io.debug() + ")");
}

TEST(IoErrorForms, PosixErrorNumbersAndTheirCategories) {
  if (on_windows()) GTEST_SKIP() << "POSIX error numbers; Windows translates Win32 error codes instead";
  // The number 987654 stands for those without a category of their own: it must give
  // Uncategorized, and still keep its number and get a message.
  const std::vector<std::pair<int, const char*>> rows = {
      {ENOENT, "NotFound"},      {EACCES, "PermissionDenied"},  {EPERM, "PermissionDenied"},
      {EEXIST, "AlreadyExists"}, {EISDIR, "IsADirectory"},      {ENOTDIR, "NotADirectory"},
      {ENOSPC, "StorageFull"},   {EROFS, "ReadOnlyFilesystem"}, {ELOOP, "FilesystemLoop"},
      {EINTR, "Interrupted"},    {ENOMEM, "OutOfMemory"},       {987654, "Uncategorized"},
  };
  // A set drops repeated texts, so its size reaches the 12 rows only if every number has a
  // description of its own. Two numbers with the same text would make the comparison after the
  // loop fail.
  std::set<std::string> messages;
  for (const auto& [code, kind] : rows) {
    SCOPED_TRACE(kind);
    const IoError io = IoError::from_os(code);
    EXPECT_EQ(io.os_code(), code);
    EXPECT_EQ(kind_name(io.kind()), kind);
    // The message is the system's own description, trailing blanks removed.
    EXPECT_FALSE(io.message().empty());
    // With an empty message both sides would be the same huge value, so this line relies on the
    // check for emptiness just before it.
    EXPECT_EQ(io.message().find_last_not_of(" \t\r\n"), io.message().size() - 1);
    // Copied into a string at once, since strerror may reuse its buffer in a later call and the
    // trimming below needs text that it can change.
    std::string system_text = std::strerror(code);
    while (!system_text.empty() && system_text.back() == ' ') system_text.pop_back();
    EXPECT_EQ(io.message(), system_text);
    messages.insert(io.message());
  }
  // EACCES and EPERM have different descriptions although they share a category.
  EXPECT_EQ(messages.size(), rows.size());
}

}  // namespace
