// End-to-end: the read phase (which files are read, in what order, with
// which records) and the statistics report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::Block;
using e2e::files_read;
using e2e::good_read;
using e2e::import_file;
using e2e::rejected_read;
using e2e::run_in;
using e2e::run_ok;
using e2e::sorted;
using e2e::split_run;
using e2e::walk_path;
using test_support::TempDir;

struct NameCase {
  const char* path;       // relative to the working folder
  const char* read_as;    // the name in "Reading file {}", nullptr when no candidate
  const char* extension;  // "EXT: {}" of a candidate
  // A summary's name in another letter case: read where names keep case,
  // not on Windows, where it names the summary itself.
  bool summary_on_windows = false;
};

// Every file holds a usable import of its own client, so a file that is read
// shows up with "Found" and "EXT" records and a group of its own.
TEST(ReadPhase, CandidatesAreChosenByTheirOwnName) {
  const std::vector<NameCase> cases = {
      // Names that differ only in case lie in different folders, so that the
      // test also holds on file systems that ignore case.
      {"upper/Daten.CSV", "Daten.CSV", "csv"},
      {"Daten.Txt", "Daten.Txt", "txt"},
      {"Lohn.cSv", "Lohn.cSv", "csv"},
      {"Stunden.tXT", "Stunden.tXT", "txt"},
      {"daten.csv.bak", nullptr, nullptr},
      {"daten.CSV.bak", nullptr, nullptr},
      {"daten.csvx", nullptr, nullptr},
      {"daten.CS", nullptr, nullptr},
      {"csv", nullptr, nullptr},
      {"upper/CSV", nullptr, nullptr},
      {"Zusammenfassung_1_2.csv", nullptr, nullptr},
      {"Zusammenfassung_8_8.CSV", nullptr, nullptr},
      {"Zusammenfassung.txt", nullptr, nullptr},
      {"Zusammenfassungen.csv", nullptr, nullptr},
      {"deep/Zusammenfassung_7_7.txt", nullptr, nullptr},
      {"daten.bak.csv", "daten.bak.csv", "csv"},
      {".txt", ".txt", "BKFSDFJSDLF"},
      {"sub/.csv", ".csv", "BKFSDFJSDLF"},
      {"upper/.CSV", ".CSV", "BKFSDFJSDLF"},
      {"x.csv.txt", "x.csv.txt", "txt"},
      {"lower/zusammenfassung_1_2.csv", "zusammenfassung_1_2.csv", "csv", true},
      {"caps/ZUSAMMENFASSUNG_1_2.CSV", "ZUSAMMENFASSUNG_1_2.CSV", "csv", true},
      {"mixed/zusammenfassung_1_2_3.Txt", "zusammenfassung_1_2_3.Txt", "txt", true},
      {"lower/zusammenfassung.csv", "zusammenfassung.csv", "csv"},
      {"lower/zusammenfassung_1_2_3_4.csv", "zusammenfassung_1_2_3_4.csv", "csv"},
      {"lower/zusammenfassung_1_2.csv.bak", nullptr, nullptr},
      {"Zusammenfassun.csv", "Zusammenfassun.csv", "csv"},
      {"daten.csv/inner.txt", "inner.txt", "txt"},
      {"daten.csv/Daten.CSV", "Daten.CSV", "csv"},
      {"Zusammenfassung/a.csv", "a.csv", "csv"},
  };
  TempDir dir;
  std::vector<Block> expected = {e2e::log_txt_block()};
  std::vector<std::string> groups;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string mandant = std::to_string(100 + i);
    dir.write(cases[i].path, import_file("9000", mandant, "1;x\r\n").bytes());
    if (cases[i].read_as == nullptr || (cases[i].summary_on_windows && e2e::is_windows())) continue;
    expected.push_back(good_read(cases[i].read_as, 1, cases[i].extension));
    groups.push_back("    Group Beraternummer: 9000; Mandantennummer: " + mandant + ": found a total of 1 entries");
  }

  const auto run = run_ok(dir);
  EXPECT_EQ(sorted(run.reads), sorted(expected));
  ASSERT_GE(run.statistics.size(), 4U);
  EXPECT_EQ(run.statistics[0], files_read(expected.size()));
  EXPECT_EQ(run.statistics[3], "Found a total of " + std::to_string(groups.size()) + " groups");
  EXPECT_EQ(sorted(run.group_records()), sorted(groups));
  // Files that are no candidates are left as they were.
  const auto old_summary = std::find_if(cases.begin(), cases.end(), [](const NameCase& c) {
    return std::string_view(c.path) == "Zusammenfassung_1_2.csv";
  });
  EXPECT_EQ(dir.read("Zusammenfassung_1_2.csv"),
            import_file("9000", std::to_string(100 + (old_summary - cases.begin())), "1;x\r\n").bytes());
}

// Names that are not valid UTF-8 are shown with U+FFFD and still read.
TEST(ReadPhase, InvalidBytesInNamesAreReplaced) {
  if (e2e::is_windows()) GTEST_SKIP() << "file names are raw bytes on POSIX only";
  TempDir dir;
  dir.write("\xFF\xFE.csv", import_file("1", "1", "1;a\r\n").bytes());
  dir.write("sub/a\xC3.txt", import_file("1", "2", "1;a\r\n2;b\r\n").bytes());
  dir.write("\xE2\x82x.csv", import_file("1", "3", "").bytes());
  dir.write("x.cs\xFF", import_file("1", "4", "1;a\r\n").bytes());

  const auto run = run_ok(dir);
  EXPECT_EQ(
      sorted(run.reads),
      sorted(std::vector<Block>{e2e::log_txt_block(), good_read("\xEF\xBF\xBD\xEF\xBF\xBD.csv", 1, "csv"),
                                good_read("a\xEF\xBF\xBD.txt", 2, "txt"), good_read("\xEF\xBF\xBDx.csv", 0, "csv")}));
  EXPECT_EQ(run.statistics.at(0), files_read(4));
}

// Files deep in the tree and files of one name in several folders are all
// read; "Reading file" shows the name alone.
TEST(ReadPhase, DeepFilesAndRepeatedNames) {
  TempDir dir;
  std::string deep;
  for (int level = 0; level < 12; ++level) deep += "level" + std::to_string(level) + "/";
  dir.write(deep + "deep.csv", import_file("4711", "1", "1;a\r\n2;b\r\n").bytes());
  dir.write("a/x.csv", import_file("4711", "2", "1;a\r\n").bytes());
  dir.write("b/x.csv", import_file("4711", "3", "1;a\r\n2;b\r\n3;c\r\n").bytes());
  dir.write("a/b/x.csv", import_file("4711", "3", "4;d\r\n").bytes());

  const auto run = run_ok(dir);
  EXPECT_EQ(sorted(run.reads), sorted(std::vector<Block>{e2e::log_txt_block(), good_read("deep.csv", 2, "csv"),
                                                         good_read("x.csv", 1, "csv"), good_read("x.csv", 3, "csv"),
                                                         good_read("x.csv", 1, "csv")}));
  ASSERT_GE(run.statistics.size(), 4U);
  EXPECT_EQ(run.statistics[0], files_read(5));
  EXPECT_EQ(run.statistics[2], "Found a total of 7 entries");
  EXPECT_EQ(sorted(run.group_records()),
            sorted(std::vector<std::string>{
                "    Group Beraternummer: 4711; Mandantennummer: 1: found a total of 2 entries",
                "    Group Beraternummer: 4711; Mandantennummer: 2: found a total of 1 entries",
                "    Group Beraternummer: 4711; Mandantennummer: 3: found a total of 4 entries"}));
  EXPECT_EQ(dir.read("Zusammenfassung_4711_1.csv"), dir.read(deep + "deep.csv"));
}

// Links are entries of their own: a link to a file is not read, a link to a
// folder is not entered.
TEST(ReadPhase, SymbolicLinksAreNotFollowed) {
  if (e2e::is_windows()) GTEST_SKIP() << "symbolic links are a POSIX feature here";
  TempDir dir;
  TempDir outside;
  outside.write("good.csv", import_file("1", "1", "1;a\r\n").bytes());
  outside.write("inner/more.csv", import_file("1", "2", "1;a\r\n").bytes());
  dir.write("real.dat", import_file("1", "3", "1;a\r\n").bytes());
  dir.write("plain.csv", import_file("1", "4", "1;a\r\n").bytes());
  fs::create_symlink("real.dat", dir / "link.csv");
  fs::create_symlink(outside.path() / "good.csv", dir / "absolute.txt");
  fs::create_symlink("missing.csv", dir / "dangling.csv");
  fs::create_directory_symlink(outside.path(), dir / "linked_folder");
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink("..", dir / "sub/up");

  const auto run = run_ok(dir);
  EXPECT_EQ(sorted(run.reads), sorted(std::vector<Block>{e2e::log_txt_block(), good_read("plain.csv", 1, "csv")}));
  EXPECT_EQ(run.statistics.at(0), files_read(2));
  EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{"Zusammenfassung_1_4.csv"});
  EXPECT_FALSE(outside.exists("Zusammenfassung_1_1.csv"));
}

std::string folder_warning(std::string_view path, std::string_view error) {
  return "Error while reading folder " + std::string(path) + ", skipping it: " + std::string(error);
}

const std::string kPermissionDenied = "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }";
const std::string kInputOutputError = "Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }";

bool is_candidate_name(std::string_view name) {
  const auto ends_with = [&](std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char s, char c) { return s == (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  };
  return (ends_with(".csv") || ends_with(".txt")) && !name.starts_with("Zusammenfassung");
}

// Where the walk meets faults: folders whose listing cannot be opened, and
// names at which listings break off (the entries after it are not listed),
// with the errors that the warnings show.
struct WalkFaults {
  std::map<std::string, std::string> unlistable;  // walk path -> error
  std::set<std::string> break_at;
  std::string break_error;
};

// What the read phase meets below `folder`, whose walk path is `shown`, in
// walk order: the name of each candidate, and the folder warning of each
// fault. The order is the system's listing order, as a fresh listing of the
// same unchanged folder gives it; a folder's contents come right after it;
// links are not entered.
void walk_order(const fs::path& folder, const std::string& shown, const WalkFaults& faults,
                std::vector<std::string>& out) {
  if (const auto fault = faults.unlistable.find(shown); fault != faults.unlistable.end()) {
    out.push_back(folder_warning(shown, fault->second));
    return;
  }
  const char separator = e2e::is_windows() ? '\\' : '/';
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (faults.break_at.count(name) != 0) {
      out.push_back(folder_warning(shown, faults.break_error));
      return;
    }
    if (entry.is_symlink()) continue;
    if (entry.is_directory()) {
      walk_order(entry.path(), shown + separator + name, faults, out);
    } else if (is_candidate_name(name)) {
      out.push_back(name);
    }
  }
}

std::vector<std::string> walk_order(const fs::path& root, const WalkFaults& faults = {}) {
  std::vector<std::string> out;
  walk_order(root, ".", faults, out);
  return out;
}

// The names of the "Reading file" records and the folder warnings of a run,
// in their order.
std::vector<std::string> walk_records(std::string_view log) {
  std::vector<std::string> records;
  for (const auto& message : e2e::messages_of(log)) {
    if (message.starts_with("Reading file ")) {
      records.push_back(message.substr(13));
    } else if (message.starts_with("Error while reading folder ")) {
      records.push_back(message);
    }
  }
  return records;
}

std::size_t files_in(const std::vector<std::string>& records) {
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const std::string& record) {
    return !record.starts_with("Error while reading folder ");
  }));
}

// A folder that the user may not list is warned about where its files would
// have been read, with its walk path and the system's error; the walk goes
// on with the files beside it and below its siblings, many of them, so that
// the warnings keep their place among files read ahead. Folders are not
// counted.
TEST(ReadPhase, UnlistableFolderIsWarnedAboutInItsPlace) {
  TempDir dir;
  const auto user = e2e::unprivileged(dir);
  if (!user.skip_reason.empty()) GTEST_SKIP() << user.skip_reason;
  // Made before the run and writable for its user, so that the run adds no
  // entry to the listings that the expected order is taken from.
  dir.write("log.txt", "");
  fs::permissions(dir / "log.txt", fs::perms::all);
  dir.write("top.csv", import_file("1", "1", "1;a\r\n").bytes());
  dir.write("locked/hidden.csv", import_file("1", "2", "1;a\r\n").bytes());
  dir.write("locked/inner/deeper.csv", import_file("1", "2", "1;a\r\n").bytes());
  dir.write("open/inner.csv", import_file("1", "3", "1;a\r\n2;b\r\n").bytes());
  dir.write("open/locked/hidden.txt", import_file("1", "4", "1;a\r\n").bytes());
  dir.write("open/sibling.txt", import_file("1", "3", "1;a\r\n").bytes());
  for (const std::string folder : {"", "open/", "w1/", "w2/"}) {
    for (int i = 0; i < 40; ++i) {
      dir.write(folder + "f" + std::to_string(i) + ".csv", import_file("1", "6", std::to_string(i) + "\r\n").bytes());
    }
  }
  fs::permissions(dir / "locked", fs::perms::none);
  fs::permissions(dir / "open/locked", fs::perms::none);
  const auto expected = walk_order(dir.path(), {.unlistable = {{walk_path("locked"), kPermissionDenied},
                                                               {walk_path("open/locked"), kPermissionDenied}}});
  ASSERT_EQ(expected.size(), 1 + 3 + 160 + 2U);

  const auto result = e2e::run_plain(dir, {.wrapper = user.wrapper});
  e2e::expect_ok(dir, result);
  EXPECT_EQ(walk_records(result.out), expected);
  const auto run = split_run(result.out);
  EXPECT_EQ(run.statistics.at(0), files_read(1 + 3 + 160));
  EXPECT_EQ(
      sorted(run.group_records()),
      sorted(std::vector<std::string>{"    Group Beraternummer: 1; Mandantennummer: 1: found a total of 1 entries",
                                      "    Group Beraternummer: 1; Mandantennummer: 3: found a total of 3 entries",
                                      "    Group Beraternummer: 1; Mandantennummer: 6: found a total of 160 entries"}));
}

// A working folder that the user may search and write but not list: the log
// starts, the walk's first listing fails and is warned about as ".", and no
// file is read.
TEST(ReadPhase, UnlistableWorkingFolderIsWarnedAbout) {
  TempDir dir;
  const auto user = e2e::unprivileged(dir);
  if (!user.skip_reason.empty()) GTEST_SKIP() << user.skip_reason;
  dir.write("a.csv", import_file("4711", "12", "1;a\r\n").bytes());
  fs::permissions(dir.path(), fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                                  fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);

  const auto result = e2e::run_plain(dir, {.wrapper = user.wrapper});
  fs::permissions(dir.path(), fs::perms::all);
  e2e::expect_ok(dir, result);
  const auto messages = e2e::messages_of(result.out);
  ASSERT_GE(messages.size(), 4U);
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 4),
            (std::vector<std::string>{e2e::kBanner, "#### Reading files:", folder_warning(".", kPermissionDenied),
                                      files_read(0)}));
  EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{});
}

// A listing that breaks off part of the way (an input/output error, as on a
// failing disk or file server) is warned about after the files listed before
// the break, with and without reading ahead; the files after the break are
// missing, and the walk goes on with the folders after it. One folder breaks
// while its listing is open, the other while the walk, ten levels deeper,
// reads it into memory. Every file's movement data is its own name, so the
// summary shows which files were read, in which order.
TEST(ReadPhase, ListingThatBreaksOffIsWarnedAboutInItsPlace) {
  if (std::string_view(DATEV_LODAS_BROKEN_LISTING).empty()) GTEST_SKIP() << "needs a preloaded library (Linux)";
  TempDir dir;
  dir.write("log.txt", "");
  const auto put = [&](const std::string& path) {
    dir.write(path, import_file("1", "1", fs::path(path).filename().string() + "\r\n").bytes());
  };
  for (int i = 0; i < 60; ++i) put("r" + std::to_string(i) + ".csv");
  for (int i = 0; i < 40; ++i) put("Kunde/k" + std::to_string(i) + ".csv");
  for (int i = 0; i < 40; ++i) put("Flach/f" + std::to_string(i) + ".txt");
  for (int t = 0; t < 4; ++t) {
    std::string deep = "Kunde/tief" + std::to_string(t);
    for (int level = 0; level < 11; ++level) deep += "/d";
    put(deep + "/t" + std::to_string(t) + ".csv");
  }
  // Kunde breaks right after its first deep folder, Flach half-way.
  std::vector<std::string> kunde;
  for (const auto& entry : fs::directory_iterator(dir / "Kunde")) kunde.push_back(entry.path().filename().string());
  const auto first_deep = std::find_if(kunde.begin(), kunde.end(), [](const auto& n) { return n.starts_with("tief"); });
  ASSERT_LT(first_deep + 1, kunde.end());
  std::vector<std::string> flach;
  for (const auto& entry : fs::directory_iterator(dir / "Flach")) flach.push_back(entry.path().filename().string());
  const WalkFaults faults{.break_at = {*(first_deep + 1), flach[20]}, .break_error = kInputOutputError};
  const auto expected = walk_order(dir.path(), faults);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), folder_warning(walk_path("Kunde"), kInputOutputError)), 1);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), folder_warning(walk_path("Flach"), kInputOutputError)), 1);
  std::string bodies;
  for (const auto& record : expected) {
    if (record != "log.txt" && !record.starts_with("Error while reading folder ")) bodies += record + "\r\n";
  }

  for (const char* readers : {"1", "16"}) {
    SCOPED_TRACE(std::string("DATEV_LODAS_READERS=") + readers);
    for (const auto& name : e2e::summary_files(dir)) fs::remove(dir / name);
    const auto result = e2e::run_plain(dir, {.env = {{"LD_PRELOAD", DATEV_LODAS_BROKEN_LISTING},
                                                     {"DATEV_LODAS_BREAK_LISTING", *(first_deep + 1) + "/" + flach[20]},
                                                     {"DATEV_LODAS_READERS", readers}}});
    e2e::expect_ok(dir, result);
    EXPECT_EQ(walk_records(result.out), expected);
    EXPECT_EQ(split_run(result.out).statistics.at(0), files_read(files_in(expected)));
    EXPECT_EQ(dir.read("Zusammenfassung_1_1.csv"), e2e::summary(import_file("1", "1", "").header, {bodies}));
  }
}

// A candidate that the user may not open is counted, announced and skipped
// with the system's access-denied error in its diagnostic form.
TEST(ReadPhase, UnreadableCandidateIsWarnedAbout) {
  TempDir dir;
  const auto user = e2e::unprivileged(dir);
  if (!user.skip_reason.empty()) GTEST_SKIP() << user.skip_reason;
  dir.write("secret.csv", import_file("1", "1", "1;a\r\n").bytes());
  dir.write("sub/open.txt", import_file("1", "2", "1;a\r\n").bytes());
  fs::permissions(dir / "secret.csv", fs::perms::none);

  const auto run = run_ok(dir, {.wrapper = user.wrapper});
  EXPECT_EQ(
      sorted(run.reads),
      sorted(std::vector<Block>{
          e2e::log_txt_block(), good_read("open.txt", 1, "txt"),
          rejected_read("secret.csv", "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }")}));
  EXPECT_EQ(run.statistics.at(0), files_read(3));
  // The rejected file leaves the remembered extension alone.
  EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{"Zusammenfassung_1_2.txt"});
}

// The count counts candidates, rejected ones too; each rejection names the
// first missing part.
TEST(ReadPhase, CountIncludesRejectedFiles) {
  TempDir dir;
  dir.write("good1.csv", import_file("5", "6", "1;a\r\n").bytes());
  dir.write("sub/good2.txt", import_file("5", "6", "2;b\r\n").bytes());
  dir.write("no_numbers.txt", "[Bewegungsdaten]\r\n1;a\r\n");
  dir.write("sub/no_client.csv", "BeraterNr=5\r\n[Bewegungsdaten]\r\n1;a\r\n");
  dir.write("sub/no_marker.csv", "BeraterNr=5\r\nMandantenNr=6\r\n1;a\r\n");
  dir.write("sub/marker_without_break.csv", "BeraterNr=5\r\nMandantenNr=6\r\n[Bewegungsdaten]1;a");
  dir.write("empty.csv", "");

  const auto run = run_ok(dir);
  EXPECT_EQ(sorted(run.reads),
            sorted(std::vector<Block>{e2e::log_txt_block(), good_read("good1.csv", 1, "csv"),
                                      good_read("good2.txt", 1, "txt"),
                                      rejected_read("no_numbers.txt", "Beraternummer not found"),
                                      rejected_read("no_client.csv", "Mandantennummer not found"),
                                      rejected_read("no_marker.csv", "Bewegungsdaten not found"),
                                      rejected_read("marker_without_break.csv", "Bewegungsdaten not found"),
                                      rejected_read("empty.csv", "Beraternummer not found")}));
  EXPECT_EQ(run.statistics.at(0), files_read(8));
}

// The extension of the summary files is that of the last file, in walk
// order, that was read successfully. The listing order of the system cannot
// be chosen, so the expected extension is taken from the order of the
// "Reading file" records of the run itself.
TEST(ReadPhase, RememberedExtensionIsThatOfTheLastGoodFile) {
  struct File {
    const char* path;
    bool good;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
  };
  const std::vector<Case> cases = {
      {"all good, flat", {{"a.csv", true}, {"b.txt", true}, {"c.csv", true}}},
      {"all good, nested", {{"a.csv", true}, {"x/b.txt", true}, {"x/y/c.csv", true}}},
      {"c.csv rejected, flat", {{"a.csv", true}, {"b.txt", true}, {"c.csv", false}}},
      {"c.csv rejected, nested", {{"a.csv", true}, {"x/b.txt", true}, {"x/y/c.csv", false}}},
      {"only the txt file good", {{"a.csv", false}, {"x/b.txt", true}, {"c.csv", false}}},
      {"only csv files good", {{"a.csv", true}, {"x/b.txt", false}, {"x/y/c.csv", true}}},
      {"no file good", {{"a.csv", false}, {"b.txt", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> good_names;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const std::string mandant = std::to_string(i + 1);
      dir.write(c.files[i].path, c.files[i].good ? import_file("77", mandant, "1;a\r\n").bytes() : "MandantenNr=1\r\n");
      if (c.files[i].good) good_names.push_back(fs::path(c.files[i].path).filename().string());
    }
    const auto run = run_ok(dir);

    std::string expected_ext = "csv";  // no file read successfully
    for (const auto& [name, lines] : run.reads) {
      if (std::find(good_names.begin(), good_names.end(), name) != good_names.end()) {
        expected_ext = fs::path(name).extension().string().substr(1);
        EXPECT_EQ(lines.back(), "EXT: " + expected_ext);
      } else {
        EXPECT_EQ(lines, std::vector<std::string>{e2e::kLogNotAnImport}) << name;
      }
    }
    EXPECT_EQ(run.reads.size(), c.files.size() + 1);
    std::vector<std::string> expected_files;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      if (c.files[i].good) expected_files.push_back("Zusammenfassung_77_" + std::to_string(i + 1) + "." + expected_ext);
    }
    EXPECT_EQ(e2e::summary_files(dir), sorted(expected_files));
    if (expected_files.empty()) {
      EXPECT_EQ(run.writing,
                (std::vector<std::string>{"#### Writing files:", "    No files written, no entries found"}));
    }
  }
}

// Suffixes are read in any case (Windows shows "Lohn.CSV" like "lohn.csv");
// the summary takes the suffix in lower case, so inputs of mixed case give
// one summary, which the next run does not read back but replaces.
TEST(ReadPhase, SuffixesInAnyCaseGiveOneSummaryInLowerCase) {
  TempDir dir;
  const std::map<std::string, std::string> bodies = {
      {"Lohn_Nachtrag.CSV", "1;a\r\n"}, {"Lohn.Csv", "2;b\r\n"}, {"lohn.csv", "3;c\r\n"}};
  dir.write("Lohn_Nachtrag.CSV", import_file("1", "2", bodies.at("Lohn_Nachtrag.CSV")).bytes());
  dir.write("x/Lohn.Csv", import_file("1", "2", bodies.at("Lohn.Csv")).bytes());
  dir.write("y/lohn.csv", import_file("1", "2", bodies.at("lohn.csv")).bytes());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("run " + std::to_string(round));
    const auto run = run_ok(dir);
    EXPECT_EQ(sorted(run.reads),
              sorted(std::vector<Block>{e2e::log_txt_block(), good_read("Lohn_Nachtrag.CSV", 1, "csv"),
                                        good_read("Lohn.Csv", 1, "csv"), good_read("lohn.csv", 1, "csv")}));
    EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{"Zusammenfassung_1_2.csv"});
    std::vector<std::string> in_order;
    for (const auto& name : run.read_order()) {
      if (name != "log.txt") in_order.push_back(bodies.at(name));
    }
    EXPECT_EQ(dir.read("Zusammenfassung_1_2.csv"), e2e::summary(import_file("1", "2", "").header, in_order));
  }
}

// Movement data read before under the same numbers (a copy in a subfolder,
// the same data under another header) is pointed out right after its
// "Found" record, naming the first file that held it by its walk path; it
// is filed and counted all the same. Empty movement data, equal data under
// other numbers, and data of one size that differs only in a byte in the
// middle of 20 KiB are not pointed out.
TEST(ReadPhase, SameMovementDataIsPointedOut) {
  const std::string records = "1;01.10.2025;100;1;8,00\r\n2;01.10.2025;100;2;4,00\r\n";
  std::string records_changed = records;
  records_changed[0] = '3';  // the same size
  std::string large;
  for (int i = 0; large.size() < 20 * 1024; ++i) large += std::to_string(10000 + i) + ";01.10.2025;100;1;8,00\r\n";
  std::string large_changed = large;
  large_changed[large.size() / 2] = large_changed[large.size() / 2] == '0' ? '1' : '0';

  struct File {
    std::string path;
    std::string berater;
    std::string mandant;
    std::string body;
    std::string note;  // in the header
  };
  const std::vector<File> files = {
      {"Lohn.csv", "4711", "12", records, "A"},
      {"Kopie/Lohn - Kopie.csv", "4711", "12", records, "A"},
      {"Post/Lohn (2).csv", "4711", "12", records, "Kopf aus der Post"},
      {"Anderer Mandant.csv", "4711", "13", records, "A"},
      {"Berater mit Null.csv", "04711", "12", records, "A"},
      {"Stunden.txt", "4711", "12", records_changed, "A"},
      {"leer_a.csv", "4711", "12", "", "A"},
      {"leer/leer_b.csv", "4711", "12", "", "A"},
      {"gross/teil_a.csv", "4711", "12", large, "A"},
      {"gross/teil_b.csv", "4711", "12", large_changed, "A"},
      {"gross/tiefer/nochmal_a.csv", "4711", "12", large, "B"},
  };
  TempDir dir;
  std::map<std::string, const File*> by_name;
  std::uint64_t entries = 0;
  for (const auto& file : files) {
    dir.write(file.path, import_file(file.berater, file.mandant, file.body, file.note).bytes());
    by_name[fs::path(file.path).filename().string()] = &file;
    entries += static_cast<std::uint64_t>(std::count(file.body.begin(), file.body.end(), '\n'));
  }

  const auto run = run_ok(dir);
  std::vector<Block> expected;
  std::map<std::string, std::string> first_with;  // numbers and body -> walk path
  std::size_t warnings = 0;
  for (const auto& name : run.read_order()) {
    if (name == "log.txt") {
      expected.push_back(e2e::log_txt_block());
      continue;
    }
    ASSERT_EQ(by_name.count(name), 1U) << name;
    const File& file = *by_name.at(name);
    Block block = good_read(name, static_cast<int>(std::count(file.body.begin(), file.body.end(), '\n')),
                            fs::path(name).extension().string().substr(1));
    const auto [first, new_body] =
        first_with.try_emplace(file.berater + "|" + file.mandant + "|" + file.body, walk_path(file.path));
    if (!new_body && !file.body.empty()) {
      block.second.insert(block.second.begin() + 1,
                          "    Same movement data as " + first->second + ", read before: both go into the summary");
      ++warnings;
    }
    expected.push_back(std::move(block));
  }
  EXPECT_EQ(warnings, 3U);
  EXPECT_EQ(run.reads, expected);
  ASSERT_GE(run.statistics.size(), 3U);
  EXPECT_EQ(run.statistics[0], files_read(files.size() + 1));
  EXPECT_EQ(run.statistics[2], "Found a total of " + std::to_string(entries) + " entries");
}

// Names cannot write records of their own or drive a terminal: a file name
// whose line breaks forge a "Finished" record, one whose escape sequences
// clear the screen and set the window title, a folder name with a tab (in
// the doubled-data warning), U+0085, and a folder that cannot be read whose
// name ends in CR. Each control character shows as U+FFFD; the files are
// read through their real names, and every record and summary is what the
// same run gives with plain names.
TEST(ReadPhase, ControlCharactersInNamesShowAsReplacementCharacters) {
  if (e2e::is_windows()) GTEST_SKIP() << "names with control characters cannot be created under Wine";
  TempDir dir;
  const auto user = e2e::unprivileged(dir);
  if (!user.skip_reason.empty()) GTEST_SKIP() << user.skip_reason;
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct File {
    std::string path;
    std::string shown;  // in "Reading file"
    e2e::Import import;
  };
  const std::vector<File> files = {
      {"a\nFinished: 9 summary files written\nb.csv", "a" + r + "Finished: 9 summary files written" + r + "b.csv",
       import_file("9", "1", "1;a\r\n")},
      {"\x1B[2J\x1B]0;Lohn\x07.csv", r + "[2J" + r + "]0;Lohn" + r + ".csv", import_file("9", "2", "1;a\r\n2;b\r\n")},
      {"Kunde\tMeier/Lohn.csv", "Lohn.csv", import_file("9", "3", "1;x\r\n")},
      {"Kunde\tMeier/Kopie\xC2\x85.csv", "Kopie" + r + ".csv", import_file("9", "3", "1;x\r\n")},
      {"gesperrt\r/versteckt.csv", "", import_file("9", "4", "1;a\r\n")},
  };
  // Made before the run, so that the run adds no entry to the listings that
  // the expected order is taken from.
  dir.write("log.txt", "");
  fs::permissions(dir / "log.txt", fs::perms::all);
  std::map<std::string, const File*> by_name;
  for (const auto& file : files) {
    dir.write(file.path, file.import.bytes());
    by_name[fs::path(file.path).filename().string()] = &file;
  }
  fs::permissions(dir / "gesperrt\r", fs::perms::none);

  const auto result = e2e::run_plain(dir, {.wrapper = user.wrapper});
  e2e::expect_ok(dir, result);  // also: every line of both begins with a time stamp

  // The read phase, record by record, in walk order.
  std::vector<std::string> expected = e2e::kPrologue;
  // The list before the last record names the folder and the copy as the
  // warnings do.
  std::vector<std::string> expected_checks = {std::string(e2e::kCheckHeading)};
  std::string doubled;  // the walk path of the first of the two equal files
  for (const auto& item : walk_order(dir.path(), {.unlistable = {{walk_path("gesperrt\r"), kPermissionDenied}}})) {
    if (item.starts_with("Error while reading folder ")) {
      expected.push_back(folder_warning("./gesperrt" + r, kPermissionDenied));
      expected_checks.push_back("    ./gesperrt" + r + ": folder skipped: " + kPermissionDenied);
      continue;
    }
    if (item == "log.txt") {
      expected.insert(expected.end(), {"Reading file log.txt", e2e::kLogNotAnImport});
      continue;
    }
    ASSERT_EQ(by_name.count(item), 1U) << item;
    const File& file = *by_name.at(item);
    const auto entries = std::count(file.import.body.begin(), file.import.body.end(), '\n');
    expected.insert(expected.end(),
                    {"Reading file " + file.shown, "    Found " + std::to_string(entries) + " entries"});
    if (file.path.starts_with("Kunde\t")) {
      if (doubled.empty()) {
        doubled = "./Kunde" + r + "Meier/" + file.shown;
      } else {
        expected.push_back("    Same movement data as " + doubled + ", read before: both go into the summary");
        expected_checks.push_back("    ./Kunde" + r + "Meier/" + file.shown + ": same movement data as " + doubled);
      }
    }
    expected.push_back("EXT: csv");
  }
  expected.push_back(files_read(5));
  const auto messages = e2e::messages_of(result.out);
  const auto statistics = std::find(messages.begin(), messages.end(), files_read(5));
  ASSERT_NE(statistics, messages.end());
  EXPECT_EQ(std::vector<std::string>(messages.begin(), statistics + 1), expected);

  const auto run = split_run(messages);
  ASSERT_GE(run.statistics.size(), 4U);
  EXPECT_EQ(std::vector<std::string>(run.statistics.begin(), run.statistics.begin() + 4),
            (std::vector<std::string>{files_read(5), "#### Statistics:", "Found a total of 5 entries",
                                      "Found a total of 3 groups"}));
  EXPECT_EQ(sorted(run.writes), (std::vector<Block>{{"Zusammenfassung_9_1.csv", {"    Wrote 1 entries"}},
                                                    {"Zusammenfassung_9_2.csv", {"    Wrote 2 entries"}},
                                                    {"Zusammenfassung_9_3.csv", {"    Wrote 2 entries"}}}));
  EXPECT_EQ(run.checks, expected_checks);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& message) { return message.starts_with("Finished: "); }),
            1);
  EXPECT_EQ(e2e::summary_files(dir), (std::vector<std::string>{"Zusammenfassung_9_1.csv", "Zusammenfassung_9_2.csv",
                                                               "Zusammenfassung_9_3.csv"}));
  EXPECT_EQ(dir.read("Zusammenfassung_9_1.csv"), files[0].import.bytes());
  EXPECT_EQ(dir.read("Zusammenfassung_9_2.csv"), files[1].import.bytes());
  EXPECT_EQ(dir.read("Zusammenfassung_9_3.csv"), e2e::summary(files[2].import.header, {"1;x\r\n", "1;x\r\n"}));

  // No byte of the output is a control character but the line feeds that end
  // the records: no CR, tab, ESC, BEL, DEL, no C1 control (C2 80 to C2 9F).
  for (std::size_t i = 0; i < result.out.size(); ++i) {
    const auto byte = static_cast<unsigned char>(result.out[i]);
    const bool c1 = byte == 0xC2 && i + 1 < result.out.size() && static_cast<unsigned char>(result.out[i + 1]) < 0xA0;
    EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7F || c1) << "control character at byte " << i;
  }
}

// Exact statistics: groups told apart by their numbers as written (leading
// zeros) and by their headers alone; entries counted by line feeds.
TEST(Statistics, ExactCountsPerGroup) {
  TempDir dir;
  dir.write("g1a.csv", import_file("4711", "12", "1\r\n2\r\n3\r\n", "A").bytes());
  dir.write("sub/g1b.csv", import_file("4711", "12", "4\r\n5", "A").bytes());
  dir.write("g2.csv", import_file("4711", "12", "6\n7\n", "B").bytes());
  dir.write("sub/deeper/g3.txt", import_file("4711", "012", "8\r\n9\r", "A").bytes());
  dir.write("g4.csv", import_file("00123", "0456", "", "A").bytes());
  dir.write("g5.csv", import_file("00123", "0456", "no line end", "A").bytes());
  dir.write("bad.csv", "BeraterNr=4711\r\n");

  const auto run = run_ok(dir);
  EXPECT_EQ(sorted(run.reads),
            sorted(std::vector<Block>{
                e2e::log_txt_block(), good_read("g1a.csv", 3, "csv"), good_read("g1b.csv", 1, "csv"),
                good_read("g2.csv", 2, "csv"), good_read("g3.txt", 1, "txt"), good_read("g4.csv", 0, "csv"),
                good_read("g5.csv", 0, "csv"), rejected_read("bad.csv", "Mandantennummer not found")}));
  ASSERT_EQ(run.statistics.size(), 8U);
  EXPECT_EQ(std::vector<std::string>(run.statistics.begin(), run.statistics.begin() + 4),
            (std::vector<std::string>{files_read(8), "#### Statistics:", "Found a total of 7 entries",
                                      "Found a total of 4 groups"}));
  EXPECT_EQ(sorted(run.group_records()),
            sorted(std::vector<std::string>{
                "    Group Beraternummer: 4711; Mandantennummer: 12: found a total of 4 entries",
                "    Group Beraternummer: 4711; Mandantennummer: 12: found a total of 2 entries",
                "    Group Beraternummer: 4711; Mandantennummer: 012: found a total of 1 entries",
                "    Group Beraternummer: 00123; Mandantennummer: 0456: found a total of 0 entries",
            }));
}

// The walk is depth first in the system's listing order, also after more
// than ten levels, where the listings of the upper levels are no longer
// held open. log.txt exists before the run, so the run adds no entry to any
// folder before the walk is over and the listings stay as they were.
TEST(ReadPhase, WalkIsDepthFirstInListingOrder) {
  TempDir dir;
  dir.write("log.txt", "");
  fs::path level = dir.path();
  for (int depth = 0; depth < 16; ++depth) {
    for (int k = 0; k < 4; ++k) {
      test_support::write_file(level / ("f" + std::to_string(depth) + "_" + std::to_string(k) + ".csv"),
                               import_file("3", "4", "1;a\r\n").bytes());
    }
    test_support::write_file(level / ("side" + std::to_string(depth)) / ("s" + std::to_string(depth) + ".txt"),
                             import_file("3", "4", "1;a\r\n").bytes());
    level /= "chain";
  }
  const std::vector<std::string> expected = walk_order(dir.path());
  ASSERT_EQ(expected.size(), 16U * 5 + 1);

  test_support::RunOptions options;
  if (const fs::path sh = e2e::find_on_path("sh"); !e2e::is_windows() && !sh.empty()) {
    options.wrapper = {sh.string(), "-c", "ulimit -n 32 && exec \"$0\" \"$@\""};
  }
  const auto run = run_ok(dir, options);
  EXPECT_EQ(run.read_order(), expected);
  EXPECT_EQ(run.statistics.at(0), files_read(expected.size()));
}

// Everything that shows is the same whether files are read ahead by reader
// threads or each in its turn, and whether summaries are written by writer
// threads or one after the other: the records of the read phase in their
// order, the statistics, the records of every summary, the summary files
// and their bytes. The fixture: the sample
// folder and a tree of 600 files more than ten levels deep, with rejected,
// empty and large files, groups that share their numbers, and both
// extensions. Only the order of the groups may differ, as in any two runs.
TEST(ReadPhase, ReadersAndWritersChangeNothingThatShows) {
  TempDir dir;
  fs::copy(fs::path(DATEV_LODAS_SOURCE_DIR) / "samples", dir.path(), fs::copy_options::recursive);
  dir.write("log.txt", "");  // so that no run adds an entry to a folder before its walk is over
  std::string folder;
  for (int i = 0; i < 600; ++i) {
    if (i % 40 == 0) folder += "ebene" + std::to_string(i / 40) + "/";
    const std::string where = i % 3 == 0 ? folder : "seite" + std::to_string(i % 17) + "/";
    const std::string name = where + "datei" + std::to_string(i) + (i % 7 == 0 ? ".txt" : ".csv");
    std::string body;
    for (int line = 0; line < i % 9; ++line) body += std::to_string(i) + ";" + std::to_string(line) + "\r\n";
    if (i == 333) body.append(std::size_t{5} << 20, 'x');  // a large one
    switch (i % 23) {
      case 5: dir.write(name, "BeraterNr=1\r\n"); break;
      case 11: dir.write(name, ""); break;
      case 17: dir.write(name, import_file("70", "1", body).header + "[Bewegungsdaten];" + body); break;
      default:
        dir.write(name,
                  import_file(std::to_string(70 + i % 3), std::to_string(i % 5), body, i % 4 == 0 ? "A" : "B").bytes());
    }
  }

  // Summary file name -> content, for one run.
  const auto run_with = [&](const char* readers, const char* writers) {
    SCOPED_TRACE(std::string("DATEV_LODAS_READERS=") + readers + ", DATEV_LODAS_WRITERS=" + writers);
    for (const auto& name : e2e::summary_files(dir)) fs::remove(dir / name);
    auto run = run_ok(dir, {.env = {{"DATEV_LODAS_READERS", readers}, {"DATEV_LODAS_WRITERS", writers}}});
    std::map<std::string, std::string> summaries;
    for (const auto& name : e2e::summary_files(dir)) summaries[name] = dir.read(name);
    return std::make_pair(std::move(run), std::move(summaries));
  };
  const auto [one_by_one, one_by_one_summaries] = run_with("1", "1");
  // Every file of the samples, the 600 more and log.txt.
  std::size_t samples = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(DATEV_LODAS_SOURCE_DIR) / "samples")) {
    if (entry.is_regular_file()) ++samples;
  }
  ASSERT_EQ(one_by_one.reads.size(), samples + 600 + 1);
  for (const auto& [readers, writers] : {std::pair{"16", "8"}, std::pair{"3", "3"}, std::pair{"1", "8"}}) {
    const auto [ahead, ahead_summaries] = run_with(readers, writers);
    EXPECT_EQ(ahead.reads, one_by_one.reads);
    ASSERT_EQ(ahead.statistics.size(), one_by_one.statistics.size());
    EXPECT_EQ(std::vector<std::string>(ahead.statistics.begin(), ahead.statistics.begin() + 4),
              std::vector<std::string>(one_by_one.statistics.begin(), one_by_one.statistics.begin() + 4));
    EXPECT_EQ(sorted(ahead.group_records()), sorted(one_by_one.group_records()));
    EXPECT_EQ(sorted(ahead.writes), sorted(one_by_one.writes));
    EXPECT_EQ(ahead.writing, one_by_one.writing);
    EXPECT_TRUE(ahead_summaries == one_by_one_summaries) << "the summary files differ";
  }
}

// A tree 1,000 folders deep is walked completely although the process may
// hold only 32 descriptors; files beside the chain at shallow levels (whose
// listings the walk had to read into memory) are read too.
TEST(ReadPhase, DeepTreeWithFewDescriptors) {
  if (e2e::is_windows()) GTEST_SKIP() << "needs a POSIX shell with ulimit";
  const fs::path sh = e2e::find_on_path("sh");
  if (sh.empty()) GTEST_SKIP() << "no sh on PATH";
  TempDir dir;
  std::vector<fs::path> levels = {dir.path()};
  for (int depth = 1; depth <= 1000; ++depth) levels.push_back(levels.back() / "d");
  fs::create_directories(levels.back());

  std::vector<Block> expected = {e2e::log_txt_block()};
  for (const int depth : {1, 3, 9, 10, 11, 12, 31, 32, 33, 100, 500, 999, 1000}) {
    const std::string name = "f" + std::to_string(depth) + ".csv";
    test_support::write_file(levels[static_cast<std::size_t>(depth)] / name,
                             import_file("1", "1", name + "\r\n").bytes());
    expected.push_back(good_read(name, 1, "csv"));
  }
  for (const int depth : {0, 2, 5, 20, 40}) {
    const std::string name = "side" + std::to_string(depth) + ".txt";
    test_support::write_file(levels[static_cast<std::size_t>(depth)] / "side" / name,
                             import_file("1", "2", name + "\r\n").bytes());
    expected.push_back(good_read(name, 1, "txt"));
  }

  const auto run = run_ok(dir, {.wrapper = {sh.string(), "-c", "ulimit -n 32 && exec \"$0\" \"$@\""}});
  EXPECT_EQ(sorted(run.reads), sorted(expected));
  EXPECT_EQ(run.statistics.at(0), files_read(expected.size()));

  // Removed from the bottom up, so that no walk over 1,000 levels is needed.
  for (std::size_t i = levels.size(); i-- > 1;) {
    std::error_code ec;
    fs::remove_all(levels[i], ec);
  }
}

}  // namespace
