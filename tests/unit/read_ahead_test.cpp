// ReadAhead on real files: contents and errors come in the order in which the
// files were submitted, whatever order the readers finish in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "formats/read/read_ahead.h"
#include "platform/dir.h"
#include "platform/io_error.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using converter::formats::ReadAhead;
using converter::platform::kind_name;
using test_support::TempDir;

// The path as the program gets it: UTF-8 bytes (WTF-8 on Windows).
std::string program_path(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// What a file's content must be: its bytes, or the category of its error.
struct Expected {
  std::string path;
  std::string bytes;
  std::string error_kind;  // empty for a file that is read
};

// Readers that finish in a scrambled order: each file waits 0 to 3 ms,
// chosen by its number, before it is opened. The threads that read files are
// recorded.
class Scrambler {
 public:
  std::function<void(std::uint64_t)> hook() {
    return [this](std::uint64_t number) {
      std::this_thread::sleep_for(std::chrono::microseconds((number * 2654435761U >> 7) % 3000));
      const std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
    };
  }
  std::size_t threads() {
    const std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

// Submits the files as room allows and takes `take_count` contents,
// checking each against its file; the rest is dropped with the ReadAhead.
void read_and_check(ReadAhead& ahead, const std::vector<Expected>& files, std::size_t take_count) {
  std::size_t submitted = 0;
  for (std::size_t taken = 0; taken < take_count; ++taken) {
    std::vector<std::string> batch;
    while (submitted < files.size() && ahead.size() + batch.size() < ahead.max_files()) {
      batch.push_back(files[submitted++].path);
    }
    ahead.submit(std::move(batch));
    const Expected& expected = files[taken];
    SCOPED_TRACE(expected.path);
    auto content = ahead.take();
    if (expected.error_kind.empty()) {
      ASSERT_TRUE(content.ok()) << content.error().debug();
      EXPECT_TRUE(content.value().view() == expected.bytes) << "the content of another file";
    } else {
      ASSERT_FALSE(content.ok()) << "read, but " << expected.error_kind << " was expected";
      EXPECT_EQ(kind_name(content.error().kind()), expected.error_kind);
    }
  }
}

struct WindowCase {
  const char* name;
  std::size_t readers;
  std::size_t max_files;
  std::size_t max_bytes;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class Window : public testing::TestWithParam<WindowCase> {};

// 300 files of different sizes (empty ones, and one of 6 MiB among them)
// come out in submission order; those not taken when the ReadAhead ends
// are dropped.
TEST_P(Window, ContentsComeInSubmissionOrder) {
  const WindowCase& param = GetParam();
  TempDir dir;
  std::vector<Expected> files;
  for (std::size_t i = 0; i < 300; ++i) {
    std::string bytes = "file " + std::to_string(i) + "\n";
    const std::size_t size = i == 120 ? std::size_t{6} << 20 : i * 37 % 9000;
    while (bytes.size() < size) bytes += static_cast<char>('a' + (bytes.size() + i) % 26);
    if (i % 50 == 7) bytes.clear();
    const fs::path path = dir / ("sub" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".csv");
    test_support::write_file(path, bytes);
    files.push_back({program_path(path), bytes, ""});
  }
  Scrambler scrambler;
  {
    ReadAhead ahead({.readers = param.readers,
                     .max_files = param.max_files,
                     .max_bytes = param.max_bytes,
                     .small_file = 0,  // every file counts against the window of bytes
                     .before_read = scrambler.hook()});
    read_and_check(ahead, files, files.size() - 40);
    // Readers start as they are needed, never more than the setting.
    EXPECT_LE(ahead.readers(), param.readers);
  }
  if (param.readers == 0) {
    EXPECT_EQ(scrambler.threads(), 1U) << "without readers the owner reads every file";
  } else {
    EXPECT_GE(scrambler.threads(), 2U) << "no file was read ahead";
  }
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, Window,
                         testing::Values(WindowCase{"WithoutReaders", 0, 1, 0},
                                         WindowCase{"EightReaders", 8, 64, std::size_t{64} << 20},
                                         // Only the smallest files may be read ahead; the others wait for their turn.
                                         WindowCase{"TinyByteWindow", 8, 64, 1024},
                                         // More readers than files in flight.
                                         WindowCase{"ThreeFilesInFlight", 6, 3, std::size_t{64} << 20}),
                         [](const testing::TestParamInfo<WindowCase>& test) { return std::string(test.param.name); });

// Files that cannot be read give their own error, in their place: a missing
// file, a folder in place of a file and (where permissions apply to this
// process) a file nobody may read, between files that are read.
TEST(ReadAhead, ErrorsComeWithTheirFile) {
  TempDir dir;
  dir.write("folder.csv/inner.csv", "x");
  dir.write("unreadable.csv", "secret");
  fs::permissions(dir / "unreadable.csv", fs::perms::none);
  const bool permissions_apply = !std::ifstream(dir / "unreadable.csv").is_open();
  // POSIX opens the folder and fails on the read; Windows refuses the open.
  const std::string folder_error = converter::platform::path_separator() == '\\' ? "PermissionDenied" : "IsADirectory";
  std::vector<Expected> files;
  for (int round = 0; round < 12; ++round) {
    const std::string good = "good " + std::to_string(round) + "\n";
    dir.write("good" + std::to_string(round) + ".csv", good);
    files.push_back({program_path(dir / ("good" + std::to_string(round) + ".csv")), good, ""});
    files.push_back({program_path(dir / ("missing" + std::to_string(round) + ".csv")), "", "NotFound"});
    files.push_back({program_path(dir / "folder.csv"), "", folder_error});
    if (permissions_apply) files.push_back({program_path(dir / "unreadable.csv"), "", "PermissionDenied"});
  }
  Scrambler scrambler;
  {
    ReadAhead ahead({.readers = 6, .max_files = 16, .max_bytes = 1 << 20, .before_read = scrambler.hook()});
    read_and_check(ahead, files, files.size());
  }
  EXPECT_GE(scrambler.threads(), 2U) << "no file was read ahead";
  fs::permissions(dir / "unreadable.csv", fs::perms::owner_all);
}

// 200 small files of distinct content in `dir`.
std::vector<Expected> small_files(const TempDir& dir) {
  std::vector<Expected> files;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "f" + std::to_string(i) + ".csv";
    const std::string bytes = "file " + std::to_string(i) + "\n";
    dir.write(name, bytes);
    files.push_back({program_path(dir / name), bytes, ""});
  }
  return files;
}

// When files take long (a file server), more readers read at once and the
// window of files grows; the contents still come in submission order.
TEST(ReadAhead, SlowFilesGetMoreReaders) {
  TempDir dir;
  const std::vector<Expected> files = small_files(dir);
  const auto slow = [](std::uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
  ReadAhead ahead({.readers = 2,
                   .max_files = 4,
                   .max_bytes = 1 << 20,
                   .max_readers = 12,
                   .max_files_when_slow = 48,
                   .slow_file = std::chrono::microseconds(1000),
                   .before_read = slow});
  EXPECT_EQ(ahead.max_files(), 4U);
  read_and_check(ahead, files, files.size());
  EXPECT_EQ(ahead.max_files(), 48U);
  EXPECT_GT(ahead.readers(), 2U);
  EXPECT_LE(ahead.readers(), 12U);
}

// Quick files keep the readers and the window where the settings put them.
TEST(ReadAhead, QuickFilesKeepTheirReaders) {
  TempDir dir;
  const std::vector<Expected> files = small_files(dir);
  ReadAhead ahead({.readers = 2,
                   .max_files = 4,
                   .max_bytes = 1 << 20,
                   .max_readers = 12,
                   .max_files_when_slow = 48,
                   .slow_file = std::chrono::seconds(5)});
  read_and_check(ahead, files, files.size());
  EXPECT_EQ(ahead.max_files(), 4U);
  EXPECT_LE(ahead.readers(), 2U);
}

}  // namespace
