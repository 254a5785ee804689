// End-to-end: whole runs of the program in a temporary folder.
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

using e2e::messages_of;
using e2e::run_in;
using test_support::TempDir;

// Messages in the order a run with no input must give them. The folder starts empty, yet one file
// is read: the run's own log.txt, which is skipped because it has no Beraternummer.
const std::vector<std::string> kEmptyFolderRun = {
    e2e::kBanner,
    "#### Reading files:",
    "Reading file log.txt",
    "    Error while reading file, skipping it: Beraternummer not found",
    "Reading files finished; read a total of 1 files",
    "#### Statistics:",
    "Found a total of 0 entries",
    "Found a total of 0 groups",
    "#### Writing files:",
    "    No files written, no entries found",
    e2e::finished(0),
};

TEST(Run, EmptyFolderLogsTheSameLinesToConsoleAndLogFile) {
  TempDir dir;
  // The arguments must change nothing: even with --help the run does its full work and exits with
  // 0.
  const auto result = run_in(dir, {.args = {"--help", "-x", "extra"}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(messages_of(result.out), kEmptyFolderRun);
  EXPECT_EQ(dir.read("log.txt"), result.out);
}

TEST(Run, SecondRunReplacesLogFile) {
  TempDir dir;
  // 20000 bytes are far more than a run in an empty folder logs, so old text left behind the new
  // log would break the comparison below.
  dir.write("log.txt", std::string(20000, 'x'));
  const auto result = run_in(dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(dir.read("log.txt"), result.out);
}

TEST(Run, MergesTwoFilesOfOneClient) {
  TempDir dir;
  // Both files share this header, so they form one group; its two numbers name the summary,
  // leading zeros of 00012 included.
  const std::string header = "[Allgemein]\r\nBeraterNr=4711\r\nMandantenNr=00012\r\n\r\n";
  dir.write("a.csv", header + "[Bewegungsdaten]\r\n1;a\r\n2;b\r\n");
  dir.write("sub/b.csv", header + "[Bewegungsdaten]\r\n3;c\r\n");
  const auto result = run_in(dir);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The walk order decides which body comes first.
  const std::string merged = dir.read("Zusammenfassung_4711_00012.csv");
  // Either way the header appears once and the lines of a.csv stay together in their order.
  EXPECT_TRUE(merged == header + "[Bewegungsdaten]\r\n1;a\r\n2;b\r\n3;c\r\n" ||
              merged == header + "[Bewegungsdaten]\r\n3;c\r\n1;a\r\n2;b\r\n")
      << merged;
  EXPECT_EQ(dir.read("log.txt"), result.out);
}

}  // namespace
