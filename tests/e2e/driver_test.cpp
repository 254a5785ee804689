// End-to-end: the run as a whole: arguments, start failures of the log,
// the error report and its call-stack trace.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::import_file;
using e2e::run_in;
using e2e::sorted;
using e2e::split_run;
using test_support::TempDir;

void fill_two_clients(const TempDir& dir) {
  dir.write("a.csv", import_file("4711", "12", "1;a\r\n2;b\r\n").bytes());
  dir.write("sub/b.csv", import_file("4711", "12", "3;c\r\n").bytes());
  dir.write("sub/deeper/c.csv", import_file("815", "007", "4;d\r\n").bytes());
  dir.write("sub/bad.csv", "BeraterNr=1\r\n");
}

// Arguments of any number and form change nothing: the same folder gives the
// same records (up to the walk and group order) and the same summary files.
TEST(Driver, ArgumentsAreIgnored) {
  TempDir plain;
  TempDir with_args;
  fill_two_clients(plain);
  fill_two_clients(with_args);

  const auto expected = run_in(plain);
  ASSERT_EQ(expected.exit_code, 0) << expected.err;
  const auto actual =
      run_in(with_args, {.args = {"--help", "-v", "/", "sub", "Zusammenfassung_4711_12.csv", "", "--output=x"}});
  ASSERT_EQ(actual.exit_code, 0) << actual.err;
  EXPECT_EQ(actual.err, "");
  EXPECT_EQ(with_args.read("log.txt"), actual.out);

  const auto want = split_run(expected.out);
  const auto got = split_run(actual.out);
  EXPECT_EQ(got.prologue, want.prologue);
  EXPECT_EQ(sorted(got.reads), sorted(want.reads));
  EXPECT_EQ(sorted(got.statistics), sorted(want.statistics));
  EXPECT_EQ(sorted(got.writes), sorted(want.writes));
  EXPECT_EQ(e2e::summary_files(with_args), e2e::summary_files(plain));
  for (const auto& name : e2e::summary_files(plain)) EXPECT_EQ(with_args.read(name), plain.read(name)) << name;
  EXPECT_FALSE(with_args.exists("x"));
}

struct PaletteCase {
  const char* value;
  const char* cause;  // nullptr: the palette is valid
};

void PrintTo(const PaletteCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class Palette : public testing::TestWithParam<PaletteCase> {};

// A malformed palette stops the start: exactly the error report on standard
// error, status 1, nothing on standard output, log.txt neither created nor
// touched, no summary file. A valid palette changes nothing.
TEST_P(Palette, MalformedValueStopsTheStart) {
  const PaletteCase& param = GetParam();
  for (const bool old_log : {false, true}) {
    SCOPED_TRACE(old_log ? "with a log.txt of an earlier run" : "without log.txt");
    TempDir dir;
    dir.write("a.csv", import_file("4711", "12", "1;a\r\n").bytes());
    if (old_log) dir.write("log.txt", "old log\n");

    const auto result =
        run_in(dir, {.env = {{"DATEV_LODAS_LOG_PALETTE", param.value}, {"DATEV_LODAS_BACKTRACE", std::nullopt}}});
    if (param.cause == nullptr) {
      e2e::expect_ok(dir, result);
      EXPECT_EQ(dir.read("Zusammenfassung_4711_12.csv"), dir.read("a.csv"));
      continue;
    }
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, std::string("Error: Palette parsing failed\n\nCaused by:\n    ") + param.cause + "\n");
    EXPECT_EQ(result.out, "");
    if (old_log) {
      EXPECT_EQ(dir.read("log.txt"), "old log\n");
    } else {
      EXPECT_FALSE(dir.exists("log.txt"));
    }
    EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Values, Palette,
                         testing::Values(PaletteCase{"9;x", "invalid digit found in string"},
                                         PaletteCase{"300", "number too large to fit in target type"},
                                         PaletteCase{"", "cannot parse integer from empty string"},
                                         PaletteCase{"9;;11", "cannot parse integer from empty string"},
                                         PaletteCase{"9;11;", "cannot parse integer from empty string"},
                                         PaletteCase{"256;1", "number too large to fit in target type"},
                                         PaletteCase{"-1", "invalid digit found in string"},
                                         PaletteCase{"1 ", "invalid digit found in string"},
                                         PaletteCase{"9,11", "invalid digit found in string"},
                                         PaletteCase{"9;11;15", nullptr}, PaletteCase{"0", nullptr},
                                         PaletteCase{"255", nullptr}),
                         [](const testing::TestParamInfo<PaletteCase>& param_info) {
                           return "Case" + std::to_string(param_info.index);
                         });

// A working folder that the (unprivileged) user may not search: the log
// cannot start, and the system's error is the cause.
TEST(Driver, WorkingFolderWithoutSearchPermission) {
  TempDir dir;
  const auto user = e2e::unprivileged(dir);
  if (!user.skip_reason.empty()) GTEST_SKIP() << user.skip_reason;
  dir.write("a.csv", import_file("4711", "12", "1;a\r\n").bytes());
  // Read and write, but no search permission.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);

  const auto result = run_in(dir, {.wrapper = user.wrapper});
  fs::permissions(dir.path(), fs::perms::all);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Error: Log cannot be written, e.g. because the configured output directory is not accessible\n\n"
            "Caused by:\n    Permission denied (os error 13)\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(dir.exists("log.txt"));
  EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{});
}

// Checks "<head>\n\nStack backtrace:\n<trace>\n": a trace of at least one
// line with no blank or line end at its end.
void expect_backtrace_after(std::string_view err, std::string_view head) {
  const std::string prefix = std::string(head) + "\n\nStack backtrace:\n";
  ASSERT_TRUE(err.starts_with(prefix)) << err;
  std::string_view trace = err.substr(prefix.size());
  ASSERT_TRUE(trace.ends_with("\n")) << err;
  trace.remove_suffix(1);
  ASSERT_FALSE(trace.empty()) << err;
  EXPECT_NE(trace.back(), ' ');
  EXPECT_NE(trace.back(), '\n');
  EXPECT_NE(trace.back(), '\r');
  EXPECT_NE(trace.back(), '\t');
}

// The switch for call-stack capture adds the trace after the cause; without
// it the report ends after the cause.
TEST(Driver, BacktraceSwitchAddsTraceToStartFailure) {
  const std::string head = "Error: Palette parsing failed\n\nCaused by:\n    invalid digit found in string";
  struct Case {
    std::optional<std::string> value;
    bool traced;
  };
  for (const Case& c :
       {Case{"1", true}, Case{"full", true}, Case{"0", false}, Case{"", false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.value ? "DATEV_LODAS_BACKTRACE=" + *c.value : "DATEV_LODAS_BACKTRACE unset");
    TempDir dir;
    const auto result = run_in(dir, {.env = {{"DATEV_LODAS_LOG_PALETTE", "9;x"}, {"DATEV_LODAS_BACKTRACE", c.value}}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    if (c.traced) {
      expect_backtrace_after(result.err, head);
    } else {
      EXPECT_EQ(result.err, head + "\n");
    }
  }
}

TEST(Driver, BacktraceSwitchAddsTraceToWriteFailure) {
  TempDir dir;
  dir.write("a.csv", import_file("4711", "12", "1;a\r\n").bytes());
  fs::create_directory(dir / "Zusammenfassung_4711_12.csv");

  const auto result = run_in(dir, {.env = {{"DATEV_LODAS_BACKTRACE", "1"}}});
  EXPECT_EQ(result.exit_code, 1);
  const std::size_t trace = result.err.find("\n\nStack backtrace:\n");
  ASSERT_NE(trace, std::string::npos) << result.err;
  e2e::expect_os_error_report(result.err.substr(0, trace) + "\n", "Error: IoError occurred");
  expect_backtrace_after(result.err, result.err.substr(0, trace));
  EXPECT_EQ(dir.read("log.txt"), result.out);
}

}  // namespace
