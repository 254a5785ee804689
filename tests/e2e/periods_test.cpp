// End-to-end: a summary whose records belong to two or more accounting
// periods (last month's exports left in a folder below) is pointed out once
// the summaries are in place; its content is what it always was.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::described_header;
using e2e::records;
using e2e::run_ok;
using e2e::split_run;
using e2e::summary;
using test_support::TempDir;

// The walk paths of the first `most` of the `relative` paths in the order
// in which the run read them (by file name), joined by ", ".
std::string in_read_order(const e2e::RunRecords& run, const std::vector<std::string>& relative,
                          std::size_t most = SIZE_MAX) {
  std::string joined;
  std::size_t listed = 0;
  for (const auto& name : run.read_order()) {
    for (const auto& path : relative) {
      if (fs::path(path).filename().string() != name || listed == most) continue;
      if (listed++ > 0) joined += ", ";
      joined += e2e::walk_path(path);
    }
  }
  return joined;
}

std::vector<std::string> period_warnings(const std::vector<std::string>& messages) {
  std::vector<std::string> found;
  std::copy_if(messages.begin(), messages.end(), std::back_inserter(found),
               [](const std::string& m) { return m.find(" accounting periods: ") != std::string::npos; });
  return found;
}

// Last month's export in a folder below: one warning, after the summaries
// are written and before the summaries of earlier runs are pointed out; the
// summary holds every record as before, and a group of one period gets none.
TEST(PeriodWarning, LastMonthsExportInAFolderBelowIsPointedOut) {
  TempDir dir;
  const std::string header = described_header("1", "2");
  const std::string september = records(2, "01.09.2026");
  const std::string october = records(2, "01.10.2026");
  const std::string hours = "11;01.10.2026;00023;06;\"U\";\r\n";
  dir.write("Archiv/Lohn_September.csv", header + "[Bewegungsdaten]\r\n" + september);
  dir.write("Lohn_Oktober.csv", header + "[Bewegungsdaten]\r\n" + october);
  dir.write("Stunden_Oktober.csv", header + "[Bewegungsdaten]\r\n" + hours);
  dir.write("Praemien.csv", described_header("3", "4") + "[Bewegungsdaten]\r\n" + records(3, "01.10.2026"));
  dir.write("Zusammenfassung_9_9.csv", "earlier");

  const auto result = e2e::run_plain(dir);
  e2e::expect_ok(dir, result);
  const auto messages = e2e::messages_of(result.out);
  const auto run = split_run(messages);
  const std::string warning =
      "Zusammenfassung_1_2.csv holds movement data of 2 accounting periods: 09.2026 (2 entries from " +
      e2e::walk_path("Archiv/Lohn_September.csv") + "); 10.2026 (3 entries from " +
      in_read_order(run, {"Lohn_Oktober.csv", "Stunden_Oktober.csv"}) + ")";
  EXPECT_EQ(period_warnings(messages), std::vector<std::string>{warning});
  // In its place: after the last "Wrote", before the earlier summary; both
  // in the list before the last record.
  const std::vector<std::string>& last = run.writes.back().second;
  ASSERT_GE(last.size(), 3U);
  EXPECT_TRUE(last[last.size() - 3].starts_with("    Wrote ")) << last[last.size() - 3];
  EXPECT_EQ(last[last.size() - 2], warning);
  EXPECT_EQ(last.back(), e2e::earlier_summary("Zusammenfassung_9_9.csv"));
  EXPECT_EQ(run.checks, (std::vector<std::string>{std::string(e2e::kCheckHeading),
                                                  "    Zusammenfassung_1_2.csv: movement data of 2 accounting periods",
                                                  "    Zusammenfassung_9_9.csv: not written by this run"}));

  std::vector<std::string> bodies;
  for (const auto& name : run.read_order()) {
    if (name == "Lohn_September.csv") bodies.push_back(september);
    if (name == "Lohn_Oktober.csv") bodies.push_back(october);
    if (name == "Stunden_Oktober.csv") bodies.push_back(hours);
  }
  EXPECT_EQ(dir.read("Zusammenfassung_1_2.csv"), summary(header, bodies));
}

// Beyond three files a period's list names how many more there are.
TEST(PeriodWarning, FilesBeyondThreeAreCounted) {
  TempDir dir;
  const std::string header = described_header("4711", "00012");
  std::vector<std::string> october;
  for (const char* name : {"a.csv", "b.csv", "sub/c.csv", "sub/d.csv"}) {
    dir.write(name, header + "[Bewegungsdaten]\r\n" + records(2, "1.10.2026"));
    october.push_back(name);
  }
  dir.write("alt/Lohn.csv", header + "[Bewegungsdaten]\r\n" + records(1, "01/09/2026"));

  const auto result = e2e::run_plain(dir);
  e2e::expect_ok(dir, result);
  const auto messages = e2e::messages_of(result.out);
  const auto run = split_run(messages);
  EXPECT_EQ(period_warnings(messages),
            std::vector<std::string>{"Zusammenfassung_4711_00012.csv holds movement data of 2 accounting periods: "
                                     "09.2026 (1 entries from " +
                                     e2e::walk_path("alt/Lohn.csv") + "); 10.2026 (8 entries from " +
                                     in_read_order(run, october, 3) + " and 1 more files)"});
}

// One period, written in every shape, in the records' own field and in the
// general period of [Allgemein], gives no warning; nor do groups of one
// period each, nor records whose period cannot be told.
TEST(PeriodWarning, OnePeriodInSeveralShapesGivesNoWarning) {
  TempDir dir;
  const std::string header = described_header("1", "2", "102026");
  std::string body;
  for (const char* date : {"01.10.2026", "1.10.2026", "01/10/2026", "2026-10-01", "01102026", "10.2026", "10/2026",
                           "102026", "\"01.10.2026\"", " 01.10.2026 ", "kein Datum", ""}) {
    body += "10;" + std::string(date) + ";00017;101;1;151,50;\r\n";
  }
  body += "12;00017;101;\r\n* 10;01.09.2026;Kommentar\r\n\r\n[Hinweisdaten]\r\n10;01.09.2026;00017;\r\n";
  dir.write("Oktober/a.csv", header + "[Bewegungsdaten]\r\n" + body);
  dir.write("Oktober/b.csv", header + "[Bewegungsdaten]\r\n" + records(2, "2026-10-01"));
  dir.write("September.csv", described_header("1", "3") + "[Bewegungsdaten]\r\n" + records(2, "01.09.2026"));
  dir.write("ohne.csv", e2e::import_file("1", "4", "10;01.09.2026;x\r\n10;01.10.2026;x\r\n").bytes());

  const auto result = e2e::run_plain(dir);
  e2e::expect_ok(dir, result);
  EXPECT_EQ(period_warnings(e2e::messages_of(result.out)), std::vector<std::string>{});
  EXPECT_EQ(e2e::summary_files(dir).size(), 3U);
}

// A run whose first step fails says nothing of periods: its last record is
// the failure, and no summary changed.
TEST(PeriodWarning, NoWarningAfterAFailedFirstStep) {
  TempDir dir;
  const std::string header = described_header("1", "2");
  dir.write("Archiv/Lohn_September.csv", header + "[Bewegungsdaten]\r\n" + records(2, "01.09.2026"));
  dir.write("Lohn_Oktober.csv", header + "[Bewegungsdaten]\r\n" + records(2, "01.10.2026"));
  fs::create_directories(dir / "Zusammenfassung_1_2.csv/inside");

  const auto result = e2e::run_plain(dir);
  EXPECT_EQ(result.exit_code, 1);
  const auto messages = e2e::messages_of(result.out);
  EXPECT_EQ(period_warnings(messages), std::vector<std::string>{});
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(
      messages.back().starts_with("Error while writing file Zusammenfassung_1_2.csv, no summary file was "
                                  "changed: "))
      << messages.back();
  EXPECT_TRUE(fs::is_directory(dir / "Zusammenfassung_1_2.csv/inside"));
}

}  // namespace
