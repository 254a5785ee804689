// End-to-end: what reaches the disk, and in which order. On a file system of
// its own (an ext4 or XFS image on a loop device) the power is cut after a
// run or while the program puts its summaries in place, and what the
// restarted machine finds is checked; a preloaded library records when the
// program forces its files and its folder to the disk and when it puts
// summaries in place.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/loop_disk.h"

namespace {

namespace fs = std::filesystem;
using e2e::import_file;
using e2e::split_run;
using test_support::LoopDisk;
using test_support::RunResult;
using test_support::TempDir;

constexpr std::size_t kGroups = 20;

std::string summary_name(std::size_t group) { return "Zusammenfassung_7_" + std::to_string(group) + ".csv"; }

// One import file per group in the folder Eingang, its movement data marked
// with `version`; returns what each summary must hold then (name ->
// content).
std::map<std::string, std::string> put_imports(const TempDir& dir, std::string_view version,
                                               std::size_t groups = kGroups) {
  std::map<std::string, std::string> summaries;
  for (std::size_t group = 1; group <= groups; ++group) {
    std::string body;
    for (int line = 1; line <= 40; ++line) {
      body += std::to_string(line) + ";" + std::string(version) + ";" + std::to_string(group) + ";151,50\r\n";
    }
    const std::string bytes = import_file("7", std::to_string(group), body).bytes();
    dir.write("Eingang/" + std::to_string(group) + ".csv", bytes);
    summaries[summary_name(group)] = bytes;
  }
  return summaries;
}

// What a summary holds, in words that a failure shows.
std::string what_it_holds(const std::string& bytes, const std::string& old_content, const std::string& new_content) {
  if (bytes == new_content) return "the new content";
  if (!old_content.empty() && bytes == old_content) return "the old content";
  if (bytes.empty()) return "nothing";
  if (bytes.find_first_not_of('\0') == std::string::npos) return std::to_string(bytes.size()) + " zero bytes";
  return std::to_string(bytes.size()) + " other bytes";
}

std::vector<std::string> names_of(const std::map<std::string, std::string>& summaries) {
  std::vector<std::string> names;
  for (const auto& entry : summaries) names.push_back(entry.first);
  return names;
}

bool have_call_trace() { return !std::string_view(DATEV_LODAS_CALL_TRACE).empty(); }

// ---- The power fails after the run ------------------------------------------

struct AfterRunCase {
  const char* name;
  const char* file_system;
  bool rerun;  // over the summaries of an earlier run, else in a folder without summaries
};

void PrintTo(const AfterRunCase& c, std::ostream* os) { *os << c.name; }

class PowerCut : public testing::TestWithParam<AfterRunCase> {};

// Once a run has said that it finished, the power may fail: the restarted
// machine finds every summary with its new content, byte for byte, and
// log.txt as the run wrote it, the Finished record last.
//
// The power fails right after the journal's next commit, the worst moment:
// every name given by then is on the disk, and data that the program did
// not force is not, so that such a summary would be empty. Waiting for the
// commit on its timer instead would give the system, or any sync on the
// machine, time to write the data and hide the fault.
TEST_P(PowerCut, AfterTheRunEverySummaryAndTheLogAreComplete) {
  LoopDisk disk(GetParam().file_system);
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  const TempDir dir(disk.root());
  std::map<std::string, std::string> old;
  if (GetParam().rerun) {
    old = put_imports(dir, "alt");
    e2e::run_ok(dir);
  }
  const auto expected = put_imports(dir, "neu");
  // Only what the program writes is at stake.
  disk.sync();

  const RunResult result = e2e::run_plain(dir);
  e2e::expect_ok(dir, result);
  ASSERT_EQ(split_run(result.out).finished, e2e::finished(kGroups));
  ASSERT_EQ(disk.commit_journal(), "");
  ASSERT_EQ(disk.cut_power(), "");
  ASSERT_EQ(disk.remount(), "");

  EXPECT_EQ(e2e::summary_files(dir), names_of(expected));
  for (const auto& [name, content] : expected) {
    EXPECT_EQ(what_it_holds(dir.read(name), old[name], content), "the new content") << name;
  }
  EXPECT_EQ(dir.read("log.txt"), result.out);
}

INSTANTIATE_TEST_SUITE_P(Disk, PowerCut,
                         testing::Values(AfterRunCase{"ext4_rerun", "ext4", true},
                                         AfterRunCase{"ext4_first_run", "ext4", false},
                                         AfterRunCase{"xfs_rerun", "xfs", true},
                                         AfterRunCase{"xfs_first_run", "xfs", false}),
                         [](const testing::TestParamInfo<AfterRunCase>& test) { return std::string(test.param.name); });

// ---- The power fails while summaries are put in place ----------------------

// The program run in the background with the preloaded library, which holds
// it in its `nth` rename of a temporary file; ended (killed there) by end()
// or when the object dies.
class StalledRun {
 public:
  StalledRun(const TempDir& dir, std::size_t nth)
      : thread_([this, &dir, nth] {
          result_ = e2e::run_plain(dir, {.env = {{"LD_PRELOAD", DATEV_LODAS_CALL_TRACE},
                                                 {"DATEV_LODAS_STALL_RENAME", std::to_string(nth)},
                                                 {"DATEV_LODAS_STALL_MARKER", (signals_ / "stalled").string()},
                                                 {"DATEV_LODAS_STALL_RELEASE", (signals_ / "release").string()}}});
          ended_ = true;
        }) {}
  ~StalledRun() { end(); }
  StalledRun(const StalledRun&) = delete;
  StalledRun& operator=(const StalledRun&) = delete;

  // Waits until the program stalls; false when it ended without, or did
  // not get there within a minute.
  bool stalled() const {
    for (int waited = 0; waited < 6000 && !ended_; ++waited) {
      if (signals_.exists("stalled")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return signals_.exists("stalled");
  }

  // Kills the program where it stalled and returns what it printed.
  const RunResult& end() {
    if (thread_.joinable()) {
      signals_.write("release", "");
      thread_.join();
    }
    return result_;
  }

 private:
  const TempDir signals_;  // outside the disk, which fails
  std::atomic<bool> ended_{false};
  RunResult result_;
  std::thread thread_;
};

class PowerCutWhileRenaming : public testing::TestWithParam<const char*> {};

// A rerun stalls in step 2 right before its 11th rename, the journal is
// committed (as above), and the power fails: on the restarted machine the
// 10 summaries put in place hold their old or their new content, the others
// their old content, none is empty or holds zeros, and log.txt holds
// today's records up to step 2, without the Finished record.
TEST_P(PowerCutWhileRenaming, EverySummaryIsOldOrNewAndTheLogHasNoEnd) {
  if (!have_call_trace()) GTEST_SKIP() << "needs a preloaded library (Linux)";
  LoopDisk disk(GetParam());
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  const TempDir dir(disk.root());
  auto old = put_imports(dir, "alt");
  e2e::run_ok(dir);
  const auto expected = put_imports(dir, "neu");
  disk.sync();

  constexpr std::size_t kStallAt = 11;
  StalledRun run(dir, kStallAt);
  ASSERT_TRUE(run.stalled());
  ASSERT_EQ(disk.commit_journal(), "");
  ASSERT_EQ(disk.cut_power(), "");
  const RunResult& result = run.end();
  ASSERT_EQ(disk.remount(), "");

  const auto records = split_run(result.out);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_EQ(records.finished, "");
  ASSERT_EQ(records.writes.size(), kGroups) << result.out << test_support::how_it_ended(result);
  // The summaries are put in place in the order in which they were written.
  for (std::size_t i = 0; i < kGroups; ++i) {
    const std::string& name = records.writes[i].first;
    const std::string held = what_it_holds(dir.read(name), old[name], expected.at(name));
    if (i + 1 < kStallAt) {
      EXPECT_TRUE(held == "the old content" || held == "the new content") << name << " holds " << held;
    } else {
      EXPECT_EQ(held, "the old content") << name;
    }
  }
  EXPECT_EQ(dir.read("log.txt"), result.out);
}

INSTANTIATE_TEST_SUITE_P(Disk, PowerCutWhileRenaming, testing::Values("ext4", "xfs"),
                         [](const testing::TestParamInfo<const char*>& test) { return std::string(test.param); });

// ---- The order of the calls --------------------------------------------------

// One recorded call: its name and its paths.
struct Call {
  std::string name;
  std::string path;
  std::string target;  // of a rename
};

std::vector<Call> calls_in(const std::string& trace) {
  std::vector<Call> calls;
  std::string_view rest = trace;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    std::vector<std::string> fields;
    for (std::size_t tab = line.find('\t'); !line.empty(); tab = line.find('\t')) {
      fields.emplace_back(line.substr(0, tab));
      line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    }
    fields.resize(3);
    calls.push_back({fields[0], fields[1], fields[2]});
  }
  return calls;
}

// Where the first call after `from` of `name` on `path` is, or calls.size().
std::size_t find_call(const std::vector<Call>& calls, std::string_view name, std::string_view path,
                      std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].name == name && calls[i].path == path) return i;
  }
  return calls.size();
}

struct OrderCase {
  const char* name;
  std::size_t failing_rename;  // 0: every rename succeeds
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class Durability : public testing::TestWithParam<OrderCase> {};

// A run over 10 summaries of an earlier run and 10 new groups, recorded:
// every temporary file is forced to the disk (fdatasync) before it is
// closed and before it is renamed to its summary's name; log.txt is forced
// before the first rename; after the last rename the folder is forced
// (fsync), and after that log.txt again, with the run's last record. The
// same holds when a rename fails, with the failure record last.
TEST_P(Durability, DataIsForcedBeforeTheRenamesAndTheFolderAfterThem) {
  if (!have_call_trace()) GTEST_SKIP() << "needs a preloaded library (Linux)";
  const TempDir dir;
  put_imports(dir, "alt", kGroups / 2);
  e2e::run_ok(dir);
  put_imports(dir, "neu");
  const TempDir traces;
  const std::size_t failing = GetParam().failing_rename;
  test_support::RunOptions options{
      .env = {{"LD_PRELOAD", DATEV_LODAS_CALL_TRACE}, {"DATEV_LODAS_CALL_TRACE", (traces / "calls").string()}}};
  if (failing != 0) options.env.emplace_back("DATEV_LODAS_FAIL_RENAME", std::to_string(failing));
  const RunResult result = e2e::run_plain(dir, options);
  const auto records = split_run(result.out);
  ASSERT_EQ(records.writes.size(), kGroups) << result.out << test_support::how_it_ended(result);
  std::vector<std::string> renamed;
  if (failing == 0) {
    e2e::expect_ok(dir, result);
    for (const auto& [name, lines] : records.writes) renamed.push_back(name);
  } else {
    EXPECT_EQ(result.exit_code, 1);
    const std::string& name = records.writes[failing - 1].first;
    EXPECT_EQ(e2e::messages_of(result.out).back(), e2e::replace_failure(name, e2e::caused_by(result.err)));
    for (std::size_t i = 0; i + 1 < failing; ++i) renamed.push_back(records.writes[i].first);
  }

  const std::string folder = fs::canonical(dir.path()).string();
  const std::string log = folder + "/log.txt";
  const auto calls = calls_in(test_support::read_file(traces / "calls"));
  std::vector<std::size_t> renames;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name.starts_with("rename")) renames.push_back(i);
  }
  ASSERT_EQ(renames.size(), renamed.size());
  for (std::size_t r = 0; r < renames.size(); ++r) {
    const Call& rename = calls[renames[r]];
    EXPECT_EQ(rename.target, folder + "/" + renamed[r]);
    EXPECT_EQ(rename.path, rename.target + ".partial");
  }
  // Every temporary file, also one that is not put in place after a failed
  // rename, is forced before it is closed and long before its rename.
  std::size_t temporary_files = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name != "close" || !calls[i].path.ends_with(".partial")) continue;
    ++temporary_files;
    const std::size_t forced = find_call(calls, "fdatasync", calls[i].path);
    EXPECT_LT(forced, i) << calls[i].path << " is closed before it is forced";
    EXPECT_LT(i, renames.empty() ? calls.size() : renames.front()) << calls[i].path << " is closed after a rename";
  }
  EXPECT_EQ(temporary_files, kGroups);

  ASSERT_FALSE(renames.empty());
  const std::size_t log_forced = find_call(calls, "fdatasync", log);
  EXPECT_LT(log_forced, renames.front()) << "log.txt is not forced before the first rename";
  const std::size_t folder_forced = find_call(calls, "fsync", folder, renames.back());
  EXPECT_LT(folder_forced, calls.size()) << "the folder is not forced after the last rename";
  EXPECT_LT(find_call(calls, "fdatasync", log, folder_forced), calls.size())
      << "log.txt is not forced after the folder";
}

INSTANTIATE_TEST_SUITE_P(Trace, Durability,
                         testing::Values(OrderCase{"RunThatGoesWell", 0}, OrderCase{"RenameThatFails", 11}),
                         [](const testing::TestParamInfo<OrderCase>& test) { return std::string(test.param.name); });

}  // namespace
