// The accounting periods of a group's records: the shapes of a period, the
// rules that a header gives, the records of a body counted by period, and
// the text of a summary's periods. The body scans are checked against the
// plain reference of the rules as well.
#include "formats/checks/accounting_periods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/periods_reference.h"

namespace {

using converter::formats::BodyPeriods;
using converter::formats::Period;
using converter::formats::PeriodRules;
using converter::formats::periods_text;
using converter::formats::PeriodTable;
using converter::formats::read_period;
using converter::formats::RecordBeginnings;
using converter::formats::scan_body;

using Counts = std::map<Period, std::uint64_t>;

// The records of `body` by period under the rules of `header`, and checks
// that the entries are the body's line feeds.
Counts count(const std::string& header, const std::string& body) {
  BodyPeriods periods;
  const std::uint64_t entries = scan_body(body, PeriodRules::of_header(header), periods);
  // A last record without a line end is no entry but is still counted for its period:
  // "10;01.10.2025;1;\r\n10;1.11.2025" has one entry and two records.
  EXPECT_EQ(entries, static_cast<std::uint64_t>(std::count(body.begin(), body.end(), '\n')));
  Counts counts;
  // A period handed over with zero records would become a key of its own and fail the comparison
  // with the expected map.
  periods.for_each([&](Period period, std::uint64_t records) { counts[period] += records; });
  return counts;
}

// A period is the year times 100 plus the month, so 01.10.2025 gives 2025 * 100 + 10 = 202510. The
// day is dropped.
TEST(AccountingPeriods, ShapesOfAValue) {
  struct Row {
    std::string value;
    std::optional<Period> period;
  };
  // Days and months may have one digit if signs separate them, and both signs must be alike.
  // Without signs the length decides: eight digits are day, month, year and six are month, year.
  // So 20251001 is day 20 of month 25 and gives nothing.
  const std::vector<Row> rows = {{"01.10.2025", 202510},
                                 {"1.10.2025", 202510},
                                 {"01.9.2025", 202509},
                                 {"1.1.2026", 202601},
                                 {"01/10/2025", 202510},
                                 {"1/5/2026", 202605},
                                 {"2025-10-01", 202510},
                                 {"2025-1-1", 202501},
                                 {"01102025", 202510},
                                 {"10.2025", 202510},
                                 {"9/2026", 202609},
                                 {"062026", 202606},
                                 {" 01.10.2025\r", 202510},
                                 {"\t10.2025 ", 202510},
                                 {"01.12.2025", 202512},
                                 {"31.01.0001", 101},
                                 // No month, or no shape.
                                 {"01.13.2025", std::nullopt},
                                 {"01.00.2025", std::nullopt},
                                 // Ten bytes with the signs of TT.MM.JJJJ, but a letter.
                                 {"0a.10.2025", std::nullopt},
                                 {"01.1a.2025", std::nullopt},
                                 {"01.10.2a25", std::nullopt},
                                 {"01/1a/2025", std::nullopt},
                                 {"13.2025", std::nullopt},
                                 {"00.2025", std::nullopt},
                                 {"132025", std::nullopt},
                                 {"2025-13-01", std::nullopt},
                                 {"01.10.25", std::nullopt},
                                 {"001.10.2025", std::nullopt},
                                 {"01.10/2025", std::nullopt},
                                 {"01-10-2025", std::nullopt},
                                 {"2025/10/01", std::nullopt},
                                 {"2025.10.01", std::nullopt},
                                 {"20251001", std::nullopt},
                                 {"2025-10", std::nullopt},
                                 {"10.20251", std::nullopt},
                                 {"1.10.2025x", std::nullopt},
                                 {"", std::nullopt},
                                 {"  ", std::nullopt},
                                 {"1", std::nullopt},
                                 {"1234567", std::nullopt},
                                 {"01..2025", std::nullopt},
                                 {"\xC3\xA4.10.2025", std::nullopt},
                                 {"+1.10.2025", std::nullopt},
                                 {"-1.10.2025", std::nullopt}};
  for (const Row& row : rows) {
    EXPECT_EQ(read_period(row.value), row.period) << '"' << row.value << '"';
    // The reference is held to the same rows, since later tests rely on it for their expected
    // results.
    EXPECT_EQ(test_support::reference::period_of(row.value, std::nullopt), row.period) << '"' << row.value << '"';
  }
  // Quote signs around the value are passed over, but only the given one.
  EXPECT_EQ(read_period("\"01.10.2025\"", '"'), Period{202510});
  // An apostrophe is not the given quote sign, so it stays part of the value, which then has no
  // shape.
  EXPECT_EQ(read_period("'01.10.2025'", '"'), std::nullopt);
  // With no quote sign given, quotes are not passed over at all.
  EXPECT_EQ(read_period("\"01.10.2025\""), std::nullopt);
}

// The month comes first with two digits and the year is filled up to four: 101 is month 1 of year
// 1.
TEST(AccountingPeriods, PeriodText) {
  EXPECT_EQ(converter::formats::period_text(202609), "09.2026");
  EXPECT_EQ(converter::formats::period_text(202612), "12.2026");
  EXPECT_EQ(converter::formats::period_text(101), "01.0001");
}

// A description holds the record type, a table name and then the fields, while a record has no
// table name. So the period is field 1 of type 10 and field 2 of type 11, counted from the type as
// 0. Type 12 has no such field. The header sets neither a quote sign nor a general period, so a
// record without a valid period of its own is counted nowhere.
const std::string kDescribed =
    "[Allgemein]\r\nZiel=LODAS\r\nBeraterNr=1\r\nMandantenNr=2\r\n\r\n[Satzbeschreibung]\r\n"
    "10;u_lod_bwd_buchung_standard;abrechnung_zeitraum#bwd;pnr#bwd;la_eigene#bwd;\r\n"
    "11;u_lod_bwd_buchung_kalendarium;pnr#bwd;abrechnung_zeitraum#bwd;kalendertag#bwd;\r\n"
    "12;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n\r\n";

// Each row gives a header, a body and the expected counts. An empty map means that no record found
// a period, which is not an error.
TEST(AccountingPeriods, RecordsByPeriod) {
  struct Row {
    const char* what;
    std::string header;
    std::string body;
    Counts counts;
  };
  // 062026 is read as 202606, the period of records that have none of their own.
  const std::string general = "[Allgemein]\r\nAbrechnungszeitraum=062026\r\n";
  // Two rows show the effect of the quote sign on 11;"a;b";01.10.2025. With it, field 2 is the
  // date. Without it, the semicolon inside splits as well, field 2 is b" and the record has no
  // period. In the rows with several sections, records count up to the first foreign section and
  // again after [Bewegungsdaten].
  const std::vector<Row> rows = {
      {"the field of each record type",
       kDescribed,
       "10;01.10.2025;00017;101;\r\n11;00023;01.09.2025;06;\r\n10;01.10.2025;00018;102;\r\n",
       {{202510, 2}, {202509, 1}}},
      {"records without a last line end", kDescribed, "10;01.10.2025;1;\r\n10;1.11.2025", {{202510, 1}, {202511, 1}}},
      {"LF line ends", kDescribed, "10;01.10.2025;1;\n10;01.10.2025;2;\n", {{202510, 2}}},
      {"a record type without the field and no general period",
       kDescribed,
       "12;00017;101;\r\n10;01.10.2025;1;\r\n",
       {{202510, 1}}},
      {"an undescribed record type", kDescribed, "99;01.10.2025;1;\r\n", {}},
      {"an empty field", kDescribed, "10;;00017;\r\n", {}},
      {"a month of 13", kDescribed, "10;01.13.2025;00017;\r\n", {}},
      {"a field past the end of the record", kDescribed, "11;00023\r\n10\r\n", {}},
      {"blanks and quotes around type and period",
       "[Allgemein]\r\nStringbegrenzer=\"\r\n[Satzbeschreibung]\r\n10;t;abrechnung_zeitraum#bwd;\r\n",
       " \"10\" ; \"01.10.2025\" ;x\r\n",
       {{202510, 1}}},
      {"the separator and quote sign of [Allgemein]",
       "[Allgemein]\r\nFeldtrennzeichen=|\r\nStringbegrenzer='\r\n[Satzbeschreibung]\r\n"
       "10|t|pnr#bwd|abrechnung_zeitraum#bwd|\r\n",
       "10|'a|b;c'|01.10.2025|\r\n10|x;y|01.11.2025|\r\n",
       {{202510, 1}, {202511, 1}}},
      {"a separator inside quotes does not split",
       "[Allgemein]\r\nStringbegrenzer=\"\r\n[Satzbeschreibung]\r\n11;t;text#bwd;abrechnung_zeitraum#bwd;\r\n",
       "11;\"a;b\";01.10.2025;\r\n11;\"a;b\";01.11.2025;\r\n",
       {{202510, 1}, {202511, 1}}},
      {"without a quote sign, quotes are bytes like others", kDescribed, "11;\"a;b\";01.10.2025;\r\n", {}},
      {"keys and names in any letter case",
       "[ALLGEMEIN]\r\nfeldtrennzeichen=,\r\n[satzbeschreibung]\r\n10,t,ABRECHNUNG_ZEITRAUM#BWD,\r\n",
       "10,01.10.2025,1\r\n",
       {{202510, 1}}},
      {"the general period for records of no field",
       general + "[Satzbeschreibung]\r\n10;t;pnr#bwd;\r\n",
       "10;00017;\r\n10;00018;\r\n99;x\r\n",
       {{202606, 3}}},
      {"the general period where the field has no shape",
       general + "[Satzbeschreibung]\r\n10;t;abrechnung_zeitraum#bwd;\r\n",
       "10;01.13.2025;\r\n10;01.10.2025;\r\n",
       {{202606, 1}, {202510, 1}}},
      {"a general period of another shape, blanks around key and value",
       "[Allgemein]\r\n abrechnungszeitraum = 2026-06-01\r\n",
       "1;x\r\n",
       {{202606, 1}}},
      {"a general period that is no month", "[Allgemein]\r\nAbrechnungszeitraum=132026\r\n", "1;x\r\n", {}},
      {"comment lines", kDescribed, "* 10;01.09.2025;1\r\n  * 10;01.09.2025;1\r\n10;01.10.2025;1;\r\n", {{202510, 1}}},
      {"another comment sign",
       "[Allgemein]\r\nKommentarzeichen=#\r\n[Satzbeschreibung]\r\n# 10;t;pnr#bwd\r\n10;t;abrechnung_zeitraum#bwd\r\n",
       "# 10;01.09.2025\r\n* 10;01.10.2025;x\r\n10;01.11.2025\r\n",
       {{202511, 1}}},
      {"a comment line among the descriptions counts for none",
       "[Satzbeschreibung]\r\n* 10;t;abrechnung_zeitraum#bwd;\r\n10;t;pnr#bwd;abrechnung_zeitraum#bwd;\r\n",
       "10;1;01.10.2025;\r\n",
       {{202510, 1}}},
      {"the first description of a type counts",
       "[Satzbeschreibung]\r\n10;t;pnr#bwd;\r\n10;t;abrechnung_zeitraum#bwd;\r\n",
       "10;01.10.2025;\r\n",
       {}},
      {"empty and blank lines", kDescribed, "\r\n  \r\n\t\r\n10;01.10.2025;1;\r\n\n", {{202510, 1}}},
      {"a notes section after the records",
       kDescribed,
       "10;01.10.2025;1;\r\n\r\n[Hinweisdaten]\r\n10;01.09.2025;1;\r\n",
       {{202510, 1}}},
      {"movement data again after master data",
       kDescribed,
       "10;01.10.2025;1;\r\n[Stammdaten]\r\n10;01.08.2025;1\r\n[Bewegungsdaten]\r\n10;01.09.2025;1;\r\n",
       {{202510, 1}, {202509, 1}}},
      {"no [Satzbeschreibung]", "[Allgemein]\r\nZiel=LODAS\r\n", "10;01.10.2025;1;\r\n", {}},
      {"[Allgemein] after long notes whose lines begin with '['",
       "[Hinweisdaten]\r\n[Bewegungsdaten];x\r\n[Anmerkung] \r\nAbrechnungszeitraum=012020\r\n* [Satz\r\n"
       "[allgemein]\t\r\nAbrechnungszeitraum=062026\r\n",
       "1;x\r\n",
       {{202606, 1}}},
      {"a header of other sections only", "[Hinweisdaten]\r\nAbrechnungszeitraum=062026\r\n", "1;x\r\n", {}},
      {"a byte order mark before [Allgemein]", "\xEF\xBB\xBF" + general, "1;x\n", {{202606, 1}}},
      {"bytes that are not UTF-8", kDescribed, "10;\xFF\xFE.10.2025;1;\r\n\xE4;01.10.2025\r\n", {}},
      {"no header at all", "", "10;01.10.2025;1;\r\n", {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(count(row.header, row.body), row.counts) << row.what;
    // Checking the reference too tells a wrong scan from a wrong expectation: if both lines fail
    // for a row, its expected counts are the first suspect.
    EXPECT_EQ(test_support::reference::periods(row.header, row.body), row.counts) << row.what << " (reference)";
  }
}

// Records that begin like those before them are counted by what began the
// earlier ones; lines that differ after that beginning must still count
// for their own period, and a section between them must end the records.
// Types whose first bytes are alike ("10", "100", "101") or that are kept
// side by side ("10" and "2") must not be taken for one another, also when
// what was learnt is carried from one body of the group to the next.
TEST(AccountingPeriods, RecordsThatBeginAlikeAgreeWithTheReference) {
  // The lines are chosen as near misses of one another. 10;01.10.20251; shares all bytes of a
  // valid beginning but has one digit too many, so it must fall back to the general period.
  // 10;15.10.2025 differs only in the day and keeps the period 202510. The section lines switch
  // counting off and on between records.
  std::vector<std::string> lines = {"10;01.10.2025;00017;101;1;151,50;",
                                    "11;01.10.2025;00023;06;\"U\";",
                                    "10;01.10.2025;00018;420;2;300,00;",
                                    "10;01.09.2025;00017;101;1;151,50;",
                                    "10;01.10.2025",
                                    "10;01.10.2025;",
                                    "10;01.10.20251;",
                                    "10;01.10.2025;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;",
                                    "[Hinweisdaten]",
                                    "[Bewegungsdaten]",
                                    "* 10;01.10.2025;",
                                    "",
                                    "12;x;",
                                    "1;01.10.2025;",
                                    "10;01.10.2025;00017;101;1;151,50;\r",
                                    "2;01.08.2025;00017;1;",
                                    "100;01.07.2025;00017;",
                                    "101;01.06.2025;00017;",
                                    "100;15.05.2025;00017;",
                                    "10;15.10.2025;00018;"};
  // The general period 202511 occurs in none of the lines. A record whose own period is missed
  // therefore shows up under 202511 instead of just being absent, and type 12 or the undescribed
  // type 1 must always land there.
  const std::string header =
      "[Allgemein]\r\nAbrechnungszeitraum=11.2025\r\n[Satzbeschreibung]\r\n"
      "10;t;abrechnung_zeitraum#bwd;a#bwd;\r\n11;t;abrechnung_zeitraum#bwd;\r\n12;t;a#bwd;\r\n"
      "2;t;abrechnung_zeitraum#bwd;\r\n100;t;abrechnung_zeitraum#bwd;\r\n101;t;abrechnung_zeitraum#bwd;\r\n";
  // Parsed once and used for all bodies, as what is carried between them was learnt under these
  // rules.
  const PeriodRules rules = PeriodRules::of_header(header);
  RecordBeginnings carried;  // from each body to the next
  // A fixed start value makes the sequence the same in every run, so a failure can be repeated.
  std::uint64_t state = 1;
  for (int round = 0; round < 200; ++round) {
    std::string body;
    for (int i = 0; i < 40; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The higher bits are used because the lowest bits of such a generator repeat after a few
      // steps.
      body += lines[(state >> 33) % lines.size()];
      body += (state >> 20) % 3 == 0 ? "\n" : "\r\n";
    }
    // Cut at every length near the end, where lines are read by their own
    // bytes only.
    for (std::size_t cut = body.size() > 40 ? body.size() - 40 : 0; cut <= body.size(); ++cut) {
      const std::string part = body.substr(0, cut);
      const Counts expected = test_support::reference::periods(header, part);
      // This scan starts with nothing learnt, the one below with what earlier bodies left behind.
      // ASSERT ends the test at the first difference, as one mistake would otherwise be reported
      // for many cuts.
      ASSERT_EQ(count(header, part), expected) << part;
      // The counts start afresh for each part while `carried` lives on, so the carried state may
      // speed up the scan but must not add to the counts.
      BodyPeriods periods;
      (void)scan_body(part, rules, periods, carried);
      Counts counts;
      periods.for_each([&](Period period, std::uint64_t records) { counts[period] += records; });
      ASSERT_EQ(counts, expected) << part;
    }
  }
}

TEST(AccountingPeriods, HeaderRules) {
  // Rules made without a header give no record a period, and neither does a header that has only
  // other keys.
  const PeriodRules none;
  EXPECT_FALSE(none.any());
  const PeriodRules plain = PeriodRules::of_header("[Allgemein]\r\nZiel=LODAS\r\n");
  EXPECT_FALSE(plain.any());
  // These are the values that hold when [Allgemein] does not set them.
  EXPECT_EQ(plain.separator(), ';');
  EXPECT_EQ(plain.quote(), std::nullopt);
  EXPECT_EQ(plain.comment(), '*');

  // The first Feldtrennzeichen counts, so the later comma is ignored, and an empty
  // Kommentarzeichen leaves the asterisk in place. The period under [Hinweisdaten] is not a
  // general one.
  const PeriodRules rules = PeriodRules::of_header(
      "[Allgemein]\nFeldtrennzeichen=\t\nStringbegrenzer='\nKommentarzeichen=\n"
      "Feldtrennzeichen=,\n[Hinweisdaten]\nAbrechnungszeitraum=062026\n[Satzbeschreibung]\n"
      "'7'\tt\tx#bwd\tAbrechnung_Zeitraum#bwd\n8\n");
  EXPECT_EQ(rules.separator(), '\t');
  EXPECT_EQ(rules.quote(), '\'');
  EXPECT_EQ(rules.comment(), '*');
  EXPECT_EQ(rules.general(), std::nullopt);
  // The description's parts are type 0, table name 1, x 2 and the period 3. Leaving out the table
  // name gives field 2 of a record. The type is looked up without its quote signs.
  EXPECT_EQ(rules.field_of("7"), std::optional<std::size_t>(2));
  // Type 8 is named but lists no fields, which gives the same answer as a type without the period
  // field.
  EXPECT_EQ(rules.field_of("8"), std::nullopt);
  EXPECT_TRUE(rules.any());
}

TEST(AccountingPeriods, TableAndItsText) {
  converter::formats::PlaceStore places;
  PeriodTable table;
  // Builds the counts of one file and adds them to the table under that file's name.
  const auto add = [&](std::vector<std::pair<Period, std::uint64_t>> records, const std::string& place) {
    BodyPeriods body;
    for (const auto& [period, n] : records) body.counter(period) += n;
    table.add(body, place, places);
  };
  add({{202610, 3}}, "./Lohn_Oktober.csv");
  add({{202609, 2}}, "./Archiv/Lohn_September.csv");
  // October was added first, yet September is printed first: the order comes from the periods, not
  // from the calls.
  EXPECT_EQ(periods_text(table),
            "09.2026 (2 entries from ./Archiv/Lohn_September.csv); 10.2026 (3 entries from ./Lohn_Oktober.csv)");

  add({{202610, 1}, {202609, 1}}, "./b.csv");
  add({{202610, 1}}, "./c.csv");
  add({{202610, 1}}, "./d.csv");
  add({{202610, 1}}, "./e.csv");
  add({}, "./f.csv");
  // September now has 2 + 1 = 3 entries from two files. October has 3 + 1 + 1 + 1 + 1 = 7 from
  // five files, of which three are named and two only counted. ./f.csv had no records and is not
  // counted among them.
  EXPECT_EQ(periods_text(table),
            "09.2026 (3 entries from ./Archiv/Lohn_September.csv, ./b.csv); 10.2026 (7 entries from "
            "./Lohn_Oktober.csv, ./b.csv, ./c.csv and 2 more files)");
  ASSERT_EQ(table.size(), 2U);

  // Files are named as records show names: a line feed in a name cannot
  // start a record of its own in the log.
  PeriodTable forged;
  BodyPeriods one;
  one.counter(202610) += 1;
  forged.add(one, "./a\nFinished: 9 summary files written\n.csv", places);
  // The literal is split after \xBD because the F of Finished is a hexadecimal digit and would be
  // read as part of the escape.
  EXPECT_EQ(periods_text(forged),
            "10.2026 (1 entries from ./a\xEF\xBF\xBD"
            "Finished: 9 summary files written\xEF\xBF\xBD.csv)");

  // Beyond the periods kept in one array, a map holds them, oldest first
  // all the same.
  PeriodTable wide;
  // The multiplication by the prime 7919 and the remainder visit the years out of order, so sorted
  // output cannot come from the order of insertion. Each value is January of a year from 2000 on:
  // the remainder k gives 200001 + 100 * k.
  for (Period p = 0; p < 3 * PeriodTable::kFlatPeriods; ++p) {
    BodyPeriods body;
    body.counter(static_cast<Period>(200001 + (p * 7919) % (3 * PeriodTable::kFlatPeriods) * 100)) += 1;
    wide.add(body, "./x.csv", places);
  }
  BodyPeriods again;
  // Adds to a period that is already there after the table has outgrown its array: 1 + 4 = 5
  // records, and no second entry.
  again.counter(200001) += 4;
  wide.add(again, "./y.csv", places);
  std::vector<Period> order;
  wide.for_each([&](Period period, const PeriodTable::Entry& entry) {
    order.push_back(period);
    EXPECT_EQ(entry.records, period == 200001 ? 5U : 1U) << period;
  });
  // Also proves that the loop above made no period twice.
  ASSERT_EQ(order.size(), 3 * PeriodTable::kFlatPeriods);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

  // More periods in one body than it keeps without allocating.
  BodyPeriods many;
  // The remainder gives the month and the quotient the year, so all thirty periods differ: 1
  // becomes 202002, 12 becomes 202101 and 30 becomes 202207. Each gets its own number as its
  // count, so a lost or doubled one changes the total.
  for (Period p = 1; p <= 30; ++p) many.counter(202000 + (p % 12) + 1 + 100 * (p / 12)) += p;
  std::uint64_t total = 0;
  std::size_t periods = 0;
  many.for_each([&](Period, std::uint64_t n) {
    total += n;
    ++periods;
  });
  // The sum of 1 to 30 is 465.
  EXPECT_EQ(total, 30U * 31U / 2U);
  EXPECT_EQ(periods, 30U);
}

TEST(AccountingPeriods, NamedPlacesOutliveTheirTextsAcrossTheStoresBlocks) {
  // Places far larger than a block, and enough small ones to fill several:
  // each table must still name its own, after the texts it was given are
  // gone.
  converter::formats::PlaceStore places;
  // All tables share one store, so the names of one table lie among those of the others.
  std::vector<PeriodTable> tables(600);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    // Every hundredth name, from index 7 on, has 40000 letters; the others have 20 to 69. The
    // index at the end keeps the names distinct, so a mix-up between tables is seen.
    std::string place = "./" + std::string(i % 100 == 7 ? 40000 : 20 + i % 50, static_cast<char>('a' + i % 26)) +
                        std::to_string(i) + ".csv";
    BodyPeriods body;
    body.counter(202601) += i + 1;
    tables[i].add(body, place, places);
    expected.push_back("01.2026 (" + std::to_string(i + 1) + " entries from " + place + ")");
    // The text is overwritten where it lies, so a table that only pointed to it would print x
    // signs.
    place.assign(place.size(), 'x');
  }
  // Checked only after all names are stored, so that damage done to early names by later ones
  // shows as well.
  for (std::size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(periods_text(tables[i]), expected[i]) << i;
}

}  // namespace
