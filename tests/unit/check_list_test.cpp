// Which skipped files the list of what to check before importing names, and
// the list's lines beside their warnings (logged nowhere here: no logging
// facility is started).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "formats/checks/check_list.h"
#include "formats/read_error.h"
#include "platform/io_error.h"

namespace {

using converter::formats::BodyPeriods;
using converter::formats::CheckList;
using converter::formats::is_listed_skip;
using converter::formats::PeriodTable;
using converter::formats::ReadError;
using converter::platform::ErrorKind;
using converter::platform::IoError;

TEST(CheckList, WhichSkippedFilesAreListed) {
  struct Row {
    ReadError error;
    std::string_view content;
    bool listed;
  };
  const ReadError berater = ReadError::beraternummer_not_found();
  const std::vector<Row> rows = {
      // No import file at all: notes, logs, other tables.
      {berater, "", false},
      {berater, "Oktober: Praemien fehlen noch\r\n", false},
      {berater, "2026-10-01 08:00:00 Reading file Lohn.csv\n2026-10-01 08:00:00     Found 2 entries\n", false},
      {berater, "Name;Personalnummer\r\nMeier;00012\r\n", false},
      {berater, "[allgemein]\r\n[bewegungsdaten]\r\n", false},  // the sections' names are matched exactly
      // A broken export: the sections are there, the number is not.
      {berater, "[Allgemein]\r\nMandantenNr=2\r\n", true},
      {berater, "MandantenNr=2\r\n[Bewegungsdaten]\r\n1;1\r\n", true},
      {berater, "[Allgemein]\r\nBeraterNr=\r\nMandantenNr=2\r\n[Bewegungsdaten]\r\n", true},
      {berater, "x[Bewegungsdaten]", true},
      // Anything that names the consultant, and every error of the system.
      {ReadError::mandantennummer_not_found(), "BeraterNr=1\r\n", true},
      {ReadError::bewegungsdaten_not_found(), "BeraterNr=1\r\nMandantenNr=2\r\n[Mitarbeiter]\r\n", true},
      {ReadError(IoError::from_kind(ErrorKind::OutOfMemory)), "", true},
      {ReadError(IoError::from_kind(ErrorKind::PermissionDenied)), "", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_listed_skip(row.error, row.content), row.listed) << row.error.debug() << " for " << row.content;
  }
}

// Each kind of warning keeps its line, in the order of the warnings; names
// and paths as records show them; a skipped note and a summary of one
// period keep none.
TEST(CheckList, LinesInTheOrderOfTheWarnings) {
  CheckList checks;
  checks.folder_skipped("./Archiv\n2026", "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
  checks.file_skipped("./notizen.txt", ReadError::beraternummer_not_found(), "nichts");
  checks.file_skipped("./Pr\xE4mien.csv", ReadError::bewegungsdaten_not_found(), "BeraterNr=1");
  checks.same_movement_data("./Lohn.csv", "./Sicherung/Lohn.csv");
  checks.numbered_summary("Zusammenfassung_1_2_2.csv");
  converter::formats::PlaceStore places;
  PeriodTable table;
  const auto add = [&](converter::formats::Period period, const std::string& place) {
    BodyPeriods body;
    body.counter(period) += 1;
    table.add(body, place, places);
  };
  add(202610, "./Lohn_Oktober.csv");
  checks.mixed_periods("Zusammenfassung_1_3.csv", table);  // one period: nothing to check
  add(202609, "./Archiv/Lohn_September.csv");
  checks.mixed_periods("Zusammenfassung_1_2.csv", table);
  checks.earlier_summary("Zusammenfassung_7_8.csv");
  EXPECT_EQ(checks.lines(),
            (std::vector<std::string>{
                "    ./Archiv\xEF\xBF\xBD"
                "2026: folder skipped: Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }",
                "    ./Pr\xEF\xBF\xBDmien.csv: file skipped: Bewegungsdaten not found",
                "    ./Lohn.csv: same movement data as ./Sicherung/Lohn.csv",
                "    Zusammenfassung_1_2_2.csv: summary of its own for a different header: import it too",
                "    Zusammenfassung_1_2.csv: movement data of 2 accounting periods",
                "    Zusammenfassung_7_8.csv: not written by this run",
            }));
}

}  // namespace
