// What the Windows platform code must get right: the WTF-8 form of file
// names, the type of a listed entry, the Win32 error codes and their texts,
// names outside ASCII, paths beyond 260 characters and the sharing of open
// files. The rules without system calls are tested on every platform with
// hand-made inputs (also those that Wine cannot produce); the file-system
// cases run on every platform against the real system.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/dir.h"
#include "platform/file.h"
#include "platform/io_error.h"
#include "platform/system.h"
#include "platform/windows_rules.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using converter::platform::EntryType;
using converter::platform::IoError;
using converter::platform::kind_name;
using test_support::TempDir;

bool on_windows() { return converter::platform::path_separator() == '\\'; }

// A path from UTF-8 bytes and back, the same on every platform (a plain
// std::string goes through the ANSI code page on Windows).
fs::path path_of(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string bytes_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(WindowsNames, Wtf8FromUtf16AndBack) {
  struct Row {
    std::u16string units;
    std::string wtf8;
  };
  const std::vector<Row> rows = {
      {u"", ""},
      {u"a.csv", "a.csv"},
      {u"\u00e4\u00f6\u00fc\u00df.csv", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F.csv"},
      {u"\u20ac\u007f\u0080\u07ff\u0800\uffff", "\xE2\x82\xAC\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      // A surrogate pair is one four-byte sequence.
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // Unpaired surrogates keep three bytes each, wherever they stand.
      {std::u16string{u'a', char16_t{0xD800}, u'b'},
       "a\xED\xA0\x80"
       "b"},
      {std::u16string{char16_t{0xDC00}}, "\xED\xB0\x80"},
      {std::u16string{char16_t{0xDFFF}, char16_t{0xD800}}, "\xED\xBF\xBF\xED\xA0\x80"},
      {std::u16string{char16_t{0xD83D}, char16_t{0xD83D}, char16_t{0xDE00}}, "\xED\xA0\xBD\xF0\x9F\x98\x80"},
      {std::u16string{char16_t{0xDBFF}}, "\xED\xAF\xBF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.wtf8));
    EXPECT_EQ(converter::platform::wtf8_from_utf16(row.units), row.wtf8);
    EXPECT_EQ(converter::platform::utf16_from_wtf8(row.wtf8), row.units);
  }
}

TEST(WindowsNames, TextOfANameReplacesEachUnpairedSurrogateOnce) {
  struct Row {
    std::string wtf8;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"daten.csv", "daten.csv"},
      {"\xC3\xA4\xF0\x9F\x98\x80.csv", "\xC3\xA4\xF0\x9F\x98\x80.csv"},
      {"a\xED\xA0\x80.csv", "a" + kReplacement + ".csv"},
      {"\xED\xB0\x80\xED\xBF\xBF", kReplacement + kReplacement},
      // Bytes that are not WTF-8 at all: one U+FFFD per maximal invalid part.
      {"\xFF.csv", kReplacement + ".csv"},
      {"\xE2\x82.csv", kReplacement + ".csv"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.wtf8));
    EXPECT_EQ(converter::platform::utf8_from_wtf8_lossy(row.wtf8), row.text);
    if (on_windows()) {
      EXPECT_EQ(converter::platform::name_text(row.wtf8), row.text);
    }
  }
}

TEST(WindowsNames, BytesThatAreNotWtf8BecomeReplacementCharacters) {
  struct Row {
    std::string bytes;
    std::u16string units;
  };
  const std::vector<Row> rows = {
      {"\x80", u"\ufffd"},           {"a\xC3", u"a\ufffd"},
      {"\xF0\x9F\x98", u"\ufffd"},   {"\xC0\xAF.", u"\ufffd\ufffd."},
      {"\xF5\x80", u"\ufffd\ufffd"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.bytes));
    EXPECT_EQ(converter::platform::utf16_from_wtf8(row.bytes), row.units);
  }
}

TEST(WindowsListing, EntryTypeFromAttributesAndReparseTag) {
  struct Row {
    const char* what;
    std::uint32_t attributes;
    std::uint32_t tag;
    EntryType type;
  };
  const std::vector<Row> rows = {
      {"plain file", 0x20, 0, EntryType::RegularFile},
      {"read-only hidden file", 0x01 | 0x02 | 0x20, 0, EntryType::RegularFile},
      {"folder", 0x10, 0, EntryType::Directory},
      {"file symbolic link", 0x20 | 0x400, 0xA000000C, EntryType::Symlink},
      {"folder symbolic link", 0x10 | 0x400, 0xA000000C, EntryType::Symlink},
      {"junction", 0x10 | 0x400, 0xA0000003, EntryType::Symlink},
      {"other name surrogate", 0x400, 0x20000000, EntryType::Symlink},
      {"deduplicated file (no name surrogate)", 0x20 | 0x400, 0x80000013, EntryType::RegularFile},
      {"cloud file (no name surrogate)", 0x20 | 0x400, 0x9000001A, EntryType::RegularFile},
      {"cloud folder (no name surrogate)", 0x10 | 0x400, 0x9000601A, EntryType::Directory},
      {"reparse point without a tag (Wine's folder link)", 0x10 | 0x400, 0, EntryType::Symlink},
      {"tag without the reparse-point attribute", 0x20, 0xA000000C, EntryType::RegularFile},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(converter::platform::entry_type_from_attributes(row.attributes, row.tag), row.type);
  }
}

// Every path reaches the wide file APIs as a full verbatim path, built from
// the working folder and the names as listed: Windows' own parsing would
// turn "nul.txt" into a device and drop the trailing dot of "e.K.".
TEST(WindowsPaths, FullVerbatimPathFromTheWorkingFolderAndTheNames) {
  struct Row {
    std::u16string path;
    std::u16string working_folder;
    std::optional<std::u16string> expected;
  };
  const std::u16string cwd = uR"(C:\Export)";
  const std::vector<Row> rows = {
      {u".", cwd, uR"(\\?\C:\Export)"},
      {uR"(.\a.csv)", cwd, uR"(\\?\C:\Export\a.csv)"},
      {u"log.txt", cwd, uR"(\\?\C:\Export\log.txt)"},
      // Device names and trailing dots and blanks are names like any other.
      {uR"(.\sub\nul.txt)", cwd, uR"(\\?\C:\Export\sub\nul.txt)"},
      {uR"(.\aux.csv)", cwd, uR"(\\?\C:\Export\aux.csv)"},
      {uR"(.\COM1.txt)", cwd, uR"(\\?\C:\Export\COM1.txt)"},
      {u"con.csv", cwd, uR"(\\?\C:\Export\con.csv)"},
      {uR"(.\Kunde Meier e.K.\a.csv)", cwd, uR"(\\?\C:\Export\Kunde Meier e.K.\a.csv)"},
      {uR"(.\Kunde \a.csv)", cwd, uR"(\\?\C:\Export\Kunde \a.csv)"},
      {uR"(.\...\a.csv)", cwd, uR"(\\?\C:\Export\...\a.csv)"},
      {uR"(.\sub\*)", cwd, uR"(\\?\C:\Export\sub\*)"},
      // Separators, "." and "..".
      {u"./sub//a.csv", cwd, uR"(\\?\C:\Export\sub\a.csv)"},
      {uR"(..\a.csv)", cwd, uR"(\\?\C:\a.csv)"},
      {uR"(..\..\..\a.csv)", cwd, uR"(\\?\C:\a.csv)"},
      {u".", uR"(C:\)", uR"(\\?\C:\)"},
      {u"a.csv", uR"(D:\)", uR"(\\?\D:\a.csv)"},
      // Working folders on a file server and in the verbatim form.
      {uR"(.\a.csv)", uR"(\\server\share\Lohn)", uR"(\\?\UNC\server\share\Lohn\a.csv)"},
      {uR"(.\a.csv)", uR"(\\?\C:\Export\)", uR"(\\?\C:\Export\a.csv)"},
      {uR"(.\a.csv)", uR"(\\?\UNC\server\share)", uR"(\\?\UNC\server\share\a.csv)"},
      // Full paths need no working folder.
      {uR"(C:\Export\nul.txt)", u"", uR"(\\?\C:\Export\nul.txt)"},
      {u"Z:/tmp/x/a.csv", u"", uR"(\\?\Z:\tmp\x\a.csv)"},
      {uR"(\\server\share\a.csv)", u"", uR"(\\?\UNC\server\share\a.csv)"},
      // Verbatim and device paths stay as they are.
      {uR"(\\?\C:\Export\.\a.csv)", cwd, uR"(\\?\C:\Export\.\a.csv)"},
      {uR"(\\.\NUL)", cwd, uR"(\\.\NUL)"},
      {uR"(\??\C:\a.csv)", cwd, uR"(\??\C:\a.csv)"},
      // Forms that depend on a drive's working folder, and bad inputs.
      {u"C:a.csv", cwd, std::nullopt},
      {uR"(\a.csv)", cwd, std::nullopt},
      {u"", cwd, std::nullopt},
      {u"a.csv", u"Export", std::nullopt},
      {uR"(\\server)", cwd, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(converter::platform::wtf8_from_utf16(row.path) + " in " +
                 converter::platform::wtf8_from_utf16(row.working_folder));
    EXPECT_EQ(converter::platform::verbatim_path(row.path, row.working_folder), row.expected);
  }
}

TEST(WindowsPaths, FolderIsTheWindowsFolderOrBelowIt) {
  struct Row {
    std::u16string folder;
    std::u16string root;
    bool below;
  };
  const std::vector<Row> rows = {
      {uR"(C:\Windows)", uR"(C:\Windows)", true},
      {uR"(C:\WINDOWS\system32)", uR"(C:\Windows)", true},
      {uR"(c:\windows\System32\)", uR"(C:\Windows\)", true},
      {uR"(\\?\C:\Windows\SysWOW64)", uR"(C:\Windows)", true},
      {uR"(C:\Windows\Temp\x)", uR"(\\?\C:\Windows)", true},
      {u"C:/Windows/Temp", uR"(C:\Windows)", true},
      {uR"(\\?\UNC\server\share\Windows)", uR"(\\server\share\Windows)", true},
      {uR"(C:\WindowsApps)", uR"(C:\Windows)", false},
      {uR"(C:\Windows.old)", uR"(C:\Windows)", false},
      {uR"(C:\)", uR"(C:\Windows)", false},
      {uR"(D:\Windows)", uR"(C:\Windows)", false},
      {uR"(C:\Export)", uR"(C:\Windows)", false},
      {uR"(C:\Export)", u"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(converter::platform::wtf8_from_utf16(row.folder) + " / " +
                 converter::platform::wtf8_from_utf16(row.root));
    EXPECT_EQ(converter::platform::is_same_or_below(row.folder, row.root), row.below);
  }
}

// A console gets each record as UTF-16, converted from the record's UTF-8:
// umlauts, the euro sign and characters beyond the Basic Multilingual Plane
// come out as the characters they are, whatever the console's code page.
TEST(WindowsConsole, TextOfARecordAsUtf16) {
  struct Row {
    std::string utf8;
    std::u16string units;
  };
  const std::vector<Row> rows = {
      {"", u""},
      {"Reading file a.csv\n", u"Reading file a.csv\n"},
      {"Reading file Pr\xC3\xA4mien_Oktober.csv\n", u"Reading file Pr\u00e4mien_Oktober.csv\n"},
      {"\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F \xE2\x82\xAC",
       u"\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00df \u20ac"},
      {"\xF0\x9F\x98\x80.csv", u"\U0001F600.csv"},
      {"a\xF4\x8F\xBF\xBF", u"a\U0010FFFF"},
      // Bytes that are no UTF-8, and unpaired surrogates of WTF-8 names:
      // U+FFFD, never an ill-formed UTF-16 string.
      {"\xFF.csv", u"\ufffd.csv"},
      {"a\xED\xA0\x80.csv", u"a\ufffd.csv"},
      {"\xE2\x82", u"\ufffd"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.utf8));
    EXPECT_EQ(converter::platform::console_text_from_utf8(row.utf8), row.units);
  }
}

TEST(WindowsConsole, PiecesNeverSplitASurrogatePair) {
  const std::u16string text = u"ab\U0001F600cd";  // a, b, lead, trail, c, d
  EXPECT_EQ(converter::platform::console_piece_end(text, 100), text.size());
  EXPECT_EQ(converter::platform::console_piece_end(text, 6), 6U);
  EXPECT_EQ(converter::platform::console_piece_end(text, 4), 4U);
  EXPECT_EQ(converter::platform::console_piece_end(text, 3), 2U);
  EXPECT_EQ(converter::platform::console_piece_end(text, 2), 2U);
  EXPECT_EQ(converter::platform::console_piece_end(std::u16string_view(text).substr(2), 2), 2U);
}

TEST(WindowsErrors, Win32CodesAndTheirCategories) {
  if (!on_windows()) GTEST_SKIP() << "Win32 error codes; POSIX translates errno values instead";
  const std::vector<std::pair<std::int32_t, const char*>> rows = {
      {2, "NotFound"},               // ERROR_FILE_NOT_FOUND
      {3, "NotFound"},               // ERROR_PATH_NOT_FOUND
      {5, "PermissionDenied"},       // ERROR_ACCESS_DENIED
      {8, "OutOfMemory"},            // ERROR_NOT_ENOUGH_MEMORY
      {19, "ReadOnlyFilesystem"},    // ERROR_WRITE_PROTECT
      {32, "Uncategorized"},         // ERROR_SHARING_VIOLATION
      {80, "AlreadyExists"},         // ERROR_FILE_EXISTS
      {87, "InvalidInput"},          // ERROR_INVALID_PARAMETER
      {109, "BrokenPipe"},           // ERROR_BROKEN_PIPE
      {112, "StorageFull"},          // ERROR_DISK_FULL
      {123, "InvalidFilename"},      // ERROR_INVALID_NAME
      {145, "DirectoryNotEmpty"},    // ERROR_DIR_NOT_EMPTY
      {183, "AlreadyExists"},        // ERROR_ALREADY_EXISTS
      {206, "InvalidFilename"},      // ERROR_FILENAME_EXCED_RANGE
      {232, "BrokenPipe"},           // ERROR_NO_DATA
      {267, "NotADirectory"},        // ERROR_DIRECTORY
      {1920, "Uncategorized"},       // ERROR_CANT_ACCESS_FILE
      {1921, "FilesystemLoop"},      // ERROR_CANT_RESOLVE_FILENAME
      {10061, "ConnectionRefused"},  // WSAECONNREFUSED
  };
  std::set<std::string> messages;
  for (const auto& [code, kind] : rows) {
    SCOPED_TRACE(code);
    const IoError io = IoError::from_os(code);
    EXPECT_EQ(io.os_code(), code);
    EXPECT_EQ(kind_name(io.kind()), kind);
    // The system's own description, without its trailing line end.
    const std::string& message = io.message();
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_EQ(message.find_last_not_of(" \t"), message.size() - 1) << message;
    EXPECT_EQ(io.display(), message + " (os error " + std::to_string(code) + ")");
    messages.insert(message);
  }
  // Every code has a description of its own (80 and 183 share a category,
  // not a text).
  EXPECT_EQ(messages.size(), rows.size());
}

TEST(WindowsErrors, CodeWithoutADescription) {
  if (!on_windows()) GTEST_SKIP() << "Win32 error codes";
  const IoError io = IoError::from_os(0x2FFFFFFE);
  EXPECT_EQ(kind_name(io.kind()), "Uncategorized");
  EXPECT_TRUE(io.message().starts_with("OS Error 805306366 (FormatMessageW() returned error ")) << io.message();
}

// Names with umlauts, the euro sign and characters beyond the Basic
// Multilingual Plane (surrogate pairs in UTF-16) are created, listed and
// opened again with the same bytes.
TEST(PlatformNames, NamesOutsideAsciiRoundTrip) {
  TempDir dir;
  const std::vector<std::string> names = {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F.csv", "\xE2\x82\xAC 100.txt",
                                          "\xF0\x9F\x98\x80.csv",
                                          "Stra\xC3\x9F"
                                          "e \xC3\x84.csv"};
  for (const auto& name : names) {
    auto file = converter::platform::File::create_for_write(bytes_of(dir.path() / path_of(name)));
    ASSERT_TRUE(file.ok()) << file.error().display();
    ASSERT_TRUE(file.value().write_all(name).ok());
  }
  // The system holds the names as given.
  for (const auto& name : names) EXPECT_TRUE(fs::is_regular_file(dir.path() / path_of(name))) << name;

  auto listing = converter::platform::DirListing::open(bytes_of(dir.path()));
  ASSERT_TRUE(listing.ok()) << listing.error().display();
  std::set<std::string> listed;
  for (;;) {
    auto next = listing.value().next();
    ASSERT_TRUE(next.ok()) << next.error().display();
    if (!next.value()) break;
    const auto& entry = *next.value();
    EXPECT_EQ(entry.type, EntryType::RegularFile);
    EXPECT_EQ(converter::platform::name_text(entry.name), entry.name);
    listed.insert(entry.name);
    const std::string path = bytes_of(dir.path()) + converter::platform::path_separator() + entry.name;
    EXPECT_TRUE(converter::platform::path_exists(path));
    auto opened = converter::platform::File::open_read(path);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    auto content = opened.value().read_all();
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(content.value().view(), entry.name);
  }
  EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
}

// Windows limits classic paths to 260 characters; the program must read,
// write, test and list files below that limit's reach all the same.
TEST(PlatformPaths, PathsLongerThan260Characters) {
  TempDir dir;
  // The standard library's removal in TempDir knows nothing of such paths:
  // under Wine it once looped for ten minutes on them. Each level gets a
  // name of one letter before the folder goes, top first, so that every
  // path on the way stays short.
  struct ShortenedAtTheEnd {
    fs::path top;
    ~ShortenedAtTheEnd() {
      fs::path at = top;
      for (char level = 'a'; level <= 'd'; ++level) {
        std::error_code ec;
        fs::rename(at / std::string(90, level), at / std::string(1, level), ec);
        at /= std::string(1, level);
      }
    }
  } shortened{dir.path()};
  const std::string sep(1, converter::platform::path_separator());
  std::string folder = bytes_of(dir.path());
  for (char level = 'a'; level <= 'd'; ++level) folder += sep + std::string(90, level);
  const std::string file = folder + sep + std::string(60, 'f') + ".csv";
  ASSERT_GT(file.size(), 400U);

  auto created = converter::platform::ensure_directory(folder);
  ASSERT_TRUE(created.ok()) << created.error().display();
  EXPECT_TRUE(created.value().is_directory);
  EXPECT_FALSE(converter::platform::path_exists(file));
  {
    auto out = converter::platform::File::create_for_write(file);
    ASSERT_TRUE(out.ok()) << out.error().display();
    ASSERT_TRUE(out.value().write_all("BeraterNr=1\n").ok());
  }
  EXPECT_TRUE(converter::platform::path_exists(file));
  EXPECT_TRUE(converter::platform::path_exists(folder));
  auto in = converter::platform::File::open_read(file);
  ASSERT_TRUE(in.ok()) << in.error().display();
  auto content = in.value().read_all();
  ASSERT_TRUE(content.ok()) << content.error().display();
  EXPECT_EQ(content.value().view(), "BeraterNr=1\n");

  converter::platform::DirWalker walker(bytes_of(dir.path()));
  std::vector<std::string> paths;
  while (auto step = walker.next()) {
    ASSERT_TRUE(step->ok()) << step->error().display();
    paths.push_back(step->value().path);
  }
  ASSERT_EQ(paths.size(), 6U);
  EXPECT_EQ(paths.back(), file);
}

// Files are opened so that other programs may read, write and delete them
// while they are open: the program's reads never lock an import file, and
// its log file can be read while it is being written.
TEST(PlatformFiles, OpenFilesCanBeReadWrittenAndDeletedByOthers) {
  TempDir dir;
  const std::string log = bytes_of(dir / "log.txt");
  auto writer = converter::platform::File::create_for_write(log);
  ASSERT_TRUE(writer.ok()) << writer.error().display();
  ASSERT_TRUE(writer.value().write_all("first\n").ok());

  // A second writer and a reader beside the first writer.
  auto second = converter::platform::File::create_for_write(log);
  ASSERT_TRUE(second.ok()) << second.error().display();
  ASSERT_TRUE(second.value().write_all("second\n").ok());
  auto reader = converter::platform::File::open_read(log);
  ASSERT_TRUE(reader.ok()) << reader.error().display();
  auto content = reader.value().read_all();
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content.value().view(), "second\n");

  // Deleting a file that is open for reading and for writing.
  std::error_code ec;
  EXPECT_TRUE(fs::remove(dir / "log.txt", ec)) << ec.message();
}

TEST(PlatformRandom, BytesOfTheSystemsSource) {
  std::vector<std::byte> first(32);
  std::vector<std::byte> second(32);
  ASSERT_TRUE(converter::platform::random_bytes(first).ok());
  ASSERT_TRUE(converter::platform::random_bytes(second).ok());
  // Two draws of 256 bits: equal or all zero only if the source is broken.
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::vector<std::byte>(32));
}

}  // namespace
