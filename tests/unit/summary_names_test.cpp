// Which names are summaries and which are read as import files, under both
// rules: where names are compared byte for byte (POSIX) and where they are
// compared without regard to letter case (Windows). Both run on every
// platform.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "formats/summary_names.h"

namespace {

using converter::formats::has_summary_form;
using converter::formats::has_summary_prefix;
using converter::formats::is_import_candidate;
using converter::formats::summary_name;

struct NameRow {
  std::string name;
  bool form_keep_case;    // has_summary_form where names keep case
  bool form_ignore_case;  // ... where they ignore it
  bool read_keep_case;    // is_import_candidate where names keep case
  bool read_ignore_case;  // ... where they ignore it
};

TEST(SummaryNames, FormAndCandidatesUnderBothRules) {
  const std::vector<NameRow> rows = {
      // The names that the write phase writes.
      {"Zusammenfassung_1_2.csv", true, true, false, false},
      {"Zusammenfassung_12345_00678.txt", true, true, false, false},
      {"Zusammenfassung_1_2_2.csv", true, true, false, false},
      {"Zusammenfassung_007_8_15.Csv", true, true, false, false},
      {"Zusammenfassung_7_8.TXT", true, true, false, false},
      // The same names in another letter case: on Windows the very files
      // that those summaries replace.
      {"zusammenfassung_1_2.csv", false, true, true, false},
      {"ZUSAMMENFASSUNG_7_7.CSV", false, true, true, false},
      {"zUSAMMENfassung_1_2_3.tXt", false, true, true, false},
      {"ZusammenfassunG_1_2.csv", false, true, true, false},
      // Look-alikes in another letter case keep today's rules.
      {"zusammenfassung.csv", false, false, true, true},
      {"zusammenfassung_1_2.csv.bak", false, false, false, false},
      {"zusammenfassung_1_2.csv.partial", false, false, false, false},
      {"zusammenfassungen.csv", false, false, true, true},
      {"zusammenfassung_1.csv", false, false, true, true},
      {"zusammenfassung_1_2_3_4.csv", false, false, true, true},
      {"zusammenfassung_a_2.csv", false, false, true, true},
      {"zusammenfassung__2.csv", false, false, true, true},
      {"zusammenfassung_1_2_.csv", false, false, true, true},
      {"zusammenfassung_1_2 .csv", false, false, true, true},
      {"zusammenfassung_1_2.cs", false, false, false, false},
      {"zusammenfassung_1_2csv", false, false, false, false},
      {"zusammenfassung_.csv", false, false, true, true},
      {"xzusammenfassung_1_2.csv", false, false, true, true},
      // Names that begin with "Zusammenfassung" in this letter case are
      // never read, summaries or not.
      {"Zusammenfassungen.csv", false, false, false, false},
      {"Zusammenfassung.txt", false, false, false, false},
      {"Zusammenfassung_a_2.csv", false, false, false, false},
      {"Zusammenfassung_1_2_3_4.csv", false, false, false, false},
      {"Zusammenfassung_1_2.csv.bak", false, false, false, false},
      // Other names.
      {"Lohn.CSV", false, false, true, true},
      {"Stunden.tXT", false, false, true, true},
      {"Zusammenfassun.csv", false, false, true, true},
      {"Zusammenfassung", false, false, false, false},
      {".csv", false, false, true, true},
      {"", false, false, false, false},
  };
  for (const NameRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(has_summary_form(row.name, false), row.form_keep_case);
    EXPECT_EQ(has_summary_form(row.name, true), row.form_ignore_case);
    EXPECT_EQ(is_import_candidate(row.name, false), row.read_keep_case);
    EXPECT_EQ(is_import_candidate(row.name, true), row.read_ignore_case);
  }
}

// The names the write phase gives, with and without a rank, each of the
// form that the read phase passes over and the write phase points out.
TEST(SummaryNames, NamesWrittenHaveTheSummaryForm) {
  struct Row {
    const char* beraternummer;
    const char* mandantennummer;
    std::size_t rank;
    const char* extension;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"1", "2", 0, "csv", "Zusammenfassung_1_2.csv"},
      {"0012345", "00678", 0, "txt", "Zusammenfassung_0012345_00678.txt"},
      {"1", "2", 2, "csv", "Zusammenfassung_1_2_2.csv"},
      {"40", "7", 13, "TXT", "Zusammenfassung_40_7_13.TXT"},
  };
  for (const Row& row : rows) {
    const std::string name = summary_name(row.beraternummer, row.mandantennummer, row.rank, row.extension);
    EXPECT_EQ(name, row.expected);
    for (const bool ignore_case : {false, true}) {
      SCOPED_TRACE(name + (ignore_case ? " ignoring case" : " keeping case"));
      EXPECT_TRUE(has_summary_form(name, ignore_case));
      EXPECT_FALSE(is_import_candidate(name, ignore_case));
    }
  }
}

// Each letter of a summary name turned to the other case: where names
// ignore case it still names the summary, so it is never read; where they
// keep case it is another file, read unless it still begins with
// "Zusammenfassung" (a letter of the suffix changed).
TEST(SummaryNames, EveryLetterCaseOfASummaryNameUnderBothRules) {
  const std::string summary = "Zusammenfassung_12_345_6.csv";
  const std::size_t suffix = summary.size() - 3;
  for (std::size_t i = 0; i <= summary.size(); ++i) {
    std::string name = summary;
    if (i < name.size()) {
      const char c = name[i];
      if (c >= 'a' && c <= 'z') {
        name[i] = static_cast<char>(c - 'a' + 'A');
      } else if (c >= 'A' && c <= 'Z') {
        name[i] = static_cast<char>(c - 'A' + 'a');
      } else {
        continue;
      }
    }
    SCOPED_TRACE(name);
    EXPECT_TRUE(has_summary_form(name, true));
    EXPECT_FALSE(is_import_candidate(name, true));
    EXPECT_TRUE(has_summary_prefix(name, true));
    const bool prefix_kept = i >= suffix;
    EXPECT_EQ(has_summary_form(name, false), prefix_kept);
    EXPECT_EQ(has_summary_prefix(name, false), prefix_kept);
    EXPECT_EQ(is_import_candidate(name, false), !prefix_kept);
  }
}

// The write phase lists every name with the summary prefix (summaries of
// earlier runs, temporary files, whatever else is in the way), compared as
// the file system compares names.
TEST(SummaryNames, PrefixAsTheFileSystemComparesNames) {
  struct Row {
    const char* name;
    bool keep_case;
    bool ignore_case;
  };
  const std::vector<Row> rows = {
      {"Zusammenfassung_", true, true},
      {"Zusammenfassung_1_2.csv.partial", true, true},
      {"zusammenfassung_1_2.csv.partial", false, true},
      {"ZUSAMMENFASSUNG_x", false, true},
      {"Zusammenfassung", false, false},
      {"Zusammenfassung.csv", false, false},
      {"zusammenfassung-1_2.csv", false, false},
      {"Zusammenfassun_", false, false},
      {"", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(has_summary_prefix(row.name, false), row.keep_case);
    EXPECT_EQ(has_summary_prefix(row.name, true), row.ignore_case);
  }
}

}  // namespace
