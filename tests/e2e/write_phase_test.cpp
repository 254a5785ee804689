// End-to-end: the summary files, byte for byte, and the failures of the
// write phase.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::Block;
using e2e::good_read;
using e2e::Import;
using e2e::import_file;
using e2e::rejected_read;
using e2e::run_in;
using e2e::run_ok;
using e2e::run_plain;
using e2e::sorted;
using e2e::split_run;
using e2e::summary;
using test_support::RunResult;
using test_support::TempDir;

const std::string kExists = "    File already exists, overwriting it";

std::string wrote(int entries) { return "    Wrote " + std::to_string(entries) + " entries"; }

// The bodies of `files` (name -> body) in the order in which the run read them.
std::vector<std::string> bodies_in_read_order(const e2e::RunRecords& run,
                                              const std::map<std::string, std::string>& files) {
  std::vector<std::string> bodies;
  for (const auto& name : run.read_order()) {
    if (const auto it = files.find(name); it != files.end()) bodies.push_back(it->second);
  }
  EXPECT_EQ(bodies.size(), files.size());
  return bodies;
}

// Header, marker line and bodies in filing order, byte for byte: line ends,
// a byte-order mark and bytes that are not UTF-8 stay as they were, and the
// marker line is always written with CR LF.
TEST(WritePhase, SummaryHoldsHeaderMarkerAndBodiesInFilingOrder) {
  TempDir dir;
  const std::string lf_header = "[Allgemein]\nBeraterNr=4711\nMandantenNr=12\n\n[Satzbeschreibung]\n10;x;\n\n";
  const std::map<std::string, std::string> bodies = {
      {"one.csv", "1;a\n2;b\n"}, {"two.csv", "3;c\n"}, {"three.csv", "4;d\n5;e\n6;f\n"}};
  dir.write("one.csv", lf_header + "[Bewegungsdaten]\n" + bodies.at("one.csv"));
  dir.write("sub/two.csv", lf_header + "[Bewegungsdaten]\r\n\r\n\n" + bodies.at("two.csv"));
  dir.write("sub/deeper/three.csv", lf_header + "[Bewegungsdaten]\r" + bodies.at("three.csv"));
  const std::string cp1252_header =
      "\xEF\xBB\xBF[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=13\r\n* M\xFCller\r\n\r\n";
  const std::string cp1252_body = "1;\xE4\r\n2;\xDF\r\n";
  dir.write("cp1252.txt", cp1252_header + "[Bewegungsdaten]\r\n" + cp1252_body);

  const auto run = run_ok(dir);
  // The extension is that of the last good file; log.txt is no good file.
  auto order = run.read_order();
  std::erase(order, "log.txt");
  ASSERT_FALSE(order.empty());
  const std::string ext = order.back() == "cp1252.txt" ? "txt" : "csv";
  EXPECT_EQ(dir.read("Zusammenfassung_4711_12." + ext), summary(lf_header, bodies_in_read_order(run, bodies)));
  EXPECT_EQ(dir.read("Zusammenfassung_4711_13." + ext), summary(cp1252_header, {cp1252_body}));
  EXPECT_EQ(sorted(run.writes), sorted(std::vector<Block>{{"Zusammenfassung_4711_12." + ext, {wrote(6)}},
                                                          {"Zusammenfassung_4711_13." + ext, {wrote(2)}}}));
  EXPECT_EQ(e2e::summary_files(dir),
            sorted(std::vector<std::string>{"Zusammenfassung_4711_12." + ext, "Zusammenfassung_4711_13." + ext}));
}

// A body without a final line end is ended with CR LF before the next body
// (but not at the end of the file); the inserted line end counts nothing.
TEST(WritePhase, BodyWithoutLineEndIsEndedBeforeTheNextBody) {
  TempDir dir;
  const auto a = import_file("4711", "12", "1;a");
  const auto b = import_file("4711", "12", "2;b");
  dir.write("a.csv", a.bytes());
  dir.write("sub/b.csv", b.bytes());

  const auto run = run_ok(dir);
  EXPECT_EQ(sorted(run.reads), sorted(std::vector<Block>{e2e::log_txt_block(), good_read("a.csv", 0, "csv"),
                                                         good_read("b.csv", 0, "csv")}));
  EXPECT_EQ(run.group_records(),
            std::vector<std::string>{"    Group Beraternummer: 4711; Mandantennummer: 12: found a total of 0 entries"});
  EXPECT_EQ(run.writes, (std::vector<Block>{{"Zusammenfassung_4711_12.csv", {wrote(0)}}}));
  const auto bodies = bodies_in_read_order(run, {{"a.csv", a.body}, {"b.csv", b.body}});
  ASSERT_EQ(bodies.size(), 2U);
  EXPECT_EQ(dir.read("Zusammenfassung_4711_12.csv"), summary(a.header, {bodies[0] + "\r\n", bodies[1]}));
}

// A file whose marker comes first has an empty header: the summary begins
// with the marker line.
TEST(WritePhase, EmptyHeader) {
  TempDir dir;
  dir.write("a.csv", "[Bewegungsdaten]\r\nBeraterNr=7;MandantenNr=8\r\n1;x\r\n");

  const auto run = run_ok(dir);
  EXPECT_EQ(run.writes, (std::vector<Block>{{"Zusammenfassung_7_8.csv", {wrote(2)}}}));
  EXPECT_EQ(dir.read("Zusammenfassung_7_8.csv"), "[Bewegungsdaten]\r\nBeraterNr=7;MandantenNr=8\r\n1;x\r\n");
}

// The summary files take the extension of the last good file; "csv" when
// there is none, also when that file's whole name is ".csv" or ".txt".
TEST(WritePhase, ExtensionRule) {
  struct Case {
    std::vector<std::pair<std::string, bool>> files;  // path, usable
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"b.txt", true}}, {"Zusammenfassung_1_1.txt"}},
      {{{"b.txt", true}, {"c.csv", false}, {"sub/d.csv", false}}, {"Zusammenfassung_1_1.txt"}},
      {{{"x.csv", true}}, {"Zusammenfassung_1_1.csv"}},
      {{{".csv", true}}, {"Zusammenfassung_1_1.csv"}},
      {{{".txt", true}, {"a.txt", false}}, {"Zusammenfassung_1_1.csv"}},
      {{{"sub/.txt", true}, {"sub/.csv", true}}, {"Zusammenfassung_1_1.csv", "Zusammenfassung_1_2.csv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front().first);
    TempDir dir;
    int mandant = 0;
    for (const auto& [path, usable] : c.files) {
      dir.write(path, usable ? import_file("1", std::to_string(++mandant), "1;a\r\n").bytes() : "no import\r\n");
    }
    const auto run = run_ok(dir);
    EXPECT_EQ(e2e::summary_files(dir), c.expected);
    std::vector<std::string> written;
    for (const auto& block : run.writes) written.push_back(block.first);
    EXPECT_EQ(sorted(written), c.expected);
  }
}

// A summary file of an earlier run is reported, truncated and rewritten; a
// file of another extension is left alone.
TEST(WritePhase, EarlierSummaryIsOverwrittenAndShortened) {
  TempDir dir;
  const auto a = import_file("1", "2", "1;a\r\n");
  dir.write("a.csv", a.bytes());
  dir.write("Zusammenfassung_1_2.csv", std::string(10000, 'o'));
  dir.write("Zusammenfassung_1_2.txt", "other extension\r\n");

  const auto run = run_ok(dir);
  EXPECT_EQ(run.writes, (std::vector<Block>{{"Zusammenfassung_1_2.csv",
                                             {kExists, wrote(1), e2e::earlier_summary("Zusammenfassung_1_2.txt")}}}));
  EXPECT_EQ(dir.read("Zusammenfassung_1_2.csv"), a.bytes());
  EXPECT_EQ(dir.read("Zusammenfassung_1_2.txt"), "other extension\r\n");
}

// After a failure while the temporary files are written: the error report,
// status 1, every summary exactly as it was before the run (or absent), no
// temporary file left, "Wrote" records for the groups before the failure,
// and the error record as the last record, in log.txt as on the console.
struct FailedWrite {
  std::size_t failed_at;  // index of the failing group in writing order
  e2e::RunRecords run;
};

FailedWrite expect_failed_write(const TempDir& dir, const RunResult& result, const std::string& failing_name,
                                const std::map<std::string, std::string>& new_content,
                                const std::map<std::string, std::optional<std::string>>& old_content,
                                const std::function<int(const std::string&)>& entries_of = {}) {
  FailedWrite failed{0, split_run(result.out)};
  const auto& run = failed.run;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(dir.read("log.txt"), result.out);
  EXPECT_EQ(run.writing, std::vector<std::string>{"#### Writing files:"});

  const auto groups = run.group_records();
  EXPECT_EQ(groups.size(), new_content.size());
  EXPECT_LE(run.writes.size(), groups.size());
  EXPECT_FALSE(run.writes.empty());
  if (run.writes.empty()) return failed;
  failed.failed_at = run.writes.size() - 1;
  EXPECT_EQ(run.writes.back().first, failing_name);
  const std::string cause = e2e::caused_by(result.err);
  EXPECT_FALSE(cause.empty()) << result.err;
  EXPECT_EQ(run.writes.back().second.back(), e2e::write_failure(failing_name, cause));
  for (std::size_t i = 0; i < run.writes.size(); ++i) {
    const auto& [name, lines] = run.writes[i];
    // Written in the order in which the statistics listed the groups.
    EXPECT_TRUE(groups[i].starts_with("    Group " + e2e::group_display_of(name) + ":")) << groups[i];
    if (i + 1 < run.writes.size()) {
      EXPECT_EQ(lines.back(), wrote(entries_of ? entries_of(name) : 1)) << name;
    }
  }
  // No temporary file is left behind, and every summary name holds what it
  // held before the run, whether its group came before the failure or not.
  for (const auto& name : e2e::summary_files(dir)) EXPECT_FALSE(name.ends_with(".partial")) << name;
  for (const auto& [name, content] : new_content) {
    const auto old = old_content.find(name);
    if (old != old_content.end() && old->second) {
      EXPECT_EQ(dir.read(name), *old->second) << name;
    } else {
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
    }
  }
  return failed;
}

TEST(WritePhase, FolderInTheWayEndsTheRun) {
  TempDir dir;
  std::map<std::string, std::string> new_content;
  std::map<std::string, std::optional<std::string>> old_content;
  for (int m = 1; m <= 5; ++m) {
    const auto file = import_file("1", std::to_string(m), "1;a\r\n");
    dir.write("in/f" + std::to_string(m) + ".csv", file.bytes());
    const std::string name = "Zusammenfassung_1_" + std::to_string(m) + ".csv";
    new_content[name] = file.bytes();
    if (m != 3) {
      dir.write(name, "old\r\n");
      old_content[name] = "old\r\n";
    }
  }
  fs::create_directories(dir / "Zusammenfassung_1_3.csv/inside");

  const auto result = run_plain(dir);
  e2e::expect_os_error_report(result.err, "Error: IoError occurred");
  if (!e2e::is_windows()) {
    EXPECT_EQ(result.err, "Error: IoError occurred\n\nCaused by:\n    Is a directory (os error 21)\n");
  }
  const auto failed = expect_failed_write(dir, result, "Zusammenfassung_1_3.csv", new_content, old_content);
  // The existence test sees the folder.
  EXPECT_EQ(failed.run.writes.at(failed.failed_at).second.front(), kExists);
  EXPECT_TRUE(fs::is_directory(dir / "Zusammenfassung_1_3.csv/inside"));
}

// With writer threads the summaries are written several at once and finish
// in any order (here: large groups among small ones), but a failure shows
// exactly as when they are written one after the other: the records of the
// groups before it in the statistics' order, its own error last, nothing of
// a later group, and every summary as it was.
TEST(WritePhase, FailureAmongWritersLooksLikeASequentialRun) {
  for (const char* writers : {"1", "8"}) {
    SCOPED_TRACE(std::string("DATEV_LODAS_WRITERS=") + writers);
    TempDir dir;
    std::map<std::string, std::string> new_content;
    std::map<std::string, std::optional<std::string>> old_content;
    for (int m = 1; m <= 30; ++m) {
      const std::string body = m % 4 == 0 ? std::string(std::size_t{2} << 20, 'x') + "\r\n1;a\r\n" : "1;a\r\n";
      const auto file = import_file("1", std::to_string(m), body);
      dir.write("in/f" + std::to_string(m) + ".csv", file.bytes());
      const std::string name = "Zusammenfassung_1_" + std::to_string(m) + ".csv";
      new_content[name] = file.bytes();
      if (m % 3 == 0) {
        dir.write(name, "old\r\n");
        old_content[name] = "old\r\n";
      }
    }
    fs::create_directories(dir / "Zusammenfassung_1_17.csv");

    const auto result = run_plain(dir, {.env = {{"DATEV_LODAS_WRITERS", writers}}});
    e2e::expect_os_error_report(result.err, "Error: IoError occurred");
    // Large groups count 2 entries; the helper expects 1 for the small ones.
    expect_failed_write(dir, result, "Zusammenfassung_1_17.csv", new_content, old_content, [](const std::string& name) {
      const int m = std::stoi(name.substr(18));
      return m % 4 == 0 ? 2 : 1;
    });
    EXPECT_TRUE(fs::is_directory(dir / "Zusammenfassung_1_17.csv"));
  }
}

// An existing summary file that the (unprivileged) user may not write.
TEST(WritePhase, ReadOnlySummaryEndsTheRun) {
  TempDir dir;
  const auto user = e2e::unprivileged(dir);
  if (!user.skip_reason.empty()) GTEST_SKIP() << user.skip_reason;
  std::map<std::string, std::string> new_content;
  for (int m = 1; m <= 4; ++m) {
    const auto file = import_file("1", std::to_string(m), "1;a\r\n");
    dir.write("f" + std::to_string(m) + ".csv", file.bytes());
    new_content["Zusammenfassung_1_" + std::to_string(m) + ".csv"] = file.bytes();
  }
  dir.write("Zusammenfassung_1_2.csv", "old\r\n");
  fs::permissions(dir / "Zusammenfassung_1_2.csv",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  const auto result = run_plain(dir, {.wrapper = user.wrapper});
  EXPECT_EQ(result.err, "Error: IoError occurred\n\nCaused by:\n    Permission denied (os error 13)\n");
  const auto failed = expect_failed_write(dir, result, "Zusammenfassung_1_2.csv", new_content,
                                          {{"Zusammenfassung_1_2.csv", "old\r\n"}});
  EXPECT_EQ(failed.run.writes.at(failed.failed_at).second.front(), kExists);
  EXPECT_EQ(dir.read("Zusammenfassung_1_2.csv"), "old\r\n");
}

// A file mounted over another one (mount --bind) for the length of a test.
class BindMount {
 public:
  BindMount(const fs::path& source, const fs::path& target) : target_(target) {
    if (e2e::find_on_path("mount").empty() || e2e::find_on_path("umount").empty()) {
      reason_ = "mount and umount are not installed";
      return;
    }
    const auto mounted = test_support::run_process("mount", {.args = {"--bind", source.string(), target.string()}});
    if (mounted.exit_code != 0) {
      reason_ = "cannot mount a file here (needs root): " + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ~BindMount() {
    if (!mounted_) return;
    const auto unmounted = test_support::run_process("umount", {.args = {target_.string()}});
    EXPECT_EQ(unmounted.exit_code, 0) << "cannot unmount " << target_ << ": " << unmounted.err;
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  fs::path target_;
  bool mounted_ = false;
  std::string reason_;
};

// A summary that cannot be replaced once every temporary file is complete,
// although every check before writing passed (here: a file mounted over the
// summary, which may be written but not renamed over): the summaries put in
// place before it hold their new content, it keeps its old content, those
// after it are not created, no temporary file is left, and the error record
// is the run's last record.
TEST(WritePhase, FailureWhileReplacingStopsThere) {
  if (e2e::is_windows()) GTEST_SKIP() << "needs mount --bind";
  TempDir dir;
  std::map<std::string, std::string> new_content;
  for (int m = 1; m <= 5; ++m) {
    const auto file = import_file("1", std::to_string(m), "1;a\r\n");
    dir.write("in/f" + std::to_string(m) + ".csv", file.bytes());
    new_content["Zusammenfassung_1_" + std::to_string(m) + ".csv"] = file.bytes();
  }
  const std::string blocked = "Zusammenfassung_1_4.csv";
  dir.write(blocked, "old\r\n");
  dir.write("mounted/old", "old\r\n");
  const BindMount mount(dir / "mounted/old", dir / blocked);
  if (!mount.mounted()) GTEST_SKIP() << mount.reason();

  const auto result = run_plain(dir);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: IoError occurred\n\nCaused by:\n    Device or resource busy (os error 16)\n");
  EXPECT_EQ(dir.read("log.txt"), result.out);
  const auto run = split_run(result.out);
  // Every temporary file was complete: all groups were written.
  ASSERT_EQ(run.writes.size(), new_content.size());
  std::vector<std::string> expected_names;
  bool replaced = true;  // until the blocked summary is met in writing order
  for (const auto& [name, lines] : run.writes) {
    if (name == blocked) replaced = false;
    EXPECT_EQ(lines.at(name == blocked ? 1 : 0), wrote(1)) << name;
    if (name == blocked) {
      EXPECT_EQ(dir.read(name), "old\r\n");
    } else if (replaced) {
      EXPECT_EQ(dir.read(name), new_content.at(name)) << name;
    } else {
      EXPECT_FALSE(dir.exists(name)) << name;
    }
    if (replaced || name == blocked) expected_names.push_back(name);
  }
  EXPECT_EQ(run.writes.back().second.back(), e2e::replace_failure(blocked, "Device or resource busy (os error 16)"));
  EXPECT_EQ(e2e::summary_files(dir), sorted(expected_names));
}

// A summary that the user may write but not rename over (a folder with the
// sticky bit and a summary of another user) fails the check before writing,
// like a summary that cannot be written: no summary changes.
TEST(WritePhase, SummaryThatCannotBeReplacedEndsTheRunBeforeAnyChange) {
  TempDir dir;
  const auto user = e2e::unprivileged(dir);
  if (!user.skip_reason.empty()) GTEST_SKIP() << user.skip_reason;
  std::map<std::string, std::string> new_content;
  std::map<std::string, std::optional<std::string>> old_content;
  for (int m = 1; m <= 5; ++m) {
    const auto file = import_file("1", std::to_string(m), "1;a\r\n");
    dir.write("f" + std::to_string(m) + ".csv", file.bytes());
    const std::string name = "Zusammenfassung_1_" + std::to_string(m) + ".csv";
    new_content[name] = file.bytes();
    if (m % 2 == 1) {
      // Summaries of an earlier run of that user, which may be replaced.
      dir.write(name, "old\r\n");
      old_content[name] = "old\r\n";
    }
  }
  // Owned by this process's user (root), writable by everyone: it may be
  // written, but in a sticky folder that the user does not own either, not
  // renamed over.
  const std::string blocked = "Zusammenfassung_1_4.csv";
  dir.write(blocked, "old\r\n");
  old_content[blocked] = "old\r\n";
  fs::permissions(dir / blocked, fs::perms::all);
  for (const auto& [name, content] : old_content) {
    if (name != blocked) fs::permissions(dir / name, fs::perms::all);
  }
  fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
  // The earlier summaries that the user may replace belong to the user.
  const fs::path chown = e2e::find_on_path("chown");
  if (chown.empty()) GTEST_SKIP() << "chown is not installed";
  for (const auto& [name, content] : old_content) {
    if (name == blocked) continue;
    ASSERT_EQ(test_support::run_process(chown.string(), {.args = {"65534:65534", (dir / name).string()}}).exit_code, 0);
  }

  const auto result = run_plain(dir, {.wrapper = user.wrapper});
  EXPECT_EQ(result.err, "Error: IoError occurred\n\nCaused by:\n    Operation not permitted (os error 1)\n");
  const auto failed = expect_failed_write(dir, result, blocked, new_content, old_content);
  EXPECT_EQ(failed.run.writes.at(failed.failed_at).second.front(), kExists);
}

// What an interrupted run left in the way of a summary is removed before the
// summary is written, each with a warning right before the summary's
// "Writing to file" record: its temporary file, and on Windows, where an
// existing summary is replaced with a backup of it under "<name>.previous",
// that backup. A backup beside a summary that does not exist is in nobody's
// way and stays, as it does on POSIX, where a rename needs no backup. The
// same with writer threads.
TEST(WritePhase, LeftoversOfAnInterruptedRunAreRemovedWithAWarning) {
  for (const char* writers : {"1", "8"}) {
    SCOPED_TRACE(std::string("DATEV_LODAS_WRITERS=") + writers);
    TempDir dir;
    for (int m = 1; m <= 4; ++m) {
      dir.write("f" + std::to_string(m) + ".csv", import_file("1", std::to_string(m), "1;a\r\n").bytes());
    }
    const auto name = [](int m) { return "Zusammenfassung_1_" + std::to_string(m) + ".csv"; };
    dir.write(name(1) + ".partial", "left over");
    dir.write(name(2), "old\r\n");
    dir.write(name(2) + ".previous", "left over");
    dir.write(name(2) + ".partial", "left over");
    dir.write(name(4) + ".previous", "left over");
    const std::map<std::string, std::vector<std::string>> removed = {
        {name(1), {name(1) + ".partial"}},
        {name(2), e2e::is_windows() ? std::vector<std::string>{name(2) + ".previous", name(2) + ".partial"}
                                    : std::vector<std::string>{name(2) + ".partial"}}};

    const auto result = run_plain(dir, {.env = {{"DATEV_LODAS_WRITERS", writers}}});
    e2e::expect_ok(dir, result);
    const auto messages = e2e::messages_of(result.out);
    const auto writing = std::find(messages.begin(), messages.end(), "#### Writing files:");
    ASSERT_NE(writing, messages.end());
    std::vector<std::string> expected;
    for (const auto& [summary_name, lines] : split_run(result.out).writes) {
      if (const auto it = removed.find(summary_name); it != removed.end()) {
        for (const auto& leftover : it->second) {
          expected.push_back("Removed " + leftover + ", left over from an interrupted run");
        }
      }
      expected.push_back("Writing to file " + summary_name);
      if (summary_name == name(2)) expected.push_back(kExists);
      expected.push_back(wrote(1));
    }
    expected.push_back(e2e::finished(4));
    EXPECT_EQ(std::vector<std::string>(writing + 1, messages.end()), expected);
    std::vector<std::string> names = {name(1), name(2), name(3), name(4), name(4) + ".previous"};
    if (!e2e::is_windows()) names.push_back(name(2) + ".previous");
    EXPECT_EQ(e2e::summary_files(dir), sorted(names));
    EXPECT_EQ(dir.read(name(4) + ".previous"), "left over");
  }
}

// After a run that went well, every regular file in the working folder whose
// name has the form of a summary name and that the run did not write is
// pointed out, in byte order, after the last summary; look-alikes, folders
// and files below the working folder are not. Nothing is changed.
TEST(WritePhase, SummariesOfEarlierRunsArePointedOut) {
  TempDir dir;
  dir.write("a.csv", import_file("1", "2", "1;a\r\n").bytes());
  std::vector<std::string> earlier = {"Zusammenfassung_1_2_2.csv", "Zusammenfassung_1_2.txt", "Zusammenfassung_7_8.TXT",
                                      "Zusammenfassung_007_8_15.Csv"};
  std::vector<std::string> look_alikes = {"Zusammenfassung_1_2.csv.bak", "Zusammenfassung_a_2.csv",
                                          "Zusammenfassung_1.csv",       "Zusammenfassung_1_2_3_4.csv",
                                          "Zusammenfassung__2.csv",      "Zusammenfassung_1_2_.csv",
                                          "Zusammenfassung_1_2.cs",      "Zusammenfassung_1_2csv"};
  // Where names ignore case (Windows), a summary's name in another letter
  // case names that summary; elsewhere it is a file of its own.
  (e2e::is_windows() ? earlier : look_alikes).emplace_back("zusammenfassung_1_3.csv");
  for (const auto& name : earlier) dir.write(name, "earlier " + name);
  for (const auto& name : look_alikes) dir.write(name, "look-alike " + name);
  fs::create_directories(dir / "Zusammenfassung_3_3.csv");
  dir.write("sub/Zusammenfassung_4_4.csv", "below the working folder");

  std::vector<std::string> warnings;
  for (const auto& name : sorted(earlier)) warnings.push_back(e2e::earlier_summary(name));
  const auto run = run_ok(dir);
  ASSERT_EQ(run.writes.size(), 1U);
  EXPECT_EQ(run.writes[0].second, e2e::concat({wrote(1)}, warnings));
  for (const auto& name : earlier) EXPECT_EQ(dir.read(name), "earlier " + name);
  for (const auto& name : look_alikes) EXPECT_EQ(dir.read(name), "look-alike " + name);

  // Without any group, the warnings follow "No files written".
  fs::remove(dir / "a.csv");
  const auto empty = run_ok(dir);
  EXPECT_TRUE(empty.writes.empty());
  warnings.insert(warnings.begin(), e2e::earlier_summary("Zusammenfassung_1_2.csv"));
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(empty.writing, e2e::concat({"#### Writing files:", "    No files written, no entries found"}, warnings));
}

// A summary whose name differs from this run's only in letter case: another
// file on POSIX, pointed out; the same file on Windows, replaced, where it
// keeps the case of its old name and is not pointed out.
TEST(WritePhase, LetterCaseOfAnEarlierSummary) {
  TempDir dir;
  const auto a = import_file("1", "2", "1;a\r\n");
  dir.write("a.csv", a.bytes());
  dir.write("Zusammenfassung_1_2.CSV", "earlier\r\n");

  const auto run = run_ok(dir);
  ASSERT_EQ(run.writes.size(), 1U);
  if (e2e::is_windows()) {
    EXPECT_EQ(run.writes[0].second, (std::vector<std::string>{kExists, wrote(1)}));
    EXPECT_EQ(e2e::summary_files(dir).size(), 1U);
  } else {
    EXPECT_EQ(run.writes[0].second,
              (std::vector<std::string>{wrote(1), e2e::earlier_summary("Zusammenfassung_1_2.CSV")}));
    EXPECT_EQ(dir.read("Zusammenfassung_1_2.CSV"), "earlier\r\n");
  }
  EXPECT_EQ(dir.read("Zusammenfassung_1_2.csv"), a.bytes());
}

// A symbolic link at a summary file's name is not followed: its target (or
// the missing target of a dangling link) is left as it was and the run fails.
TEST(WritePhase, LinkAtSummaryNameIsNotFollowed) {
  if (e2e::is_windows()) GTEST_SKIP() << "symbolic links are a POSIX feature here";
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    TempDir dir;
    dir.write("a.csv", import_file("1", "1", "1;a\r\n").bytes());
    if (!dangling) dir.write("target.dat", "precious\r\n");
    fs::create_symlink("target.dat", dir / "Zusammenfassung_1_1.csv");

    const auto result = run_plain(dir);
    EXPECT_EQ(result.exit_code, 1);
    e2e::expect_os_error_report(result.err, "Error: IoError occurred");
    if (dangling) {
      EXPECT_FALSE(dir.exists("target.dat"));
    } else {
      EXPECT_EQ(dir.read("target.dat"), "precious\r\n");
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "Zusammenfassung_1_1.csv")));
    EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{"Zusammenfassung_1_1.csv"});
    const auto run = split_run(result.out);
    EXPECT_EQ(dir.read("log.txt"), result.out);
    // The existence test follows the link, so only a dangling one is "missing".
    const std::string failure = e2e::write_failure("Zusammenfassung_1_1.csv", e2e::caused_by(result.err));
    EXPECT_EQ(run.writes, (std::vector<Block>{{"Zusammenfassung_1_1.csv",
                                               dangling ? std::vector{failure} : std::vector{kExists, failure}}}));
  }
}

// A summary that is replaced keeps its permission bits; a new one gets the
// mode of any newly created file (0666 less the umask), also where a killed
// run has left a temporary file with other bits behind.
TEST(WritePhase, PermissionBitsAreKept) {
  const fs::path sh = e2e::is_windows() ? fs::path() : e2e::find_on_path("sh");
  if (sh.empty()) GTEST_SKIP() << "POSIX permission bits, set up with a POSIX shell";
  TempDir dir;
  const auto a = import_file("1", "1", "1;a\r\n");
  const auto b = import_file("1", "2", "1;b\r\n");
  dir.write("a.csv", a.bytes());
  dir.write("b.csv", b.bytes());
  dir.write("Zusammenfassung_1_1.csv", "old\r\n");
  const auto kept = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write | fs::perms::others_read;
  fs::permissions(dir / "Zusammenfassung_1_1.csv", kept);
  dir.write("Zusammenfassung_1_2.csv.partial", "left behind by a killed run");
  fs::permissions(dir / "Zusammenfassung_1_2.csv.partial", fs::perms::owner_read | fs::perms::owner_write);

  run_ok(dir, {.wrapper = {sh.string(), "-c", "umask 022 && exec \"$0\" \"$@\""}});
  EXPECT_EQ(dir.read("Zusammenfassung_1_1.csv"), a.bytes());
  EXPECT_EQ(dir.read("Zusammenfassung_1_2.csv"), b.bytes());
  EXPECT_EQ(fs::status(dir / "Zusammenfassung_1_1.csv").permissions(), kept);
  EXPECT_EQ(fs::status(dir / "Zusammenfassung_1_2.csv").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(e2e::summary_files(dir), (std::vector<std::string>{"Zusammenfassung_1_1.csv", "Zusammenfassung_1_2.csv"}));
}

// Groups with equal numbers and different headers: the group filed first
// keeps the plain name, the others get _2 and _3 in filing order, each with
// the warning right after its "Writing to file" record.
TEST(WritePhase, GroupsSharingANameGetNumberedFiles) {
  TempDir dir;
  struct Source {
    std::string path;
    Import import;
  };
  const std::vector<Source> sources = {
      {"f1.csv", import_file("4711", "12", "1\r\n", "A")},
      {"sub/f2.csv", import_file("4711", "12", "2\r\n3\r\n", "B")},
      {"sub/deeper/f3.csv", import_file("4711", "12", "4\r\n5\r\n6\r\n", "C")},
      {"other/f4.csv", import_file("4711", "12", "7\r\n8\r\n9\r\n10\r\n", "A")},
      {"other/f5.csv", import_file("4711", "13", "11\r\n", "B")},
  };
  for (const auto& s : sources) dir.write(s.path, s.import.bytes());
  dir.write("Zusammenfassung_4711_12_2.csv", "from an earlier run\r\n");

  const auto run = run_ok(dir);
  // Filing order: the order of first appearance of each header among the
  // files of 4711/12, as read.
  std::vector<std::string> header_order;
  std::map<std::string, std::vector<std::string>> bodies_of;
  for (const auto& name : run.read_order()) {
    const auto source = std::find_if(sources.begin(), sources.end(),
                                     [&](const Source& s) { return fs::path(s.path).filename().string() == name; });
    if (source == sources.end() || name == "f5.csv") continue;
    const std::string& header = source->import.header;
    if (bodies_of[header].empty()) header_order.push_back(header);
    bodies_of[header].push_back(source->import.body);
  }
  ASSERT_EQ(header_order.size(), 3U);

  std::vector<Block> expected_writes = {{"Zusammenfassung_4711_13.csv", {wrote(1)}}};
  const std::vector<std::string> names = {"Zusammenfassung_4711_12.csv", "Zusammenfassung_4711_12_2.csv",
                                          "Zusammenfassung_4711_12_3.csv"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& header = header_order[i];
    int entries = 0;
    for (const auto& body : bodies_of[header]) entries += static_cast<int>(std::count(body.begin(), body.end(), '\n'));
    std::vector<std::string> lines;
    if (i > 0) lines.push_back(e2e::kSharedNameWarning);
    if (i == 1) lines.push_back(kExists);
    lines.push_back(wrote(entries));
    expected_writes.push_back({names[i], lines});
    EXPECT_EQ(dir.read(names[i]), summary(header, bodies_of[header])) << names[i];
  }
  EXPECT_EQ(sorted(run.writes), sorted(expected_writes));
  EXPECT_EQ(run.finished, e2e::finished(4));
  EXPECT_EQ(dir.read("Zusammenfassung_4711_13.csv"), sources[4].import.bytes());
  EXPECT_EQ(e2e::summary_files(dir),
            sorted(std::vector<std::string>{names[0], names[1], names[2], "Zusammenfassung_4711_13.csv"}));
}

// Every "Wrote" count equals the group's count in the statistics, and the
// files are written in the order in which the statistics listed the groups.
TEST(WritePhase, WritesFollowTheStatistics) {
  TempDir dir;
  for (int m = 0; m < 12; ++m) {
    std::string body;
    for (int line = 0; line < m; ++line) body += std::to_string(line) + ";x\r\n";
    dir.write("d" + std::to_string(m % 3) + "/f" + std::to_string(m) + ".csv",
              import_file("900", std::to_string(m % 8), body, m < 8 ? "A" : "B").bytes());
  }
  const auto run = run_ok(dir);
  const auto groups = run.group_records();
  ASSERT_EQ(groups.size(), 12U);
  ASSERT_EQ(run.writes.size(), groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& [name, lines] = run.writes[i];
    const std::string count = lines.back().substr(std::string_view("    Wrote ").size());
    EXPECT_EQ(groups[i], "    Group " + e2e::group_display_of(name) + ": found a total of " + count) << name;
  }
}

// Splits an import file of the sample folder into header and body.
Import split_import(const std::string& bytes) {
  const std::string marker = "[Bewegungsdaten]";
  const std::size_t at = bytes.find(marker);
  std::size_t body = at + marker.size();
  while (body < bytes.size() && (bytes[body] == '\r' || bytes[body] == '\n')) ++body;
  return {bytes.substr(0, at), bytes.substr(body)};
}

// The bundled sample folder gives the four summary files of the README.
TEST(WritePhase, SampleFolder) {
  TempDir dir;
  fs::copy(fs::path(DATEV_LODAS_SOURCE_DIR) / "samples", dir.path(), fs::copy_options::recursive);
  const std::map<std::string, Import> hours = {
      {"Stunden_Woche_40-41.csv", split_import(dir.read("zeiterfassung/Stunden_Woche_40-41.csv"))},
      {"Stunden_Woche_42-44.csv", split_import(dir.read("zeiterfassung/Stunden_Woche_42-44.csv"))},
      {"Stunden_Nachtrag_Oktober.csv", split_import(dir.read("zeiterfassung/Stunden_Nachtrag_Oktober.csv"))}};
  const auto abwesenheiten = split_import(dir.read("abwesenheiten/Abwesenheiten_Oktober.csv"));
  const auto praemien = split_import(dir.read("einmalzahlungen/Praemien_Oktober.csv"));
  const std::string sessions = dir.read("lohnerfassung/Lohnerfassung_Oktober.csv");
  for (const auto& [name, import] : hours) ASSERT_EQ(import.header, hours.begin()->second.header) << name;

  const auto run = run_ok(dir);
  EXPECT_EQ(
      sorted(run.reads),
      sorted(std::vector<Block>{
          e2e::log_txt_block(), good_read("Abwesenheiten_Oktober.csv", 3, "csv"),
          rejected_read("Sachbezug_Oktober_fehlerhaft.csv", "Bewegungsdaten not found"),
          good_read("Praemien_Oktober.csv", 2, "csv"), rejected_read("notizen.txt", "Beraternummer not found"),
          good_read("Stunden_Woche_40-41.csv", 4, "csv"), good_read("Stunden_Woche_42-44.csv", 3, "csv"),
          good_read("Stunden_Nachtrag_Oktober.csv", 5, "csv"), good_read("Lohnerfassung_Oktober.csv", 13, "csv")}));
  ASSERT_EQ(run.statistics.size(), 8U);
  EXPECT_EQ(std::vector<std::string>(run.statistics.begin(), run.statistics.begin() + 4),
            (std::vector<std::string>{"Reading files finished; read a total of 9 files",
                                      "#### Statistics:", "Found a total of 30 entries", "Found a total of 4 groups"}));
  EXPECT_EQ(sorted(run.writes), sorted(std::vector<Block>{{"Zusammenfassung_12345_00678.csv", {wrote(12)}},
                                                          {"Zusammenfassung_12345_00910.csv", {wrote(3)}},
                                                          {"Zusammenfassung_12345_01024.csv", {wrote(13)}},
                                                          {"Zusammenfassung_29098_42.csv", {wrote(2)}}}));
  EXPECT_EQ(e2e::summary_files(dir),
            (std::vector<std::string>{"Zusammenfassung_12345_00678.csv", "Zusammenfassung_12345_00910.csv",
                                      "Zusammenfassung_12345_01024.csv", "Zusammenfassung_29098_42.csv"}));

  // The supplement closes with a notes section: a marker line follows it
  // unless it is the last body of the file.
  std::vector<std::string> hour_bodies;
  for (const auto& name : run.read_order()) {
    const auto it = hours.find(name);
    if (it == hours.end()) continue;
    if (!hour_bodies.empty() && hour_bodies.back() == hours.at("Stunden_Nachtrag_Oktober.csv").body) {
      hour_bodies.back() += "[Bewegungsdaten]\r\n";
    }
    hour_bodies.push_back(it->second.body);
  }
  ASSERT_EQ(hour_bodies.size(), 3U);
  EXPECT_EQ(dir.read("Zusammenfassung_12345_00678.csv"), summary(hours.begin()->second.header, hour_bodies));
  EXPECT_EQ(dir.read("Zusammenfassung_12345_00910.csv"), summary(abwesenheiten.header, {abwesenheiten.body}));
  EXPECT_EQ(dir.read("Zusammenfassung_29098_42.csv"), summary(praemien.header, {praemien.body}));
  // Three movement-data sections around master data: the summary is the
  // file itself, each record once.
  EXPECT_EQ(dir.read("Zusammenfassung_12345_01024.csv"), sessions);
}

}  // namespace
