// End-to-end: the log lines on standard output and in log.txt.
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::Block;
using e2e::import_file;
using e2e::messages_of;
using e2e::run_in;
using e2e::sorted;
using e2e::split_run;
using test_support::RunOptions;
using test_support::StdoutMode;
using test_support::TempDir;

// A folder whose log is well over the 8192 bytes of the file buffer, with a
// file name outside ASCII.
// The records of a run over one good file a.csv of client 4711/12, when
// log.txt is no regular file (and so no candidate).
std::vector<std::string> one_file_run() {
  return {
      e2e::kBanner,
      "#### Reading files:",
      "Reading file a.csv",
      "    Found 1 entries",
      "EXT: csv",
      "Reading files finished; read a total of 1 files",
      "#### Statistics:",
      "Found a total of 1 entries",
      "Found a total of 1 groups",
      "    Group Beraternummer: 4711; Mandantennummer: 12: found a total of 1 entries",
      "#### Writing files:",
      "Writing to file Zusammenfassung_4711_12.csv",
      "    Wrote 1 entries",
      e2e::finished(1),
  };
}

TEST(Logging, LongRunWritesTheSameBytesToConsoleAndLogFile) {
  TempDir dir;
  constexpr int kFiles = 200;
  std::vector<Block> expected_reads = {e2e::log_txt_block()};
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "folder" + std::to_string(i % 7) + "/file_" + std::to_string(i) + ".csv";
    // Each file's own movement data: equal data would be pointed out.
    dir.write(name, import_file("4711", std::to_string(i % 3), "1;x" + std::to_string(i) + "\r\n2;y\r\n").bytes());
    expected_reads.push_back(e2e::good_read("file_" + std::to_string(i) + ".csv", 2, "csv"));
  }
  const std::string umlaut_name = "Pr\xC3\xA4mien_\xC3\x84rger.csv";  // UTF-8
  test_support::write_file(dir.path() / fs::path(u8"Pr\u00e4mien_\u00c4rger.csv"),
                           import_file("4711", "9", "3;z\r\n").bytes());
  expected_reads.push_back(e2e::good_read(umlaut_name, 1, "csv"));

  const auto result = run_in(dir);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_GT(result.out.size(), 8192U * 2);
  EXPECT_EQ(dir.read("log.txt"), result.out);

  // Every line: "YYYY-MM-DD HH:MM:SS message\n" (checked by messages_of);
  // the timestamps never go back.
  const auto messages = messages_of(result.out);
  std::string_view previous;
  for (std::string_view rest = result.out; !rest.empty();) {
    const std::string_view stamp = rest.substr(0, 19);
    EXPECT_LE(previous, stamp);
    previous = stamp;
    const std::size_t end = rest.find('\n');
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }

  const auto run = split_run(messages);
  EXPECT_EQ(run.prologue, e2e::kPrologue);
  EXPECT_EQ(sorted(run.reads), sorted(expected_reads));
  EXPECT_EQ(run.statistics.front(), "Reading files finished; read a total of " + std::to_string(kFiles + 2) + " files");
  EXPECT_NE(result.out.find("Reading file " + umlaut_name + "\n"), std::string::npos);
  EXPECT_EQ(run.writes.size(), 4U);
}

// A second run replaces log.txt with its own lines only, also when they are
// fewer than those of the first run.
TEST(Logging, SecondRunReplacesTheLogOfTheFirst) {
  TempDir dir;
  for (int i = 0; i < 30; ++i) {
    dir.write("f" + std::to_string(i) + ".csv", import_file("1", "2", "1;a\r\n").bytes());
  }
  const auto first = run_in(dir);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  for (int i = 1; i < 30; ++i) fs::remove(dir / ("f" + std::to_string(i) + ".csv"));

  const auto second = run_in(dir);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_LT(second.out.size(), first.out.size());
  EXPECT_EQ(dir.read("log.txt"), second.out);
  const auto run = split_run(second.out);
  // The first run's log is read back as a candidate and rejected.
  EXPECT_EQ(sorted(run.reads), sorted(std::vector<Block>{e2e::log_txt_block(), e2e::good_read("f0.csv", 1, "csv")}));
  EXPECT_EQ(run.writes, (std::vector<Block>{{"Zusammenfassung_1_2.csv",
                                             {"    File already exists, overwriting it", "    Wrote 1 entries"}}}));
}

// A record is one line, also where a file name holds a line feed: the name
// shows it as U+FFFD, and the line begins with the time stamp.
TEST(Logging, LineFeedInANameDoesNotSplitItsRecord) {
  if (e2e::is_windows()) GTEST_SKIP() << "file names with a line feed are a POSIX feature";
  TempDir dir;
  dir.write("first\nsecond.csv", import_file("1", "2", "1;a\r\n").bytes());

  const auto result = run_in(dir);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(dir.read("log.txt"), result.out);
  const auto messages = e2e::messages_of(result.out);  // fails on a line without a time stamp
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Reading file first\xEF\xBF\xBDsecond.csv"), 1);
  EXPECT_EQ(result.out.find("\nsecond.csv"), std::string::npos);
}

const std::string kConsoleFailure = "datev_lodas: cannot write to standard output: ";
const std::string kLogFileFailure = "datev_lodas: cannot open log.txt: ";

// The lines of the facility's failure reports, each cut after its head
// (the system's error, which follows, differs between systems); a line that
// is no such report is kept whole.
std::vector<std::string> failure_reports(std::string_view err) {
  std::vector<std::string> heads;
  while (!err.empty()) {
    const std::string_view line = err.substr(0, err.find('\n'));
    err.remove_prefix(std::min(err.size(), line.size() + 1));
    std::string head(line);
    for (const auto& known : {kConsoleFailure, kLogFileFailure}) {
      if (line.starts_with(known) && line.find(" (os error ") != std::string_view::npos) head = known;
    }
    heads.push_back(std::move(head));
  }
  return heads;
}

struct ClosedOutputCase {
  const char* name;
  StdoutMode mode;
};

void PrintTo(const ClosedOutputCase& c, std::ostream* os) { *os << c.name; }

class ClosedStandardOutput : public testing::TestWithParam<ClosedOutputCase> {};

// Standard output closed, or a pipe whose reader is gone: the run still does
// its whole job, log.txt gets every record, and standard error gets nothing
// but the facility's report of each failed console line.
TEST_P(ClosedStandardOutput, RunCompletesWithFullLogFile) {
  TempDir dir;
  const auto a = import_file("12345", "00678", "10;a\r\n10;b\r\n");
  const auto b = import_file("12345", "00678", "11;c\r\n");
  dir.write("a.csv", a.bytes());
  dir.write("sub/b.csv", b.bytes());
  dir.write("notes.txt", "no numbers here\r\n");

  const auto result = run_in(dir, {.stdout_mode = GetParam().mode});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");

  ASSERT_TRUE(dir.exists("log.txt"));
  const std::string log = dir.read("log.txt");
  // A closed descriptor is replaced by the null device, which takes every
  // line; a broken pipe fails each one.
  const auto failed_lines = GetParam().mode == StdoutMode::ClosedPipe ? messages_of(log).size() : 0;
  EXPECT_EQ(failure_reports(result.err), std::vector<std::string>(failed_lines, kConsoleFailure)) << result.err;
  const auto run = split_run(log);
  EXPECT_EQ(run.prologue, e2e::kPrologue);
  EXPECT_EQ(sorted(run.reads), sorted(std::vector<Block>{e2e::log_txt_block(), e2e::good_read("a.csv", 2, "csv"),
                                                         e2e::good_read("b.csv", 1, "csv"),
                                                         e2e::rejected_read("notes.txt", "Beraternummer not found")}));
  EXPECT_EQ(run.statistics, (std::vector<std::string>{
                                "Reading files finished; read a total of 4 files",
                                "#### Statistics:",
                                "Found a total of 3 entries",
                                "Found a total of 1 groups",
                                "    Group Beraternummer: 12345; Mandantennummer: 00678: found a total of 3 entries",
                            }));
  EXPECT_EQ(run.writing, std::vector<std::string>{"#### Writing files:"});
  EXPECT_EQ(run.writes, (std::vector<Block>{{"Zusammenfassung_12345_00678.csv", {"    Wrote 3 entries"}}}));
  const std::string merged = dir.read("Zusammenfassung_12345_00678.csv");
  // The walk order decides which body comes first.
  const auto order = run.read_order();
  const bool a_first = std::find(order.begin(), order.end(), "a.csv") < std::find(order.begin(), order.end(), "b.csv");
  EXPECT_EQ(merged, a_first ? e2e::summary(a.header, {a.body, b.body}) : e2e::summary(a.header, {b.body, a.body}));
}

INSTANTIATE_TEST_SUITE_P(Modes, ClosedStandardOutput,
                         testing::Values(ClosedOutputCase{"Closed", StdoutMode::Closed},
                                         ClosedOutputCase{"ClosedPipe", StdoutMode::ClosedPipe}),
                         [](const testing::TestParamInfo<ClosedOutputCase>& param_info) {
                           return param_info.param.name;
                         });

// log.txt is a symbolic link to another file: the link is not followed, the
// target keeps its content, the failure shows on standard error, and the
// console still gets every record.
TEST(Logging, LogFileLinkIsNotFollowed) {
  if (e2e::is_windows()) GTEST_SKIP() << "symbolic links are a POSIX feature here";
  TempDir dir;
  dir.write("keep.dat", "precious content\n");
  fs::create_symlink("keep.dat", dir / "log.txt");
  const auto a = import_file("4711", "12", "1;x\r\n");
  dir.write("a.csv", a.bytes());

  const auto result = run_in(dir);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err, "");
  EXPECT_FALSE(result.err.starts_with("Error: ")) << result.err;
  EXPECT_EQ(dir.read("keep.dat"), "precious content\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "log.txt")));

  // The link itself is no regular file, so it is no candidate either.
  const auto messages = messages_of(result.out);
  EXPECT_EQ(messages, one_file_run());
  EXPECT_EQ(dir.read("Zusammenfassung_4711_12.csv"), a.bytes());
}

struct FailingOutputsCase {
  const char* name;
  StdoutMode mode;
  const char* wrapper;  // POSIX shell command that runs the program ("$0" "$@"), or nullptr
  bool console_fails;
};

void PrintTo(const FailingOutputsCase& c, std::ostream* os) { *os << c.name; }

class FailingOutputs : public testing::TestWithParam<FailingOutputsCase> {};

// log.txt is a folder, so every record fails to open it; standard output
// works, is the full device, or is a pipe whose reader is gone. Each failure
// of each record is reported on standard error, one line each, and the run
// does its whole job.
TEST_P(FailingOutputs, EveryFailureOfEveryRecordIsReported) {
  const auto& param = GetParam();
  RunOptions options{.stdout_mode = param.mode};
  if (param.wrapper != nullptr) {
    const fs::path sh = e2e::is_windows() ? fs::path() : e2e::find_on_path("sh");
    if (sh.empty() || !fs::exists("/dev/full")) GTEST_SKIP() << "needs a POSIX shell and /dev/full";
    options.wrapper = {sh.string(), "-c", param.wrapper};
  }
  TempDir dir;
  const auto a = import_file("4711", "12", "1;x\r\n");
  dir.write("a.csv", a.bytes());
  fs::create_directories(dir / "log.txt");

  const auto result = run_in(dir, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(dir.read("Zusammenfassung_4711_12.csv"), a.bytes());
  // The folder log.txt is walked (it is empty) and never read as a file.
  const std::vector<std::string> records = one_file_run();
  if (!param.console_fails) {
    EXPECT_EQ(messages_of(result.out), records);
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (param.console_fails) expected.push_back(kConsoleFailure);
    expected.push_back(kLogFileFailure);
  }
  EXPECT_EQ(failure_reports(result.err), expected) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Logging, FailingOutputs,
    testing::Values(FailingOutputsCase{"WorkingConsole", StdoutMode::Capture, nullptr, false},
                    FailingOutputsCase{"FullDevice", StdoutMode::Capture, "exec \"$0\" \"$@\" >/dev/full", true},
                    FailingOutputsCase{"ClosedPipe", StdoutMode::ClosedPipe, nullptr, true}),
    [](const testing::TestParamInfo<FailingOutputsCase>& test) { return std::string(test.param.name); });

}  // namespace
