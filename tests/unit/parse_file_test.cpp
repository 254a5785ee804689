// LodasConverter::parse_file on real files in a temporary folder.
#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "formats/lodas_converter.h"
#include "platform/dir.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using converter::formats::Group;
using converter::formats::GroupKey;
using converter::formats::LodasConverter;
using converter::formats::ReadError;
using converter::util::SipKey;
using converter::platform::kind_name;
using test_support::TempDir;
using namespace std::string_literals;

// One fixed key serves every converter here. The test with two groups finds them by key instead of
// by position, so it does not rest on the order in which groups are kept.
constexpr SipKey kKey{0x1234, 0x5678};

// The records of the parser's target, one "<message>\n" each, for as long as
// the object lives.
class CapturedLog {
 public:
  // The sink writes into stream_ by reference. That is why the object cannot be copied and why
  // stream_ is declared before logger_: members are destroyed in reverse order, so the stream
  // outlives this object's hold on the logger.
  CapturedLog() {
    const std::string name(converter::log::kDatevLodasTarget);
    // register_logger() throws if the name is already registered, so a logger left under this name
    // has to go first. The destructor drops this one again, which lets the next test register its
    // own.
    spdlog::drop(name);
    logger_ = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_));
    // The message text alone, without time or level, so that the tests can compare whole records
    // as exact strings.
    logger_->set_pattern("%v");
    logger_->set_level(spdlog::level::info);
    spdlog::register_logger(logger_);
  }
  ~CapturedLog() { spdlog::drop(logger_->name()); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Empties the stream as it reads it: each call returns only the records written since the call
  // before, so a loop can check its rows one by one.
  std::string take() {
    logger_->flush();
    std::string text = stream_.str();
    stream_.str({});
    return text;
  }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> logger_;
};

// The path as the program gets it: UTF-8 bytes (WTF-8 on Windows).
std::string program_path(const fs::path& path) {
  // u8string() gives UTF-8 on every platform, while string() on Windows would convert to the code
  // page. Its elements are char8_t, hence the cast to char.
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string ascii_lower(std::string text) {
  // Changes only A to Z. The bytes of multi-byte UTF-8 characters pass through untouched, and the
  // result does not depend on the locale.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

bool on_windows() { return converter::platform::path_separator() == '\\'; }

// Needs at least one group, since begin() of an empty container must not be dereferenced. The
// reference points into the converter and is good only while the converter lives and keeps the
// group.
const Group& only_group(const LodasConverter& converter) { return converter.groups.begin()->second; }
const GroupKey& only_key(const LodasConverter& converter) { return converter.groups.begin()->first; }

// Holds two bytes above 0x7F that are not valid UTF-8, so a header decoded as text would not
// compare equal. The literal is split before the "e" because a hex escape takes every hex digit
// that follows: "\xDFe" would be read as one escape too large for a char.
const std::string kHeader =
    "[Allgemein]\r\nZiel=LODAS\r\nBeraterNr=4711\r\nMandantenNr=00012\r\nNotiz=Gr\xF6\xDF"
    "e\r\n\r\n";

TEST(ParseFile, GoodFileIsFiledWithExactKeyAndBody) {
  TempDir dir;
  const fs::path path = dir.path() / fs::path(u8"Lohn Daten \u00e4.csv");
  const std::string body = "1;A;\xE4\r\n2;B\r\n";
  // The blank line after the marker belongs to neither part: the header ends before the marker,
  // and the body expected below starts at "1;A".
  test_support::write_file(path, kHeader + "[Bewegungsdaten]\r\n\r\n" + body);
  CapturedLog log;
  LodasConverter converter(kKey);
  const auto status = converter.parse_file(program_path(path));
  ASSERT_TRUE(status.ok()) << status.error().debug();
  ASSERT_EQ(converter.groups.size(), 1U);
  EXPECT_EQ(only_key(converter).beraternummer, "4711");
  // The leading zeros must survive, so the number is kept as text.
  EXPECT_EQ(only_key(converter).mandantennummer, "00012");
  EXPECT_EQ(only_key(converter).header.view(), kHeader);
  ASSERT_EQ(only_group(converter).bodies.size(), 1U);
  EXPECT_EQ(only_group(converter).bodies[0].view(), body);
  EXPECT_EQ(log.take(), "    Found 2 entries\n");
  EXPECT_FALSE(converter.extension.has_value());  // the read phase sets it, not the parser
}

TEST(ParseFile, FilesOfOneGroupAreAppendedInCallOrder) {
  TempDir dir;
  dir.write("b.csv", kHeader + "[Bewegungsdaten]\r\n1;b\r\n");
  dir.write("a.csv", kHeader + "[Bewegungsdaten]\r\n1;a\r\n2;a\r\n");
  // The same numbers with LF line ends: another group.
  std::string lf_header = kHeader;
  // Only the CRs go, so the two headers differ in nothing but their line ends.
  lf_header.erase(std::remove(lf_header.begin(), lf_header.end(), '\r'), lf_header.end());
  dir.write("c.txt", lf_header + "[Bewegungsdaten]\n1;c\n");
  CapturedLog log;
  LodasConverter converter(kKey);
  // The calls are not in name order, and the file of the other group comes between the two that
  // belong together. The bodies expected are therefore b, then a.
  for (const char* name : {"b.csv", "c.txt", "a.csv"}) {
    ASSERT_TRUE(converter.parse_file(program_path(dir / name)).ok()) << name;
  }
  EXPECT_EQ(log.take(), "    Found 1 entries\n    Found 1 entries\n    Found 2 entries\n");
  ASSERT_EQ(converter.groups.size(), 2U);
  // The key is built anew from the header's bytes, so the lookup succeeds only if keys compare by
  // content and not by the buffer they came from.
  const auto crlf = converter.groups.find(GroupKey{"4711", "00012", converter::formats::Bytes(kHeader)});
  ASSERT_NE(crlf, converter.groups.end());
  ASSERT_EQ(crlf->second.bodies.size(), 2U);
  EXPECT_EQ(crlf->second.bodies[0].view(), "1;b\r\n");
  EXPECT_EQ(crlf->second.bodies[1].view(), "1;a\r\n2;a\r\n");
  const auto lf = converter.groups.find(GroupKey{"4711", "00012", converter::formats::Bytes(lf_header)});
  ASSERT_NE(lf, converter.groups.end());
  ASSERT_EQ(lf->second.bodies.size(), 1U);
  EXPECT_EQ(lf->second.bodies[0].view(), "1;c\n");
}

TEST(ParseFile, BodiesWithoutFinalLineFeedOrWithoutAnyLine) {
  struct Row {
    const char* what;
    std::string content;
    std::string body;
    const char* record;
  };
  // The record counts line feeds, not lines: "1;a\r\n2;b" holds two lines but one line feed, so it
  // gives 1. An empty body is still filed, as one body of zero length.
  const std::vector<Row> rows = {
      {"no final line feed", kHeader + "[Bewegungsdaten]\r\n1;a\r\n2;b", "1;a\r\n2;b", "    Found 1 entries\n"},
      {"marker and CR LF at the end", kHeader + "[Bewegungsdaten]\r\n", "", "    Found 0 entries\n"},
      {"marker and LF at the end", kHeader + "[Bewegungsdaten]\n", "", "    Found 0 entries\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    dir.write("daten.csv", row.content);
    CapturedLog log;
    LodasConverter converter(kKey);
    ASSERT_TRUE(converter.parse_file(program_path(dir / "daten.csv")).ok());
    ASSERT_EQ(converter.groups.size(), 1U);
    ASSERT_EQ(only_group(converter).bodies.size(), 1U);
    EXPECT_EQ(only_group(converter).bodies[0].view(), row.body);
    EXPECT_EQ(log.take(), row.record);
  }
}

// A body of several megabytes is kept as a slice of the buffer that the
// file was read into, not copied out of it.
TEST(ParseFile, LargeBodyIsFiledWithoutCopy) {
  TempDir dir;
  // The fixed seed gives the same body on every run.
  std::mt19937 engine(5);
  std::string body(4 * 1024 * 1024 + 3, '\0');
  for (char& c : body) {
    const auto r = engine() % 40;
    // About one byte in 40 is a line feed and one in 40 a CR; the others take the low eight bits
    // of a new draw, so zero bytes, bytes above 0x7F and further line breaks occur too.
    c = r == 0 ? '\n' : r == 1 ? '\r' : static_cast<char>(engine());
  }
  const std::string head = kHeader + "[Bewegungsdaten]\r\n";
  body[0] = '1';  // the body starts right after the marker's line break
  dir.write("gross.csv", head + body);
  CapturedLog log;
  LodasConverter converter(kKey);
  ASSERT_TRUE(converter.parse_file(program_path(dir / "gross.csv")).ok());
  ASSERT_EQ(converter.groups.size(), 1U);
  const std::string_view header = only_key(converter).header.view();
  const std::string_view filed = only_group(converter).bodies.at(0).view();
  EXPECT_EQ(header, kHeader);
  ASSERT_EQ(filed.size(), body.size());
  EXPECT_TRUE(filed == body);  // not EXPECT_EQ: no megabytes in the failure message
  // The header starts the buffer, and the marker with its CR LF takes 18 bytes more, so the body
  // must begin head.size() bytes after the header's first byte. A copied body would lie elsewhere.
  EXPECT_EQ(filed.data(), header.data() + head.size()) << "the body is not a slice of the file's buffer";
  EXPECT_EQ(log.take(), "    Found " + std::to_string(std::count(body.begin(), body.end(), '\n')) + " entries\n");
}

TEST(ParseFile, RejectedFileLeavesTheConverterUnchanged) {
  struct Row {
    const char* what;
    std::string content;
    const char* error;
  };
  std::string utf16;
  // Each byte followed by a zero byte is UTF-16 in little-endian order, which also holds for the
  // two Latin-1 bytes of the header. "Be" becomes 42 00 65 00, so no field name appears as
  // consecutive bytes.
  for (const char c : kHeader + "[Bewegungsdaten]\r\n1;a\r\n") {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  // A file that lacks everything reports the first number, so that one is checked before the rest.
  // "marker last" differs from the accepted files with an empty body only in having no line break
  // after the marker.
  const std::vector<Row> rows = {
      {"empty file", "", "BeraternummerNotFound"},
      {"log text", "2024-03-15 14:03:07 Reading file a.csv\n", "BeraternummerNotFound"},
      {"no client number", "BeraterNr=1\n[Bewegungsdaten]\n1\n", "MandantennummerNotFound"},
      {"no marker", "BeraterNr=1\nMandantenNr=2\n1;a\n", "BewegungsdatenNotFound"},
      {"marker last", "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten]", "BewegungsdatenNotFound"},
      {"marker followed by a semicolon", "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten];1\n", "BewegungsdatenNotFound"},
      {"UTF-16", "\xFF\xFE" + utf16, "BeraternummerNotFound"},
  };
  TempDir dir;
  // A good file goes in first, so that "unchanged" means one group with one body and not merely an
  // empty converter.
  dir.write("gut.csv", kHeader + "[Bewegungsdaten]\r\n1;a\r\n");
  LodasConverter converter(kKey);
  ASSERT_TRUE(converter.parse_file(program_path(dir / "gut.csv")).ok());
  // Created after the good file is parsed, so that file's record is not in the log and every row
  // can expect it empty.
  CapturedLog log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    dir.write("x.csv", row.content);
    const auto status = converter.parse_file(program_path(dir / "x.csv"));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().debug(), row.error);
    EXPECT_EQ(converter.groups.size(), 1U);
    EXPECT_EQ(only_group(converter).bodies.size(), 1U);
    EXPECT_EQ(only_group(converter).bodies[0].view(), "1;a\r\n");
    EXPECT_EQ(log.take(), "");
  }
}

// Checks an IoError of parse_file and that it changed nothing.
void expect_io_error(LodasConverter& converter, CapturedLog& log, const fs::path& path, const char* kind) {
  // Needs a converter that has filed nothing, because the groups must be empty at the end. A
  // failed ASSERT leaves only this function; the calling test goes on.
  const auto status = converter.parse_file(program_path(path));
  ASSERT_FALSE(status.ok());
  const ReadError& error = status.error();
  EXPECT_EQ(error.display(), "IoError occurred");
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(kind_name(error.cause()->kind()), kind);
  ASSERT_TRUE(error.cause()->os_code().has_value()) << error.debug();
  // The system's error alone: the path is not added.
  EXPECT_EQ(ascii_lower(error.cause()->debug()).find(ascii_lower(path.filename().string())), std::string::npos);
  EXPECT_TRUE(converter.groups.empty());
  EXPECT_EQ(log.take(), "");
}

TEST(ParseFile, MissingFileIsNotFound) {
  TempDir dir;
  CapturedLog log;
  LodasConverter converter(kKey);
  expect_io_error(converter, log, dir / "fehlt.csv", "NotFound");
  // Windows has separate error codes for a missing file and a missing folder on the way to it;
  // both must give the same kind.
  expect_io_error(converter, log, dir / "no_such_folder" / "fehlt.csv", "NotFound");
}

TEST(ParseFile, FolderInPlaceOfTheFile) {
  TempDir dir;
  dir.write("daten.csv/inner.csv", kHeader + "[Bewegungsdaten]\r\n1;a\r\n");
  CapturedLog log;
  LodasConverter converter(kKey);
  // POSIX opens the folder and fails on the read; Windows refuses the open.
  expect_io_error(converter, log, dir / "daten.csv", on_windows() ? "PermissionDenied" : "IsADirectory");
}

TEST(ParseFile, UnreadableFileIsPermissionDenied) {
  TempDir dir;
  dir.write("geheim.csv", kHeader + "[Bewegungsdaten]\r\n1;a\r\n");
  const fs::path path = dir / "geheim.csv";
  fs::permissions(path, fs::perms::none);
  // Reads a byte instead of trusting the open alone. The file is not empty, so EOF here means that
  // the read failed.
  if (std::ifstream probe(path, std::ios::binary); probe && probe.get() != EOF) {
    // GTEST_SKIP returns from the test, so the permissions are restored before it; the last line
    // of the test does the same when the check has run.
    fs::permissions(path, fs::perms::owner_all);
    GTEST_SKIP() << "file permissions do not stop this process from reading (running as root, or no POSIX "
                    "permissions); the end-to-end tests check this as an unprivileged user";
  }
  CapturedLog log;
  LodasConverter converter(kKey);
  expect_io_error(converter, log, path, "PermissionDenied");
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace
