// End-to-end: one run per folder. A run holds a byte-range lock on log.txt
// while it works; a run that finds it held stops before it changes anything.
// The tests hold the lock as another run would, with the system's own calls.
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/held_range.h"

namespace {

namespace fs = std::filesystem;
using e2e::import_file;
using e2e::run_plain;
using test_support::HeldRange;
using test_support::kRunLockLength;
using test_support::kRunLockOffset;
using test_support::RunResult;
using test_support::TempDir;

const std::string kAnotherRun = "Another run is working in this folder; start again when it has finished\n";

// Every file below `dir` with its content, by relative path.
std::map<std::string, std::string> folder_content(const TempDir& dir) {
  std::map<std::string, std::string> content;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) {
      content[fs::relative(entry.path(), dir.path()).generic_string()] = test_support::read_file(entry.path());
    }
  }
  return content;
}

struct HeldRangeCase {
  const char* name;
  std::uint64_t offset;
  std::uint64_t length;
  bool keeps_out;
};

void PrintTo(const HeldRangeCase& c, std::ostream* os) { *os << c.name; }

class AnotherRun : public testing::TestWithParam<HeldRangeCase> {};

// Another run (the lock on its range of log.txt) keeps this run out: status
// 1, the one line on standard error, nothing on standard output, and every
// file as it was, log.txt byte for byte. A lock next to that range is no
// run's and changes nothing.
TEST_P(AnotherRun, KeepsThisRunOutBeforeItChangesAnything) {
  const auto& param = GetParam();
  TempDir dir;
  const auto a = import_file("4711", "12", "1;x\r\n");
  dir.write("a.csv", a.bytes());
  dir.write("sub/b.csv", import_file("4711", "13", "2;y\r\n").bytes());
  dir.write("log.txt", "2024-01-31 10:00:00 a line of the run that works here\n");
  dir.write("Zusammenfassung_4711_12.csv", "old\r\n");
  const auto before = folder_content(dir);

  RunResult result;
  {
    const HeldRange held(dir / "log.txt", param.offset, param.length);
    ASSERT_TRUE(held.is_locked());
    result = run_plain(dir);
  }
  if (param.keeps_out) {
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, kAnotherRun);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(folder_content(dir), before);
  } else {
    e2e::expect_ok(dir, result);
    EXPECT_EQ(dir.read("Zusammenfassung_4711_12.csv"), a.bytes());
  }

  // Once the other run has finished, a run works as usual.
  const auto run = e2e::run_ok(dir);
  EXPECT_EQ(run.writes.size(), 2U);
  EXPECT_EQ(dir.read("Zusammenfassung_4711_12.csv"), a.bytes());
}

INSTANTIATE_TEST_SUITE_P(RunGuard, AnotherRun,
                         testing::Values(HeldRangeCase{"SameRange", kRunLockOffset, kRunLockLength, true},
                                         HeldRangeCase{"OverlappingRange", kRunLockOffset - 1, 2, true},
                                         HeldRangeCase{"RangeBefore", kRunLockOffset - 1, 1, false},
                                         HeldRangeCase{"RangeAfter", kRunLockOffset + kRunLockLength, 1, false}),
                         [](const testing::TestParamInfo<HeldRangeCase>& test) {
                           return std::string(test.param.name);
                         });

// Two runs started together in one folder (a double double-click, two
// clerks): they never work at the same time. Either one finishes before the
// other starts, or one is kept out and changes nothing; every summary ends
// with its new content and log.txt holds the log of one whole run.
TEST(RunGuard, TwoRunsStartedTogetherNeverOverlap) {
  TempDir dir;
  constexpr int kGroups = 12;
  std::map<std::string, std::string> summaries;
  for (int m = 1; m <= kGroups; ++m) {
    std::string body;
    for (int line = 0; line < 4000; ++line) body += std::to_string(line) + ";" + std::to_string(m) + ";x\r\n";
    const auto file = import_file("4711", std::to_string(m), body);
    dir.write("f" + std::to_string(m) + ".csv", file.bytes());
    summaries["Zusammenfassung_4711_" + std::to_string(m) + ".csv"] = file.bytes();
  }
  std::vector<std::string> names;
  for (const auto& [name, content] : summaries) names.push_back(name);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunResult first;
    RunResult second;
    std::thread other([&] { second = run_plain(dir); });
    first = run_plain(dir);
    other.join();

    std::vector<const RunResult*> finished;
    for (const RunResult* result : {&first, &second}) {
      if (result->exit_code == 1 && result->err == kAnotherRun) {
        EXPECT_EQ(result->out, "");
        continue;
      }
      EXPECT_EQ(result->exit_code, 0) << result->err;
      EXPECT_EQ(result->err, "");
      finished.push_back(result);
    }
    ASSERT_FALSE(finished.empty()) << "both runs were kept out";
    const std::string log = dir.read("log.txt");
    EXPECT_TRUE(log == finished.front()->out || log == finished.back()->out) << log;
    for (const RunResult* result : finished) {
      EXPECT_EQ(e2e::split_run(result->out).finished, e2e::finished(kGroups)) << result->out;
    }
    if (round == 0 && finished.size() == 2) {
      // One after the other: the later run found every summary of the
      // earlier one.
      const auto overwriting = [](const RunResult* result) {
        std::size_t count = 0;
        for (const auto& [name, records] : e2e::split_run(result->out).writes) {
          if (!records.empty() && records.front() == "    File already exists, overwriting it") ++count;
        }
        return count;
      };
      EXPECT_EQ(overwriting(finished.front()) + overwriting(finished.back()), std::size_t{kGroups});
    }
    EXPECT_EQ(e2e::summary_files(dir), names);
    for (const auto& [name, content] : summaries) EXPECT_EQ(dir.read(name), content) << name;
  }
}

}  // namespace
