// End-to-end: names that Windows' path rules would change. A name such as
// "nul.txt" or "com1.txt" is a device under those rules, and a folder name
// that ends in a dot or a blank loses it; the program opens and lists every
// file and folder by the names that the listing gave, so these are read
// like any other. On other systems the names are plain names, and the same
// runs show that nothing else changes. Windows also compares names without
// regard to letter case, so a summary's name in another case is the
// summary itself.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dir.h"
#include "platform/file.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::Import;
using e2e::import_file;
using test_support::TempDir;

fs::path path_of(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())).make_preferred(); }

// The path that Windows takes as it stands ("\\?\" + full path), so that the
// test can create files that a plain path would not reach.
fs::path verbatim(const fs::path& path) {
  if (!e2e::is_windows()) return path;
  return fs::path(u8"\\\\?\\" + fs::absolute(path).u8string());
}

// Removes everything below `folder` with the program's own listing, which
// reaches the names that plain paths would not (the C runtime's listing
// does not).
void remove_below(const std::string& folder) {
  auto listing = converter::platform::DirListing::open(folder);
  if (!listing.ok()) return;
  std::vector<converter::platform::ListedEntry> entries;
  for (;;) {
    auto next = listing.value().next();
    if (!next.ok() || !next.value()) break;
    entries.push_back(std::move(*next.value()));
  }
  for (const auto& entry : entries) {
    const std::string path = folder + converter::platform::path_separator() + entry.name;
    std::error_code ec;
    if (entry.type == converter::platform::EntryType::Directory) {
      remove_below(path);
      fs::remove(verbatim(path_of(path)), ec);
    } else {
      (void)converter::platform::remove_file(path);
    }
  }
}

// Removes the test's files before the temporary folder goes.
struct VerbatimCleanup {
  const TempDir& dir;
  ~VerbatimCleanup() {
    const std::u8string path = dir.path().u8string();
    remove_below({path.begin(), path.end()});
  }
};

// A run that may hang (a device that waits for input) is ended after this.
constexpr std::chrono::seconds kHangLimit{60};

std::string file_name_of(const std::string& utf8) {
  const std::u8string name = path_of(utf8).filename().u8string();
  return {name.begin(), name.end()};
}

// Writes one import file per relative path (its record is the path) and
// runs the program; checks that every file was read and that the summary
// holds all their records, in the order in which the run read them.
void expect_all_read(const TempDir& dir, const std::vector<std::string>& paths) {
  const Import empty = import_file("4711", "12", "");
  for (const auto& relative : paths) {
    // Folder by folder: the verbatim form has no root that
    // create_directories() would recognise.
    fs::path path = verbatim(dir.path());
    for (const auto& part : path_of(relative).parent_path()) {
      path /= part;
      std::error_code ec;
      fs::create_directory(path, ec);
    }
    path /= path_of(relative).filename();
    test_support::write_file(path, import_file("4711", "12", relative + ";1\r\n").bytes());
  }
  const auto result = e2e::run_plain(dir, {.kill_after = kHangLimit});
  ASSERT_FALSE(result.killed_at) << "the run did not end: " << result.out;
  e2e::expect_ok(dir, result);
  const auto run = e2e::split_run(result.out);

  std::vector<std::string> expected_reads = {"log.txt"};
  for (const auto& relative : paths) expected_reads.push_back(file_name_of(relative));
  ASSERT_EQ(e2e::sorted(run.read_order()), e2e::sorted(expected_reads));
  std::vector<std::string> bodies;
  for (const auto& [name, records] : run.reads) {
    if (name == "log.txt") continue;
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0], "    Found 1 entries") << name;
    for (const auto& relative : paths) {
      if (file_name_of(relative) == name) bodies.push_back(relative + ";1\r\n");
    }
  }
  const auto summaries = e2e::summary_files(dir);
  ASSERT_EQ(summaries.size(), 1U);
  EXPECT_EQ(dir.read(summaries[0]), e2e::summary(empty.header, bodies));
}

// "nul.txt" holding 13 records was read as empty, "aux.csv" and "com1.txt"
// opened a serial port and the run hung, "con.csv" waited for the keyboard.
TEST(WindowsNames, FilesNamedLikeDevicesAreReadAsFiles) {
  TempDir dir;
  const VerbatimCleanup cleanup{dir};
  expect_all_read(dir, {"nul.txt", "aux.csv", "com1.txt", "con.csv", "PRN.csv", "lpt1.txt", "sub/NUL.csv",
                        "sub/com9.txt", "CONIN$.csv"});
}

// A Mac, a NAS or a zip tool makes such folders; Windows' path rules drop
// the dot or the blank, so their files were silently missing.
TEST(WindowsNames, FoldersWhoseNamesEndInADotOrABlankAreWalked) {
  TempDir dir;
  const VerbatimCleanup cleanup{dir};
  expect_all_read(dir, {"Kunde Meier e.K./a.csv", "Kunde Schulz /b.csv", "Kunde Meier e.K./Oktober./c.txt"});
}

// A summary of an earlier run whose name a sync client, an archive program
// or a copy from another system wrote in another letter case. Where names
// ignore case (Windows) it is the very file that this run's summary
// replaces: it is not read, so that no run books its records a second time,
// and one that this run does not write is pointed out like any summary of
// an earlier run. Where names keep case it is a file of its own, read like
// any other. Look-alikes are read or passed over alike on both.
TEST(WindowsNames, SummaryNamedInAnotherLetterCase) {
  TempDir dir;
  const Import a = import_file("1", "2", "1;a\r\n");
  // Written by a run that read a.csv and a file that is gone now.
  const std::string earlier_bodies = "1;a\r\n2;b\r\n";
  dir.write("a.csv", a.bytes());
  dir.write("zusammenfassung_1_2.csv", e2e::summary(a.header, {earlier_bodies}));
  dir.write("ZUSAMMENFASSUNG_7_7.CSV", import_file("7", "7", "7;x\r\n").bytes());
  dir.write("zusammenfassung.csv", import_file("3", "3", "3;c\r\n").bytes());
  dir.write("zusammenfassung_1_2.csv.bak", import_file("4", "4", "4;d\r\n").bytes());
  dir.write("Zusammenfassungen.csv", import_file("5", "5", "5;e\r\n").bytes());
  const bool windows = e2e::is_windows();

  std::vector<e2e::Block> expected_reads = {e2e::log_txt_block(), e2e::good_read("a.csv", 1, "csv"),
                                            e2e::good_read("zusammenfassung.csv", 1, "csv")};
  if (!windows) {
    expected_reads.push_back(e2e::good_read("zusammenfassung_1_2.csv", 2, "csv"));
    expected_reads.push_back(e2e::good_read("ZUSAMMENFASSUNG_7_7.CSV", 1, "csv"));
  }
  const std::string kExists = "    File already exists, overwriting it";
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "second run" : "first run");
    const auto run = e2e::run_ok(dir);
    EXPECT_EQ(e2e::sorted(run.reads), e2e::sorted(expected_reads));

    std::vector<e2e::Block> writes = run.writes;
    std::vector<e2e::Block> expected_writes;
    const auto written = [&](const std::string& name, int entries, bool existed) {
      std::vector<std::string> records;
      if (existed) records.push_back(kExists);
      records.push_back("    Wrote " + std::to_string(entries) + " entries");
      expected_writes.emplace_back(name, records);
    };
    if (windows) {
      // Replaced in place: the summary's name and the old one are one file.
      written("Zusammenfassung_1_2.csv", 1, true);
      written("Zusammenfassung_3_3.csv", 1, second);
      ASSERT_FALSE(writes.empty());
      ASSERT_FALSE(writes.back().second.empty());
      EXPECT_EQ(writes.back().second.back(), e2e::earlier_summary("ZUSAMMENFASSUNG_7_7.CSV"));
      writes.back().second.pop_back();
    } else {
      written("Zusammenfassung_1_2.csv", 3, second);
      written("Zusammenfassung_3_3.csv", 1, second);
      written("Zusammenfassung_7_7.csv", 1, second);
    }
    EXPECT_EQ(e2e::sorted(writes), e2e::sorted(expected_writes));

    // Group 1/2 holds the body of each file read for it once, in the order
    // read: on Windows a.csv alone, run after run.
    std::vector<std::string> bodies;
    for (const auto& name : run.read_order()) {
      if (name == "a.csv") bodies.emplace_back("1;a\r\n");
      if (name == "zusammenfassung_1_2.csv") bodies.push_back(earlier_bodies);
    }
    EXPECT_EQ(bodies.size(), windows ? 1U : 2U);
    EXPECT_EQ(dir.read("Zusammenfassung_1_2.csv"), e2e::summary(a.header, bodies));
    std::size_t same_file = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      std::transform(name.begin(), name.end(), name.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      if (name == "zusammenfassung_1_2.csv") ++same_file;
    }
    EXPECT_EQ(same_file, windows ? 1U : 2U);
    EXPECT_EQ(dir.read("zusammenfassung_1_2.csv"),
              windows ? dir.read("Zusammenfassung_1_2.csv") : e2e::summary(a.header, {earlier_bodies}));
    EXPECT_EQ(dir.read("ZUSAMMENFASSUNG_7_7.CSV"), import_file("7", "7", "7;x\r\n").bytes());
    EXPECT_EQ(dir.read("zusammenfassung_1_2.csv.bak"), import_file("4", "4", "4;d\r\n").bytes());
    EXPECT_EQ(dir.read("Zusammenfassungen.csv"), import_file("5", "5", "5;e\r\n").bytes());
  }
}

}  // namespace
