// End-to-end: files that another program holds open. The program opens every
// file so that others may read, write and delete it, and it gets along with
// files that others hold open; on Windows, where the holder's sharing mode
// is enforced, a locked file gives the system's sharing-violation error.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/platform_caps.h"

namespace {

namespace fs = std::filesystem;
using e2e::import_file;
using e2e::run_in;
using e2e::run_plain;
using e2e::split_run;
using e2e::summary;
using test_support::HeldFile;
using test_support::RunResult;
using test_support::TempDir;

// ERROR_SHARING_VIOLATION: the file is open in another program that does not
// share it.
constexpr std::string_view kSharingViolation = "(os error 32)";

// The warning for an import file that cannot be opened for a sharing
// violation; the system's text itself is not compared.
bool is_sharing_violation_warning(std::string_view record) {
  constexpr std::string_view head =
      "    Error while reading file, skipping it: Os { code: 32, kind: Uncategorized, "
      "message: \"";
  return record.starts_with(head) && record.ends_with("\" }") && record.size() > head.size() + 3;
}

// An office program that has an import file open lets others read it: the
// file is read like any other.
TEST(Sharing, ImportFileOpenInAnotherProgramIsRead) {
  TempDir dir;
  const auto file = import_file("4711", "12", "1;a\r\n2;b\r\n");
  dir.write("a.csv", file.bytes());
  const HeldFile held(dir / "a.csv", HeldFile::Sharing::ReadOnly);
  ASSERT_TRUE(held.is_open());

  const auto result = run_plain(dir);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto run = split_run(result.out);
  EXPECT_EQ(e2e::sorted(run.reads),
            e2e::sorted(std::vector<e2e::Block>{e2e::log_txt_block(), e2e::good_read("a.csv", 2, "csv")}));
  EXPECT_EQ(dir.read("Zusammenfassung_4711_12.csv"), summary(file.header, {file.body}));
}

TEST(Sharing, LockedImportFileIsWarnedAboutAndSkipped) {
  if (!test_support::enforces_sharing_modes()) GTEST_SKIP() << "this system has no mandatory file locks";
  TempDir dir;
  const auto good = import_file("4711", "12", "1;a\r\n");
  dir.write("good.csv", good.bytes());
  dir.write("locked.csv", import_file("4711", "12", "2;b\r\n").bytes());
  const HeldFile held(dir / "locked.csv", HeldFile::Sharing::None);
  ASSERT_TRUE(held.is_open());

  const auto result = run_plain(dir);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto run = split_run(result.out);
  bool warned = false;
  for (const auto& [name, records] : run.reads) {
    if (name != "locked.csv") continue;
    ASSERT_EQ(records.size(), 1U);
    EXPECT_TRUE(is_sharing_violation_warning(records[0])) << records[0];
    warned = true;
  }
  EXPECT_TRUE(warned) << result.out;
  EXPECT_EQ(dir.read("Zusammenfassung_4711_12.csv"), summary(good.header, {good.body}));
}

// log.txt locked by another program: every record still reaches the console,
// the facility reports each failed open on standard error, the run goes on
// and log.txt keeps the other program's content.
TEST(Sharing, LockedLogFileKeepsTheConsoleCopy) {
  if (!test_support::enforces_sharing_modes()) GTEST_SKIP() << "this system has no mandatory file locks";
  TempDir dir;
  const auto file = import_file("1", "2", "1;a\r\n");
  dir.write("a.csv", file.bytes());
  dir.write("log.txt", "held by another program\n");
  RunResult result;
  {
    const HeldFile held(dir / "log.txt", HeldFile::Sharing::None);
    ASSERT_TRUE(held.is_open());
    result = run_plain(dir);
  }
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto run = split_run(result.out);
  ASSERT_EQ(run.writes.size(), 1U) << result.out;
  EXPECT_EQ(run.writes[0].first, "Zusammenfassung_1_2.csv");
  EXPECT_EQ(dir.read("Zusammenfassung_1_2.csv"), summary(file.header, {file.body}));
  // The read phase meets the locked log.txt too.
  for (const auto& [name, records] : run.reads) {
    if (name != "log.txt") continue;
    ASSERT_EQ(records.size(), 1U);
    EXPECT_TRUE(is_sharing_violation_warning(records[0])) << records[0];
  }
  EXPECT_NE(result.err.find(kSharingViolation), std::string::npos) << result.err;
  EXPECT_EQ(dir.read("log.txt"), "held by another program\n");
}

// A summary file, or what an interrupted run left beside it (`leftover`:
// its temporary file, ReplaceFileW's backup of the summary), held by another
// program for longer than the program waits, among several groups, ends the
// run with the system's error before any summary is replaced, and every
// summary (and the leftover) keeps its content.
void expect_held_file_ends_the_run(HeldFile::Sharing sharing, const std::string& leftover_suffix = "") {
  TempDir dir;
  std::map<std::string, std::string> old_content;
  for (int m = 1; m <= 4; ++m) {
    dir.write("f" + std::to_string(m) + ".csv", import_file("1", std::to_string(m), "1;a\r\n").bytes());
    const std::string name = "Zusammenfassung_1_" + std::to_string(m) + ".csv";
    old_content[name] = "old " + name + "\r\n";
    dir.write(name, old_content[name]);
  }
  const std::string locked = "Zusammenfassung_1_2.csv";
  const std::string held_name = locked + leftover_suffix;
  if (!leftover_suffix.empty()) {
    old_content[held_name] = "left over\r\n";
    dir.write(held_name, old_content[held_name]);
  }
  RunResult result;
  {
    const HeldFile held(dir / held_name, sharing);
    ASSERT_TRUE(held.is_open());
    result = run_plain(dir);
  }
  EXPECT_EQ(result.exit_code, 1);
  e2e::expect_os_error_report(result.err, "Error: IoError occurred");
  EXPECT_TRUE(result.err.ends_with(std::string(kSharingViolation) + "\n")) << result.err;
  EXPECT_EQ(dir.read("log.txt"), result.out);
  // The groups before the locked one were written to their temporary files,
  // the locked one's error is the last record, and no summary has changed.
  const auto run = split_run(result.out);
  ASSERT_FALSE(run.writes.empty());
  EXPECT_EQ(run.writes.back().first, locked);
  EXPECT_EQ(run.writes.back().second,
            (std::vector<std::string>{"    File already exists, overwriting it",
                                      e2e::write_failure(locked, e2e::caused_by(result.err))}));
  std::vector<std::string> names;
  for (const auto& [name, content] : old_content) {
    EXPECT_EQ(dir.read(name), content) << name;
    names.push_back(name);
  }
  EXPECT_EQ(e2e::summary_files(dir), e2e::sorted(names));
}

// Held without sharing (an office program that has it open).
TEST(Sharing, LockedSummaryFileEndsTheRun) {
  if (!test_support::enforces_sharing_modes()) GTEST_SKIP() << "this system has no mandatory file locks";
  expect_held_file_ends_the_run(HeldFile::Sharing::None);
}

// Shared for reading and writing but not for deleting (the C runtime's
// fopen, many viewers and import dialogs): the summary could be written but
// not replaced, so the check before writing fails on it, not the
// replacement after some summaries have changed.
TEST(Sharing, SummaryHeldWithoutDeleteSharingEndsTheRunBeforeAnyChange) {
  if (!test_support::enforces_sharing_modes()) GTEST_SKIP() << "this system has no mandatory file locks";
  expect_held_file_ends_the_run(HeldFile::Sharing::ReadWrite);
}

// A file held from now on, for `hold`, as a virus scanner, a search indexer
// or a sync client holds a file that was just written (without sharing), or
// an export program one that it still writes.
class BriefHold {
 public:
  BriefHold(const fs::path& path, std::chrono::milliseconds hold, HeldFile::Sharing sharing = HeldFile::Sharing::None)
      : held_(std::make_unique<HeldFile>(path, sharing)), opened_(held_->is_open()) {
    releaser_ = std::thread([this, hold] {
      std::this_thread::sleep_for(hold);
      held_.reset();
    });
  }
  ~BriefHold() { releaser_.join(); }
  BriefHold(const BriefHold&) = delete;
  BriefHold& operator=(const BriefHold&) = delete;

  bool opened() const { return opened_; }

 private:
  std::unique_ptr<HeldFile> held_;
  bool opened_;
  std::thread releaser_;
};

// Longer than the program takes to reach its write phase, shorter than the
// about 2 seconds for which it waits out a lock.
constexpr std::chrono::milliseconds kBriefHold{1200};

std::string removed_leftover(const std::string& name) {
  return "Removed " + name + ", left over from an interrupted run";
}

// A summary of an earlier run (held without sharing, or without delete
// sharing), or what a killed run left (its temporary file, ReplaceFileW's
// backup of the summary), held for a moment: the run waits, removes a
// leftover with a warning, then writes the summary.
TEST(Sharing, BrieflyLockedFilesAreWaitedFor) {
  if (!test_support::enforces_sharing_modes()) GTEST_SKIP() << "this system has no mandatory file locks";
  struct Case {
    std::string held;
    HeldFile::Sharing sharing;
    bool summary_exists;
    bool leftover;
  };
  const std::string name = "Zusammenfassung_1_2.csv";
  for (const Case& c :
       {Case{name, HeldFile::Sharing::None, true, false}, Case{name, HeldFile::Sharing::ReadWrite, true, false},
        Case{name + ".partial", HeldFile::Sharing::None, false, true},
        Case{name + ".previous", HeldFile::Sharing::None, true, true}}) {
    SCOPED_TRACE(c.held + (c.sharing == HeldFile::Sharing::None ? " without sharing" : " shared but for deleting"));
    TempDir dir;
    const auto file = import_file("1", "2", "1;a\r\n");
    dir.write("a.csv", file.bytes());
    if (c.summary_exists) dir.write(name, "old\r\n");
    dir.write(c.held, "old\r\n");
    RunResult result;
    {
      const BriefHold held(dir / c.held, kBriefHold, c.sharing);
      ASSERT_TRUE(held.opened());
      result = run_plain(dir);
    }
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dir.read(name), summary(file.header, {file.body}));
    EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{name});
    std::vector<std::string> writing = {"#### Writing files:"};
    if (c.leftover) writing.push_back(removed_leftover(c.held));
    EXPECT_EQ(split_run(result.out).writing, writing);
  }
}

// log.txt held for a moment as the run starts (an editor, a backup tool):
// the run waits for it, and log.txt holds the whole run from the banner on,
// the warnings of the read phase included, exactly as the console showed it.
TEST(Sharing, LogFileLockedAsTheRunStartsHoldsTheWholeRun) {
  if (!test_support::enforces_sharing_modes()) GTEST_SKIP() << "this system has no mandatory file locks";
  TempDir dir;
  const auto file = import_file("1", "2", "1;a\r\n2;b\r\n");
  dir.write("a.csv", file.bytes());
  dir.write("sub/copy.csv", file.bytes());  // the same movement data again
  dir.write("log.txt", "the log of an earlier run\n");
  RunResult result;
  {
    const BriefHold held(dir / "log.txt", kBriefHold);
    ASSERT_TRUE(held.opened());
    result = run_plain(dir);
  }
  e2e::expect_ok(dir, result);
  const auto messages = e2e::messages_of(result.out);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& message) {
                            return message.starts_with("    Same movement data as ") &&
                                   message.ends_with(", read before: both go into the summary");
                          }),
            1)
      << result.out;
  EXPECT_EQ(dir.read("Zusammenfassung_1_2.csv"), summary(file.header, {file.body, file.body}));
}

// What a killed run left in the way of a summary (its temporary file,
// ReplaceFileW's backup of the summary), held by another program for longer
// than the program waits: it cannot be removed, so the check before writing
// fails on it, and no summary changes.
TEST(Sharing, LockedLeftoverOfAnInterruptedRunEndsTheRunBeforeAnyChange) {
  if (!test_support::enforces_sharing_modes()) GTEST_SKIP() << "this system has no mandatory file locks";
  for (const std::string suffix : {".partial", ".previous"}) {
    SCOPED_TRACE(suffix);
    expect_held_file_ends_the_run(HeldFile::Sharing::None, suffix);
  }
}

// An import file that another program holds without sharing for about a
// second (an export program still writing it, a virus scanner) is waited
// for and read: its records are in the summary, and it gets no warning.
TEST(Sharing, BrieflyLockedImportFileIsRead) {
  if (!test_support::enforces_sharing_modes()) GTEST_SKIP() << "this system has no mandatory file locks";
  TempDir dir;
  const auto first = import_file("4711", "12", "1;a\r\n");
  const auto held_file = import_file("4711", "12", "2;b\r\n");
  const auto last = import_file("4711", "12", "3;c\r\n");
  const std::map<std::string, std::string> bodies = {
      {"a.csv", first.body}, {"held.csv", held_file.body}, {"z.csv", last.body}};
  dir.write("a.csv", first.bytes());
  dir.write("held.csv", held_file.bytes());
  dir.write("z.csv", last.bytes());
  RunResult result;
  {
    const BriefHold held(dir / "held.csv", kBriefHold);
    ASSERT_TRUE(held.opened());
    result = run_plain(dir);
  }
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto run = split_run(result.out);
  EXPECT_EQ(e2e::sorted(run.reads), e2e::sorted(std::vector<e2e::Block>{
                                        e2e::log_txt_block(), e2e::good_read("a.csv", 1, "csv"),
                                        e2e::good_read("held.csv", 1, "csv"), e2e::good_read("z.csv", 1, "csv")}));
  std::vector<std::string> in_read_order;
  for (const auto& name : run.read_order()) {
    if (const auto it = bodies.find(name); it != bodies.end()) in_read_order.push_back(it->second);
  }
  EXPECT_EQ(dir.read("Zusammenfassung_4711_12.csv"), summary(first.header, in_read_order));
}

// The read-only attribute holds for every user on Windows, administrators
// included: the summary file is not overwritten and the run ends with the
// system's access-denied error.
TEST(Sharing, ReadOnlyAttributeOfASummaryFileEndsTheRun) {
  if (!test_support::is_windows()) {
    GTEST_SKIP() << "the read-only attribute is a Windows feature; POSIX permissions are tested as an "
                    "unprivileged user";
  }
  TempDir dir;
  dir.write("a.csv", import_file("1", "2", "1;a\r\n").bytes());
  dir.write("Zusammenfassung_1_2.csv", "old\r\n");
  // Without any write permission the C runtime sets the read-only attribute.
  fs::permissions(dir / "Zusammenfassung_1_2.csv",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  if (std::ofstream(dir / "Zusammenfassung_1_2.csv", std::ios::app).is_open()) {
    fs::permissions(dir / "Zusammenfassung_1_2.csv", fs::perms::owner_write, fs::perm_options::add);
    GTEST_SKIP() << "the read-only attribute does not stop writers here (Wine maps it to POSIX permissions, "
                    "which do not bind root)";
  }
  const auto result = run_plain(dir);
  fs::permissions(dir / "Zusammenfassung_1_2.csv", fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(result.exit_code, 1);
  e2e::expect_os_error_report(result.err, "Error: IoError occurred");
  EXPECT_TRUE(result.err.ends_with("(os error 5)\n")) << result.err;
  EXPECT_EQ(dir.read("Zusammenfassung_1_2.csv"), "old\r\n");
  EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{"Zusammenfassung_1_2.csv"});
}

}  // namespace
