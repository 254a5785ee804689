// End-to-end: the list of what to check before importing, logged just
// before the last record of a run that went well. Each warning that asks
// something of the clerk has a line in it, in the order of the warnings;
// files that are no import files at all (notes, logs) are warned about as
// always but not listed.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::described_header;
using e2e::import_file;
using e2e::records;
using e2e::split_run;
using e2e::walk_path;
using test_support::TempDir;

const std::string kHeading(e2e::kCheckHeading);

bool has_heading(const std::string& out) {
  const auto messages = e2e::messages_of(out);
  return std::find(messages.begin(), messages.end(), kHeading) != messages.end();
}

// An old log of a run in a folder below: skipped as no import file.
const std::string kOldLog =
    "2026-09-30 08:00:00 Starting nuvra DATEV Lodas converter (version 0.3.1)\n"
    "2026-09-30 08:00:00 #### Reading files:\n"
    "2026-09-30 08:00:00 Reading file Lohn_September.csv\n"
    "2026-09-30 08:00:00     Found 2 entries\n";

// A client's folder as a clerk finds it: a broken export without
// BeraterNr=, one without its movement data, a copy in Sicherung/, a second
// header of the same client, last month's record in this month's export, an
// old summary of another client, and notes and logs that are no import
// files. The list names each thing to check once, read-phase lines in walk
// order, then the write phase's.
TEST(CheckBeforeImporting, ClientFolderGivesOneLineForEachThingToCheck) {
  TempDir dir;
  const std::string header = described_header("1", "2");
  const std::string lohn = records(2, "01.10.2026") + records(1, "01.09.2026");
  dir.write("Praemien.csv", "[Allgemein]\r\nZiel=LODAS\r\nMandantenNr=2\r\n\r\n[Bewegungsdaten]\r\n1;1\r\n");
  dir.write("Sachbezug_fehlerhaft.csv", header + "10;01.10.2026;00011;101;1;40,00;\r\n");
  dir.write("Lohn_Oktober.csv", header + "[Bewegungsdaten]\r\n" + lohn);
  dir.write("Sicherung/Lohn_Oktober.csv", header + "[Bewegungsdaten]\r\n" + lohn);
  dir.write("Sicherung/log.txt", kOldLog);
  dir.write("Stunden.csv", described_header("1", "2", "102026") + "[Bewegungsdaten]\r\n" + records(1, "01.10.2026"));
  dir.write("notizen.txt", "Oktober: Praemien fehlen noch, Frau Meier fragen.\r\n");
  dir.write("Zusammenfassung_7_8.csv", "last month's summary\r\n");

  const auto result = e2e::run_plain(dir);
  e2e::expect_ok(dir, result);
  const auto run = split_run(result.out);

  // The read phase's lines, in walk order; the copy read second names the
  // one read first.
  std::vector<std::string> expected = {kHeading};
  const std::string root = walk_path("Lohn_Oktober.csv");
  const std::string copy = walk_path("Sicherung/Lohn_Oktober.csv");
  const auto same_as = [](const std::string& earlier) {
    return "    Same movement data as " + earlier + ", read before: both go into the summary";
  };
  int lohn_read = 0;
  bool stunden_first = false;
  for (const auto& [name, lines] : run.reads) {
    if (name == "Praemien.csv") {
      expected.push_back("    " + walk_path("Praemien.csv") + ": file skipped: Beraternummer not found");
    } else if (name == "Sachbezug_fehlerhaft.csv") {
      expected.push_back("    " + walk_path("Sachbezug_fehlerhaft.csv") + ": file skipped: Bewegungsdaten not found");
    } else if (name == "Stunden.csv") {
      stunden_first = lohn_read == 0;
    } else if (name == "Lohn_Oktober.csv" && ++lohn_read == 2) {
      const bool root_first = std::find(lines.begin(), lines.end(), same_as(root)) != lines.end();
      const bool copy_first = std::find(lines.begin(), lines.end(), same_as(copy)) != lines.end();
      ASSERT_NE(root_first, copy_first) << result.out;
      expected.push_back("    " + (root_first ? copy : root) + ": same movement data as " + (root_first ? root : copy));
    }
  }
  ASSERT_EQ(lohn_read, 2);
  // The group filed first keeps the plain name.
  const std::string lohn_summary = stunden_first ? "Zusammenfassung_1_2_2.csv" : "Zusammenfassung_1_2.csv";
  expected.insert(expected.end(),
                  {"    Zusammenfassung_1_2_2.csv: summary of its own for a different header: import it too",
                   "    " + lohn_summary + ": movement data of 2 accounting periods",
                   "    Zusammenfassung_7_8.csv: not written by this run"});
  EXPECT_EQ(run.checks, expected) << result.out;
  EXPECT_EQ(run.finished, e2e::finished(2));

  // Notes and logs are skipped with their warning, as before.
  for (const std::string skipped : {"notizen.txt", "log.txt"}) {
    const auto read = std::count_if(run.reads.begin(), run.reads.end(), [&skipped](const e2e::Block& block) {
      return block.first == skipped && block.second == std::vector<std::string>{e2e::kLogNotAnImport};
    });
    EXPECT_EQ(read, skipped == "log.txt" ? 2 : 1) << skipped;
  }
}

// A folder without anything to check, but with notes and last month's log:
// no list, not even its heading.
TEST(CheckBeforeImporting, CleanFolderWithNotesAndAnOldLogGivesNoList) {
  TempDir dir;
  dir.write("Lohn.csv", import_file("1", "2", "1;a\r\n").bytes());
  dir.write("Stunden.txt", import_file("1", "3", "1;b\r\n").bytes());
  dir.write("notizen.txt", "nichts Besonderes\r\n");
  dir.write("Archiv/log.txt", kOldLog);
  dir.write("Archiv/Liste.csv", "Name;Personalnummer\r\nMeier;00012\r\n");

  const auto result = e2e::run_plain(dir);
  e2e::expect_ok(dir, result);
  EXPECT_FALSE(has_heading(result.out)) << result.out;
  EXPECT_EQ(split_run(result.out).finished, e2e::finished(2));
}

// A run that writes nothing still lists what it skipped, before its last
// record.
TEST(CheckBeforeImporting, RunWithoutSummariesListsWhatItSkipped) {
  TempDir dir;
  dir.write("Stammdaten.csv", "[Allgemein]\r\nBeraterNr=1\r\nMandantenNr=2\r\n\r\n[Mitarbeiter]\r\n1;Meier\r\n");
  dir.write("notizen.txt", "nichts\r\n");

  const auto result = e2e::run_plain(dir);
  e2e::expect_ok(dir, result);
  const auto messages = e2e::messages_of(result.out);
  ASSERT_GE(messages.size(), 4U);
  EXPECT_EQ(std::vector<std::string>(messages.end() - 4, messages.end()),
            (std::vector<std::string>{"    No files written, no entries found", kHeading,
                                      "    " + walk_path("Stammdaten.csv") + ": file skipped: Bewegungsdaten not found",
                                      e2e::finished(0)}));
}

// After a failure the failure record stays last: no list, though there is
// something to check.
TEST(CheckBeforeImporting, NoListAfterAFailedFirstStep) {
  TempDir dir;
  dir.write("Lohn.csv", import_file("1", "2", "1;a\r\n").bytes());
  dir.write("Praemien.csv", "[Allgemein]\r\nMandantenNr=2\r\n[Bewegungsdaten]\r\n1;1\r\n");
  fs::create_directories(dir / "Zusammenfassung_1_2.csv/inside");

  const auto result = e2e::run_plain(dir);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(has_heading(result.out)) << result.out;
  const auto messages = e2e::messages_of(result.out);
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(
      messages.back().starts_with("Error while writing file Zusammenfassung_1_2.csv, no summary file was "
                                  "changed: "))
      << messages.back();
}

}  // namespace
