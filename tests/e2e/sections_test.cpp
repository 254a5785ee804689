// End-to-end: import files with several movement-data sections, files that
// end their last record without a line end, and files with a section after
// their records. However they are merged, every line of every input stands
// once in the summary, on a line of its own, in the same section as in its
// input, so that every record ends up below a "[Bewegungsdaten]" line.
#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

using e2e::Block;
using e2e::run_in;
using e2e::run_ok;
using e2e::split_run;
using test_support::TempDir;

constexpr std::string_view kMovement = "[Bewegungsdaten]";

// ---- Reading a file back by sections ---------------------------------------

// A line that is no section line, with the section line above it, trimmed
// ("" above the first one).
struct SectionLine {
  std::string section;
  std::string line;
  bool operator==(const SectionLine&) const = default;
};

void PrintTo(const SectionLine& l, std::ostream* os) { *os << l.section << " " << ::testing::PrintToString(l.line); }

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// Lines end at LF; a CR before the LF is no part of the line. A section
// line begins with '[' and ends with ']' apart from trailing CR, blanks and
// tabs. Blank lines are left out.
std::vector<SectionLine> lines_by_section(std::string_view bytes) {
  std::vector<SectionLine> lines;
  std::string section;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view bare = trimmed(line);
    if (bare.starts_with('[') && bare.ends_with(']')) {
      section = bare;
    } else if (!line.empty()) {
      lines.push_back({section, std::string(line)});
    }
  }
  return lines;
}

std::vector<std::string> movement_records(const std::vector<SectionLine>& lines) {
  std::vector<std::string> records;
  for (const auto& l : lines) {
    if (l.section == kMovement) records.push_back(l.line);
  }
  return records;
}

// ---- Import files and their groups ------------------------------------------

// One import file: header, marker line, body. `after` is what the summary
// must hold between this body and the next one of its group.
struct Source {
  std::string path;
  std::string header;
  std::string marker_line;
  std::string body;
  std::string after;

  std::string bytes() const { return header + marker_line + body; }
  std::string name() const { return path.substr(path.rfind('/') + 1); }
  int entries() const { return static_cast<int>(std::count(body.begin(), body.end(), '\n')); }
};

struct Group {
  std::string summary_name;
  std::vector<Source> sources;  // all with the same header
};

// A header as real producers write it, with the given line end.
std::string lodas_header(std::string_view berater, std::string_view mandant, std::string_view eol,
                         std::string_view note) {
  const std::vector<std::string> lines = {
      "[Allgemein]",
      "Ziel=LODAS",
      "Version_SST=1.0",
      "BeraterNr=" + std::string(berater),
      "MandantenNr=" + std::string(mandant),
      "Feldtrennzeichen=;",
      "Zahlenkomma=,",
      "Datumsformat=TT.MM.JJJJ",
      "Stringbegrenzer=\"",
      "Kommentarzeichen=*",
      "* " + std::string(note),
      "",
      "[Satzbeschreibung]",
      "10;u_lod_bwd_buchung_standard;abrechnung_zeitraum#bwd;pnr#bwd;la_eigene#bwd;bs_nr#bwd;bs_wert_butab#bwd;",
      "11;u_lod_bwd_buchung_kalendarium;abrechnung_zeitraum#bwd;pnr#bwd;kalendertag#bwd;as_kal#bwd;",
      "20;u_lod_psd_mitarbeiter;pnr#psd;duevo_familienname#psd;duevo_vorname#psd;",
      "",
  };
  std::string header;
  for (const auto& line : lines) header += line + std::string(eol);
  return header;
}

// Joins lines with `eol` after each of them; `last` ends the last line.
std::string joined(const std::vector<std::string>& lines, std::string_view eol, std::string_view last) {
  std::string bytes;
  for (std::size_t i = 0; i < lines.size(); ++i) bytes += lines[i] + std::string(i + 1 < lines.size() ? eol : last);
  return bytes;
}

// The sources of `group` in the order in which the run read them.
std::vector<const Source*> filing_order(const e2e::RunRecords& run, const Group& group) {
  std::vector<const Source*> order;
  for (const auto& name : run.read_order()) {
    for (const auto& source : group.sources) {
      if (source.name() == name) order.push_back(&source);
    }
  }
  EXPECT_EQ(order.size(), group.sources.size()) << group.summary_name;
  return order;
}

// The lines that the summary of a group must hold, by section: those of the
// first file, then those of each later file below its header.
std::vector<SectionLine> expected_lines(const std::vector<const Source*>& order) {
  std::vector<SectionLine> lines;
  for (const Source* source : order) {
    auto own = lines_by_section(source->bytes());
    const auto in_header = static_cast<std::ptrdiff_t>(lines_by_section(source->header).size());
    lines.insert(lines.end(), lines.empty() ? own.begin() : own.begin() + in_header, own.end());
  }
  return lines;
}

// The records of the run and the summary of each group: sections, counts,
// and (`exact`) the bytes, with each source's `after` between two bodies.
void expect_merged(const TempDir& dir, const e2e::RunRecords& run, const std::vector<Group>& groups, bool exact) {
  std::vector<Block> writes;
  for (const Group& group : groups) {
    SCOPED_TRACE(group.summary_name);
    const auto order = filing_order(run, group);
    if (order.size() != group.sources.size()) continue;
    int entries = 0;
    std::string bytes = order.front()->header + std::string(e2e::kMarkerLine);
    for (std::size_t i = 0; i < order.size(); ++i) {
      bytes += order[i]->body;
      if (i + 1 < order.size()) bytes += order[i]->after;
      entries += order[i]->entries();
      const auto read = std::find_if(run.reads.begin(), run.reads.end(),
                                     [&](const Block& block) { return block.first == order[i]->name(); });
      ASSERT_NE(read, run.reads.end());
      EXPECT_EQ(read->second, e2e::good_read(order[i]->name(), order[i]->entries(), "csv").second);
    }
    writes.push_back({group.summary_name, {"    Wrote " + std::to_string(entries) + " entries"}});

    const std::string summary = dir.read(group.summary_name);
    EXPECT_EQ(lines_by_section(summary), expected_lines(order));
    if (exact) {
      EXPECT_EQ(summary, bytes);
    }
  }
  EXPECT_EQ(e2e::sorted(run.writes), e2e::sorted(writes));
}

// ---- Fixtures ----------------------------------------------------------------

const std::string kCrLf = "\r\n";
const std::string kLf = "\n";

// Some programs open a new movement-data section for every data-entry
// session, with master data in between.
std::string three_sessions_body(std::string_view eol, std::string_view pnr) {
  return joined({"10;01.10.2025;00003;101;1;160,00;", "10;01.10.2025;00004;101;1;120,00;", "", "[Stammdaten]",
                 "20;" + std::string(pnr) + ";\"K\xFChn\";\"Lena\";", "", "[Bewegungsdaten]",
                 "10;01.10.2025;" + std::string(pnr) + ";101;1;40,00;", "", "[Bewegungsdaten]",
                 "10;01.10.2025;00003;230;1;75,00;", "11;01.10.2025;00004;15;\"U\";"},
                eol, eol);
}

TEST(MergedSections, SeveralMovementDataSectionsInOneFile) {
  TempDir dir;
  // Alone in its group: the summary is the file itself, each record once.
  const std::string alone_header = lodas_header("12345", "01024", kCrLf,
                                                "Erfassung B\xE4"
                                                "ckerei K\xFChn 10/2025");
  const Source alone{"erfassung/Sitzungen_Oktober.csv", alone_header, "[Bewegungsdaten]\r\n",
                     three_sessions_body(kCrLf, "00009"), ""};
  // With plain files of the same client, in CR LF and in LF.
  const std::string crlf_header = lodas_header("12345", "01025", kCrLf, "Erfassung Filiale Zittau");
  const std::string lf_header = lodas_header("12345", "01026", kLf, "Erfassung Filiale Zittau");
  const std::vector<Group> groups = {
      {"Zusammenfassung_12345_01024.csv", {alone}},
      {"Zusammenfassung_12345_01025.csv",
       {{"a/Sitzungen.csv", crlf_header, "[Bewegungsdaten]\r\n", three_sessions_body(kCrLf, "00010"), ""},
        {"b/Nachtrag.csv", crlf_header, "[Bewegungsdaten]\r\n\r\n", "10;01.10.2025;00011;101;1;8,00;\r\n", ""}}},
      {"Zusammenfassung_12345_01026.csv",
       {{"c/Sitzungen_lf.csv", lf_header, "[Bewegungsdaten]\n", three_sessions_body(kLf, "00012"), ""},
        {"Nachtrag_lf.csv", lf_header, "[Bewegungsdaten]\n", "10;01.10.2025;00013;101;1;9,00;\n", ""}}},
  };
  for (const auto& group : groups) {
    for (const auto& source : group.sources) dir.write(source.path, source.bytes());
  }

  const auto run = run_ok(dir);
  expect_merged(dir, run, groups, true);
  EXPECT_EQ(dir.read("Zusammenfassung_12345_01024.csv"), alone.bytes());
  EXPECT_EQ(movement_records(lines_by_section(dir.read("Zusammenfassung_12345_01024.csv"))),
            (std::vector<std::string>{"10;01.10.2025;00003;101;1;160,00;", "10;01.10.2025;00004;101;1;120,00;",
                                      "10;01.10.2025;00009;101;1;40,00;", "10;01.10.2025;00003;230;1;75,00;",
                                      "11;01.10.2025;00004;15;\"U\";"}));
}

TEST(MergedSections, LastRecordWithoutLineEnd) {
  TempDir dir;
  const std::string crlf_header = lodas_header("12345", "00678", kCrLf, "Zeiterfassung G\xF6rlitz 10/2025");
  const std::string lf_header = lodas_header("12345", "00679", kLf, "Zeiterfassung G\xF6rlitz 10/2025");
  const std::string mixed_header = lodas_header("12345", "00680", kCrLf, "Zeiterfassung G\xF6rlitz 10/2025");
  const std::vector<Group> groups = {
      {"Zusammenfassung_12345_00678.csv",
       {{"crlf/Woche_40.csv", crlf_header, "[Bewegungsdaten]\r\n",
         "10;01.10.2025;00017;101;1;151,50;\r\n11;01.10.2025;00017;06;\"U\";", "\r\n"},
        {"crlf/Woche_41.csv", crlf_header, "[Bewegungsdaten]\r\n",
         "10;01.10.2025;00023;101;1;162,00;\r\n11;01.10.2025;00023;07;\"U\";", "\r\n"}}},
      {"Zusammenfassung_12345_00679.csv",
       {{"lf/Woche_42.csv", lf_header, "[Bewegungsdaten]\n",
         "10;01.10.2025;00031;101;1;88,25;\n10;01.10.2025;00031;420;2;-3,50;", "\n"},
        {"lf/Woche_43.csv", lf_header, "[Bewegungsdaten]\n", "10;01.10.2025;00032;101;1;20,00;", "\n"}}},
      // One producer ends its lines with CR LF, another with LF; each gap is
      // closed with the line end of the body before it.
      {"Zusammenfassung_12345_00680.csv",
       {{"mixed/Woche_44_crlf.csv", mixed_header, "[Bewegungsdaten]\r\n",
         "10;01.10.2025;00041;101;1;10,00;\r\n10;01.10.2025;00042;101;1;11,00;", "\r\n"},
        {"mixed/Woche_44_lf.csv", mixed_header, "[Bewegungsdaten]\n",
         "10;01.10.2025;00043;101;1;12,00;\n10;01.10.2025;00044;101;1;13,00;", "\n"}}},
  };
  for (const auto& group : groups) {
    for (const auto& source : group.sources) dir.write(source.path, source.bytes());
  }
  expect_merged(dir, run_ok(dir), groups, true);
}

TEST(MergedSections, SectionAfterTheRecords) {
  TempDir dir;
  const std::string crlf_header = lodas_header("12345", "00910", kCrLf, "Abwesenheiten M\xFCller & S\xF6hne GmbH");
  const std::string lf_header = lodas_header("12345", "00911", kLf, "Abwesenheiten M\xFCller & S\xF6hne GmbH");
  const std::string notes = "[Hinweisdaten]";
  const std::vector<Group> groups = {
      {"Zusammenfassung_12345_00910.csv",
       {{"Abwesenheiten_KW40.csv", crlf_header, "[Bewegungsdaten]\r\n",
         joined({"11;01.10.2025;00005;13;\"K\";", "11;01.10.2025;00005;14;\"K\";", "", notes,
                 "* Krankmeldung 00005 liegt vor"},
                kCrLf, kCrLf),
         "[Bewegungsdaten]\r\n"},
        {"sub/Abwesenheiten_KW41.csv", crlf_header, "[Bewegungsdaten]\r\n",
         joined({"11;01.10.2025;00008;20;\"U\";", "[Stammdaten]",
                 "20;00008;\"Sch\xE4"
                 "fer\";\"Jan\";"},
                kCrLf, kCrLf),
         "[Bewegungsdaten]\r\n"}}},
      {"Zusammenfassung_12345_00911.csv",
       {{"Abwesenheiten_KW42.csv", lf_header, "[Bewegungsdaten]\n",
         joined({"11;01.10.2025;00009;21;\"U\";", notes, "* Urlaub genehmigt"}, kLf, kLf), "[Bewegungsdaten]\n"},
        {"sub/Abwesenheiten_KW43.csv", lf_header, "[Bewegungsdaten]\n",
         joined({"11;01.10.2025;00010;22;\"U\";", notes, "* Resturlaub 2024"}, kLf, kLf), "[Bewegungsdaten]\n"}}},
  };
  for (const auto& group : groups) {
    for (const auto& source : group.sources) dir.write(source.path, source.bytes());
  }
  expect_merged(dir, run_ok(dir), groups, true);
}

// All shapes in one group, next to files that need nothing: an empty body,
// blank lines after the marker, bodies that end their lines.
TEST(MergedSections, ShapesCombinedInOneGroup) {
  TempDir dir;
  const std::string header = lodas_header("29098", "42", kCrLf, "Einmalzahlungen Oktober");
  const Group group{
      "Zusammenfassung_29098_42.csv",
      {
          {"Sitzungen_mit_Hinweis.csv", header, "[Bewegungsdaten]\r\n",
           three_sessions_body(kCrLf, "00101") + "[Hinweisdaten]\r\n* Pr\xE4mien freigegeben am 28.10.2025",
           "\r\n[Bewegungsdaten]\r\n"},
          {"a/Praemien_lf.csv", header, "[Bewegungsdaten]\n",
           "10;01.10.2025;00102;230;1;500,00;\n10;01.10.2025;00103;230;1;250,00;", "\n"},
          {"a/b/Hinweis_mit_Zeilenende.csv", header, "[Bewegungsdaten]\r\n",
           "10;01.10.2025;00104;231;1;50,00;\r\n[Hinweisdaten]\r\n* Sachbezug\r\n", "[Bewegungsdaten]\r\n"},
          {"c/Leer.csv", header, "[Bewegungsdaten]\r\n", "", ""},
          {"c/Leerzeilen.csv", header, "[Bewegungsdaten]\r\n\r\n\r\n", "10;01.10.2025;00105;230;1;75,00;\r\n", ""},
          {"Sitzungen_ohne_Zeilenende.csv", header, "[Bewegungsdaten]\r\n",
           "10;01.10.2025;00106;101;1;1,00;\r\n[Stammdaten]\r\n20;00107;\"Ertl\";\"Ida\";\r\n[Bewegungsdaten] \r\n"
           "10;01.10.2025;00107;101;1;2,00;",
           "\r\n"},
      }};
  for (const auto& source : group.sources) dir.write(source.path, source.bytes());
  expect_merged(dir, run_ok(dir), {group}, true);
}

// ---- Randomized ----------------------------------------------------------------

// Deterministic everywhere: only the engine's raw output is used.
class RandomImports {
 public:
  explicit RandomImports(std::uint32_t seed) : engine_(seed) {}

  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(engine_() % n); }

  // A body of random sections and line ends; `movement` receives the
  // records written into movement-data sections, in order.
  std::string body(std::vector<std::string>& movement) {
    if (below(10) == 0) return "";
    const std::uint32_t style = below(3);  // CR LF, LF, or a mix
    std::vector<std::string> lines;
    std::vector<std::string> ends;
    const auto add = [&](std::string line) {
      lines.push_back(std::move(line));
      ends.emplace_back(style == 0 ? "\r\n" : style == 1 ? "\n" : below(2) == 0 ? "\r\n" : "\n");
    };
    const auto records = [&](std::string_view section) {
      for (std::uint32_t n = below(4); n > 0; --n) {
        if (section == kMovement) {
          movement.push_back("10;01.10.2025;" + std::to_string(++serial_) + ";101;1;" + std::to_string(below(1000)) +
                             ",50;");
          add(movement.back());
        } else if (section == "[Stammdaten]") {
          add("20;" + std::to_string(++serial_) + ";\"Name\";\"Vorname\";");
        } else {
          add("* Hinweis " + std::to_string(++serial_));
        }
        if (below(8) == 0) add("");
      }
    };
    records(kMovement);
    static const std::vector<std::pair<std::string, std::string>> kSections = {
        {"[Stammdaten]", "[Stammdaten]"},           {"[Hinweisdaten]", "[Hinweisdaten]"},
        {"[Hinweisdaten] \t", "[Hinweisdaten]"},    {"[Bewegungsdaten]", "[Bewegungsdaten]"},
        {"[Bewegungsdaten]  ", "[Bewegungsdaten]"},
    };
    for (std::uint32_t n = below(4); n > 0; --n) {
      const auto& [line, name] = kSections[below(static_cast<std::uint32_t>(kSections.size()))];
      add(line);
      records(name);
    }
    if (lines.empty()) {
      movement.push_back("10;01.10.2025;" + std::to_string(++serial_) + ";101;1;0,00;");
      add(movement.back());
    }
    // The last line: with its line end, without one, or with a lone CR.
    const std::uint32_t last = below(5);
    ends.back() = last < 2 ? "" : last == 2 ? "\r" : ends.back();
    std::string bytes;
    for (std::size_t i = 0; i < lines.size(); ++i) bytes += lines[i] + ends[i];
    return bytes;
  }

 private:
  std::mt19937 engine_;
  std::uint64_t serial_ = 0;
};

TEST(MergedSections, RandomBodiesReadBackBySections) {
  for (const std::uint32_t seed : {11U, 4242U, 20261215U}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomImports random(seed);
    TempDir dir;
    std::vector<Group> groups;
    std::map<std::string, std::vector<std::string>> movement_of;  // file name -> its records
    for (int g = 1; g <= 10; ++g) {
      const std::string eol = random.below(2) == 0 ? kCrLf : kLf;
      const std::string header = lodas_header("900", std::to_string(g), eol, "Zufall");
      Group group{"Zusammenfassung_900_" + std::to_string(g) + ".csv", {}};
      for (std::uint32_t f = random.below(4) + 1; f > 0; --f) {
        const std::string name = "g" + std::to_string(g) + "_f" + std::to_string(f) + ".csv";
        const std::string folder = "d" + std::to_string(random.below(3)) + "/";
        const std::string marker_line = std::string(kMovement) + (random.below(4) == 0 ? eol + eol : eol);
        group.sources.push_back({folder + name, header, marker_line, random.body(movement_of[name]), ""});
        dir.write(group.sources.back().path, group.sources.back().bytes());
      }
      groups.push_back(std::move(group));
    }

    const auto run = run_ok(dir);
    expect_merged(dir, run, groups, false);
    // Independently of how the inputs read back: the records written into
    // movement-data sections, in filing order, each once.
    for (const Group& group : groups) {
      std::vector<std::string> records;
      for (const Source* source : filing_order(run, group)) {
        const auto& own = movement_of[source->name()];
        records.insert(records.end(), own.begin(), own.end());
      }
      EXPECT_EQ(movement_records(lines_by_section(dir.read(group.summary_name))), records) << group.summary_name;
    }
  }
}

}  // namespace
