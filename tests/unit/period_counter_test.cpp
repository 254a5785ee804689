// The period counter: bodies counted on its own thread, or some on the
// caller's thread as they come and the rest on its own, give the tables
// that counting them one after the other on the caller's thread gives, with each
// period's files in the order they were handed in, and it keeps the bodies
// it has not counted yet alive.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/checks/period_counter.h"

namespace {

using converter::formats::PeriodCounter;
using converter::formats::periods_text;

constexpr std::string_view kHeader =
    "[Allgemein]\nBeraterNr=1\nMandantenNr=2\n[Satzbeschreibung]\n1;u_lod_bwd_buchung_standard;"
    "abrechnung_zeitraum#bwd;pnr#bwd;\n";
constexpr std::string_view kNoPeriodHeader = "[Allgemein]\nBeraterNr=1\nMandantenNr=2\n";

// A body of `records` records of the month `month` of 2026.
std::shared_ptr<std::string> body_of(int month, int records) {
  auto body = std::make_shared<std::string>();
  for (int i = 0; i < records; ++i) {
    *body +=
        "1;01." + std::string(month < 10 ? "0" : "") + std::to_string(month) + ".2026;" + std::to_string(i) + ";\r\n";
  }
  return body;
}

// Hands 60 bodies of two groups (months cycling through 1 to 5 and 11 to
// 12) to a counter made with `settings`, each body owned by the counter
// alone once handed in, and returns both groups' texts after finish().
std::vector<std::string> count_all(PeriodCounter::Settings settings) {
  PeriodCounter counter(settings);
  PeriodCounter::Group* first = counter.add_group(nullptr, kHeader);
  PeriodCounter::Group* second = counter.add_group(nullptr, kHeader);
  PeriodCounter::Group* none = counter.add_group(nullptr, kNoPeriodHeader);
  for (int file = 0; file < 60; ++file) {
    const bool to_first = file % 3 != 0;
    auto body = body_of(to_first ? 1 + file % 5 : 11 + file % 2, 1 + file % 7);
    const std::string_view view = *body;
    // Wherever the body is counted, its line feeds are told at once.
    EXPECT_EQ(counter.count(to_first ? first : second, std::move(body), view, "./f" + std::to_string(file) + ".csv"),
              static_cast<std::uint64_t>(1 + file % 7));
    EXPECT_EQ(counter.count(none, nullptr, "1;01.01.2026;1;\n1;01.01.2026;2;", "./none.csv"), 1U);
  }
  EXPECT_TRUE(counter.finish());
  EXPECT_EQ(none->table().size(), 0U);
  return {periods_text(first->table()), periods_text(second->table())};
}

TEST(PeriodCounter, OwnThreadCountsAsTheCallersThreadDoesInTheOrderHandedIn) {
  const auto expected = count_all({.here_bytes = 0, .batch_bytes = 0, .thread = false});
  EXPECT_EQ(expected[1],
            "11.2026 (42 entries from ./f0.csv, ./f6.csv, ./f12.csv and 7 more files); "
            "12.2026 (37 entries from ./f3.csv, ./f9.csv, ./f15.csv and 7 more files)");
  EXPECT_EQ(expected[0].substr(0, expected[0].find(';')),
            "01.2026 (38 entries from ./f5.csv, ./f10.csv, ./f20.csv and 5 more files)");
  // One body per batch, several per batch, and all of them in one at the end.
  for (const std::size_t batch_bytes : {std::size_t{0}, std::size_t{200}, std::size_t{1} << 30}) {
    EXPECT_EQ(count_all({.here_bytes = 0, .batch_bytes = batch_bytes, .thread = true}), expected) << batch_bytes;
  }
  // The first bodies counted here and the rest on the thread (the headers'
  // bytes count against the budget too), and all of them here.
  for (const std::size_t here_bytes : {std::size_t{700}, std::size_t{1} << 30}) {
    EXPECT_EQ(count_all({.here_bytes = here_bytes, .batch_bytes = 200, .thread = true}), expected) << here_bytes;
  }
  // A body that would still fit the budget goes to the thread once one
  // before it has, or it would be counted before that one.
  PeriodCounter counter({.here_bytes = kHeader.size() + 60, .batch_bytes = std::size_t{1} << 30, .thread = true});
  PeriodCounter::Group* group = counter.add_group(nullptr, kHeader);
  for (const int records : {2, 5, 1}) {
    auto body = body_of(1, records);
    const std::string_view view = *body;
    counter.count(group, std::move(body), view, "./" + std::to_string(records) + ".csv");
  }
  ASSERT_TRUE(counter.finish());
  EXPECT_EQ(periods_text(group->table()), "01.2026 (8 entries from ./2.csv, ./5.csv, ./1.csv)");
}

// Groups whose headers differ only in their numbers share what is learnt of
// their records; a group whose general period differs must not: its records
// without a period field take its own. More rules than are learnt under at
// once make the counter forget and learn again.
TEST(PeriodCounter, GroupsShareWhatIsLearntOnlyUnderEqualRules) {
  const auto header = [](std::string_view consultant, std::string_view general) {
    return "[Allgemein]\nBeraterNr=" + std::string(consultant) +
           "\nMandantenNr=2\nAbrechnungszeitraum=" + std::string(general) +
           "\n[Satzbeschreibung]\n10;t;abrechnung_zeitraum#bwd;a#bwd;\n11;t;a#bwd;\n";
  };
  // Three, and more rules than are learnt under at once (32).
  std::vector<std::string> headers = {header("1", "11.2025"), header("3", "11.2025"), header("1", "12.2025")};
  for (int i = 0; i < 36; ++i) {
    const int month = 1 + i % 12;
    headers.push_back(
        header("5", (month < 10 ? "0" : "") + std::to_string(month) + "." + std::to_string(2022 + i / 12)));
  }
  const std::vector<std::string> bodies = {"10;01.10.2025;x;\n11;y;\n11;y;\n", "11;y;\n10;01.09.2025;x;\n",
                                           "11;y;\n11;y;\n11;y;\n10;01.10.2025;x;\n"};
  for (const bool thread : {false, true}) {
    PeriodCounter counter({.here_bytes = 0, .batch_bytes = 0, .thread = thread});
    std::vector<PeriodCounter::Group*> groups;
    converter::formats::PlaceStore places;
    std::vector<converter::formats::PeriodTable> expected(headers.size());
    for (const std::string& h : headers) groups.push_back(counter.add_group(nullptr, h));
    for (std::size_t i = 0; i < 4 * headers.size(); ++i) {
      const std::size_t group = (i * 7) % headers.size();
      const std::string& body = bodies[i % bodies.size()];
      const std::string place = "./f" + std::to_string(i) + ".csv";
      counter.count(groups[group], nullptr, body, place);
      converter::formats::BodyPeriods alone;
      (void)converter::formats::scan_body(body, converter::formats::PeriodRules::of_header(headers[group]), alone);
      expected[group].add(alone, place, places);
    }
    ASSERT_TRUE(counter.finish());
    for (std::size_t g = 0; g < headers.size(); ++g) {
      EXPECT_EQ(periods_text(groups[g]->table()), periods_text(expected[g])) << g << (thread ? " on its thread" : "");
    }
    EXPECT_NE(periods_text(groups[0]->table()), periods_text(groups[2]->table()));
  }
}

TEST(PeriodCounter, CountsAgainAfterFinishAndStopsWithWorkLeft) {
  std::vector<std::weak_ptr<std::string>> left;  // bodies handed in and never waited for
  {
    PeriodCounter counter({.here_bytes = 0, .batch_bytes = 0, .thread = true});
    PeriodCounter::Group* group = counter.add_group(nullptr, kHeader);
    auto body = body_of(9, 3);
    counter.count(group, body, *body, "./a.csv");
    ASSERT_TRUE(counter.finish());
    EXPECT_EQ(periods_text(group->table()), "09.2026 (3 entries from ./a.csv)");
    counter.count(group, body, *body, "./b.csv");
    ASSERT_TRUE(counter.finish());
    EXPECT_EQ(periods_text(group->table()), "09.2026 (6 entries from ./a.csv, ./b.csv)");
    for (int i = 0; i < 100; ++i) {
      auto more = body_of(10, 1000);
      const std::string_view view = *more;
      left.push_back(more);
      counter.count(group, more, view, "./c.csv");
    }
  }
  // The counter that dies with work left lets go of every body it held.
  for (const auto& body : left) EXPECT_TRUE(body.expired());
}

}  // namespace
