// log.txt as a run holds it: opened without being cut, locked on a byte
// range far beyond its data against other runs, then cut; and the records
// kept for a log.txt that could not be opened yet.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bin/datev_lodas/logger.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using converter::logging::KeptLines;
using converter::logging::kRunLockLength;
using converter::logging::kRunLockOffset;
using converter::platform::File;
using converter::platform::RangeLock;
using test_support::TempDir;

std::string bytes_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

File open_log(const std::string& path) {
  auto opened = File::open_or_create_for_write(path, File::OnLock::Fail);
  EXPECT_TRUE(opened.ok()) << opened.error().display();
  return opened.ok() ? opened.take_value() : File();
}

TEST(LogFileOpen, KeepsTheContentUntilTruncated) {
  TempDir dir;
  dir.write("log.txt", "the log of last month\n");
  const std::string path = bytes_of(dir / "log.txt");
  File file = open_log(path);
  ASSERT_TRUE(file.is_open());
  EXPECT_EQ(dir.read("log.txt"), "the log of last month\n");

  ASSERT_TRUE(file.truncate().ok());
  EXPECT_EQ(dir.read("log.txt"), "");
  ASSERT_TRUE(file.write_all("today\n").ok());
  EXPECT_EQ(dir.read("log.txt"), "today\n");

  // A missing file is created, empty.
  File created = open_log(bytes_of(dir / "new.txt"));
  EXPECT_TRUE(created.is_open());
  EXPECT_TRUE(dir.exists("new.txt"));
  EXPECT_EQ(dir.read("new.txt"), "");
}

// The run lock binds every other open of the file, in this process too,
// on exactly its range, and while it is held the log's own bytes stay free
// to read and write for everyone (Windows enforces a lock on the locked
// bytes themselves).
TEST(LogFileOpen, RunLockKeepsOtherOpensOutOfItsRangeOnly) {
  TempDir dir;
  dir.write("log.txt", "content\n");
  const std::string path = bytes_of(dir / "log.txt");
  File first = open_log(path);
  File second = open_log(path);
  ASSERT_TRUE(first.is_open() && second.is_open());
  {
    RangeLock held = first.try_lock_range(kRunLockOffset, kRunLockLength);
    ASSERT_EQ(held.state(), RangeLock::State::Held);
    EXPECT_EQ(second.try_lock_range(kRunLockOffset, kRunLockLength).state(), RangeLock::State::HeldElsewhere);
    EXPECT_EQ(second.try_lock_range(kRunLockOffset - 1, 2).state(), RangeLock::State::HeldElsewhere);
    EXPECT_EQ(second.try_lock_range(kRunLockOffset + kRunLockLength, 1).state(), RangeLock::State::Held);
    EXPECT_EQ(second.try_lock_range(0, 4096).state(), RangeLock::State::Held);

    auto read = converter::platform::read_file(path);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read.value().view(), "content\n");
    ASSERT_TRUE(second.write_all("CONTENT\n").ok());
    EXPECT_EQ(dir.read("log.txt"), "CONTENT\n");

    // A moved lock is still held, by its new owner only.
    RangeLock moved = std::move(held);
    EXPECT_EQ(moved.state(), RangeLock::State::Held);
    EXPECT_EQ(second.try_lock_range(kRunLockOffset, kRunLockLength).state(), RangeLock::State::HeldElsewhere);
  }
  // Released with its owner, while the file stays open.
  EXPECT_EQ(second.try_lock_range(kRunLockOffset, kRunLockLength).state(), RangeLock::State::Held);
}

TEST(KeptLines, KeepsTheFirstRecordsUpToTheLimitWithoutAGap) {
  struct Row {
    std::vector<std::string> lines;
    std::string kept;
    std::size_t dropped;
  };
  // A limit of 10 bytes.
  const std::vector<Row> rows = {
      {{}, "", 0},
      {{"abc\n", "def\n"}, "abc\ndef\n", 0},
      {{"abcd\n", "efgh\n"}, "abcd\nefgh\n", 0},
      // Once a record did not fit, the later ones are dropped too, also
      // those that would fit.
      {{"abcd\n", "efghij\n", "k\n", "l\n"}, "abcd\n", 3},
      {{"abcdefghij\n", "k\n"}, "", 2},
  };
  for (const auto& row : rows) {
    KeptLines kept(10);
    for (const auto& line : row.lines) kept.keep(line);
    EXPECT_EQ(kept.lines(), row.kept) << ::testing::PrintToString(row.lines);
    EXPECT_EQ(kept.dropped(), row.dropped) << ::testing::PrintToString(row.lines);
  }

  KeptLines kept(4);
  kept.keep("abcde\n");
  kept.clear();
  EXPECT_EQ(kept.lines(), "");
  EXPECT_EQ(kept.dropped(), 0U);
  kept.keep("ab\n");
  EXPECT_EQ(kept.lines(), "ab\n");
}

}  // namespace
