// The searches that take the two numbers, the header and the body out of an
// import file: a table of edge cases, and a randomized comparison with the slow
// reference of the rules in support/matching_reference.h.
#include "formats/datev_lodas/matching.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/matching_reference.h"

namespace {

using converter::formats::ReadError;
using converter::formats::datev_lodas::find_body;
using converter::formats::datev_lodas::find_header;
using converter::formats::datev_lodas::find_number;
using converter::formats::datev_lodas::ImportParts;
using converter::formats::datev_lodas::kBeraterName;
using converter::formats::datev_lodas::kMandantenName;
using converter::formats::datev_lodas::kMarker;
using converter::formats::datev_lodas::match_import;
using Kind = ReadError::Kind;
using namespace std::string_literals;

// Gives the kinds readable names for failure messages and for the keys of the outcome counts. The
// switch has no default, so compilers can warn when a new kind lacks a case; the "?" after it is
// reached only by a value that no case names.
std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::IoError: return "IoError";
    case Kind::BeraternummerNotFound: return "BeraternummerNotFound";
    case Kind::MandantennummerNotFound: return "MandantennummerNotFound";
    case Kind::BewegungsdatenNotFound: return "BewegungsdatenNotFound";
  }
  return "?";
}

// Every view that the matcher returns must lie inside the content it was
// given; tests compare offsets, not only bytes.
std::size_t offset_in(std::string_view content, std::string_view part) {
  // The addresses are compared as integers, because the order of pointers into unrelated objects
  // is unspecified, and a view outside the content is exactly what the checks have to notice.
  const auto begin = reinterpret_cast<std::uintptr_t>(content.data());
  const auto at = reinterpret_cast<std::uintptr_t>(part.data());
  EXPECT_GE(at, begin);
  // Equality is allowed, so an empty part at the very end of the content, such as the body after a
  // final marker line, is still inside.
  EXPECT_LE(at + part.size(), begin + content.size());
  // If the first check failed, this difference wraps around to a huge offset. The function goes on
  // all the same, because the ASSERT macros cannot be used in a function that returns a value.
  return static_cast<std::size_t>(at - begin);
}

// "ab" -> "a\0b\0": ASCII text saved as UTF-16 LE.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    out.push_back(c);
    // The zero byte after each character breaks up every name: "Be" becomes B, 0, e, 0. The byte
    // searches therefore never meet "BeraterNr=" in such a file, and the UTF-16 rows expect the
    // first error, the missing consultant number.
    out.push_back('\0');
  }
  return out;
}

// The expected parts of an accepted file. They are strings of their own and not views, so they do
// not depend on the content under test.
struct Accepted {
  std::string beraternummer;
  std::string mandantennummer;
  std::string header;
  std::string body;
};

// One input with its expected outcome. When an error is given, the parts stay empty and are not
// looked at.
struct MatchRow {
  const char* what;
  std::string content;
  std::optional<Kind> error;  // none: accepted with `parts`
  Accepted parts;
};

// The blank line at the end belongs to the header too, because the header runs up to the first
// byte of the marker. The leading zeros of 00012 must survive, as numbers are taken over as text.
const std::string kStandardHeader = "[Allgemein]\r\nZiel=LODAS\r\nBeraterNr=4711\r\nMandantenNr=00012\r\n\r\n";

// The rows pin down these rules. A number is the run of ASCII digits right behind its name; a name
// without digits is passed over for a later one. A marker counts only with a CR or LF right behind
// it. The header ends at the first such marker, and the body starts after all CR and LF that
// follow it. When several parts are missing, the consultant number is reported first, then the
// client number, then the marker.
std::vector<MatchRow> match_rows() {
  // In the row with the mixed line breaks, \r\r\n\n\r is skipped and the body starts at the blank:
  // " \n1\r\n". Literals with NUL bytes need the s suffix, or they would end at the first NUL. The
  // bytes before "BeraterNr" stand in a literal of their own, because B is a hex digit and would
  // be read as part of the escape \xFE.
  return {
      {"well-formed file with CR LF",
       kStandardHeader + "[Bewegungsdaten]\r\n1;a\r\n2;b\r\n",
       std::nullopt,
       {"4711", "00012", kStandardHeader, "1;a\r\n2;b\r\n"}},
      {"empty file", "", Kind::BeraternummerNotFound, {}},
      {"no numbers, no marker", "nothing here\r\n", Kind::BeraternummerNotFound, {}},
      {"no consultant number, but everything else",
       "MandantenNr=5\n[Bewegungsdaten]\n1\n",
       Kind::BeraternummerNotFound,
       {}},
      {"only the consultant number", "BeraterNr=1\n", Kind::MandantennummerNotFound, {}},
      {"both numbers, no marker", "BeraterNr=1\nMandantenNr=2\n", Kind::BewegungsdatenNotFound, {}},
      {"consultant name followed by a blank",
       "BeraterNr= 12\nMandantenNr=5\n[Bewegungsdaten]\n1\n",
       Kind::BeraternummerNotFound,
       {}},
      {"consultant name as the last bytes",
       "MandantenNr=5\n[Bewegungsdaten]\n1\nBeraterNr=",
       Kind::BeraternummerNotFound,
       {}},
      {"names are case-sensitive",
       "beraternr=1\nMandantenNr=5\n[Bewegungsdaten]\n1\n",
       Kind::BeraternummerNotFound,
       {}},
      {"a full-width digit is no digit",
       "BeraterNr=\xEF\xBC\x91\nMandantenNr=5\n[Bewegungsdaten]\n1\n",
       Kind::BeraternummerNotFound,
       {}},
      {"name without digits first, with digits later",
       "BeraterNr=;x\nBeraterNr=\nBeraterNr=99\nMandantenNr=;MandantenNr=7\n[Bewegungsdaten]\n1\n",
       std::nullopt,
       {"99", "7", "BeraterNr=;x\nBeraterNr=\nBeraterNr=99\nMandantenNr=;MandantenNr=7\n", "1\n"}},
      {"the name repeated before the digits",
       "BeraterNr=BeraterNr=5\nMandantenNr=MandantenNr=6\n[Bewegungsdaten]\n",
       std::nullopt,
       {"5", "6", "BeraterNr=BeraterNr=5\nMandantenNr=MandantenNr=6\n", ""}},
      {"leading zeros kept",
       "BeraterNr=0012\nMandantenNr=0000\n[Bewegungsdaten]\n1\n",
       std::nullopt,
       {"0012", "0000", "BeraterNr=0012\nMandantenNr=0000\n", "1\n"}},
      {"the digits end at a blank",
       "BeraterNr=12 345\nMandantenNr=6;7\n[Bewegungsdaten]\nx",
       std::nullopt,
       {"12", "6", "BeraterNr=12 345\nMandantenNr=6;7\n", "x"}},
      {"no word boundary needed",
       "XBeraterNr=7\nAMandantenNr=8\n[Bewegungsdaten]\nx",
       std::nullopt,
       {"7", "8", "XBeraterNr=7\nAMandantenNr=8\n", "x"}},
      {"client number only in the movement data",
       "BeraterNr=1\n[Bewegungsdaten]\n1;MandantenNr=5\n",
       std::nullopt,
       {"1", "5", "BeraterNr=1\n", "1;MandantenNr=5\n"}},
      {"both numbers only in the movement data, digits up to the end",
       "H\n[Bewegungsdaten]\nMandantenNr=3\nBeraterNr=123",
       std::nullopt,
       {"123", "3", "H\n", "MandantenNr=3\nBeraterNr=123"}},
      {"marker missing, a near miss only",
       "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten\n[bewegungsdaten]\n",
       Kind::BewegungsdatenNotFound,
       {}},
      {"marker as the last bytes", "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten]", Kind::BewegungsdatenNotFound, {}},
      {"marker followed by a blank",
       "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten] \n1\n",
       Kind::BewegungsdatenNotFound,
       {}},
      {"marker followed by a semicolon",
       "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten];\n1\n",
       Kind::BewegungsdatenNotFound,
       {}},
      {"marker and CR LF at the end: empty body",
       "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten]\r\n",
       std::nullopt,
       {"1", "2", "BeraterNr=1\nMandantenNr=2\n", ""}},
      {"marker and LF at the end: empty body",
       "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten]\n",
       std::nullopt,
       {"1", "2", "BeraterNr=1\nMandantenNr=2\n", ""}},
      {"a lone CR after the marker",
       "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten]\r1;a",
       std::nullopt,
       {"1", "2", "BeraterNr=1\nMandantenNr=2\n", "1;a"}},
      {"blank line after the marker skipped",
       "BeraterNr=1\r\nMandantenNr=2\r\n[Bewegungsdaten]\r\n\r\na;b\r\n",
       std::nullopt,
       {"1", "2", "BeraterNr=1\r\nMandantenNr=2\r\n", "a;b\r\n"}},
      {"any mix of CR and LF skipped, up to the first other byte",
       "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten]\r\r\n\n\r \n1\r\n",
       std::nullopt,
       {"1", "2", "BeraterNr=1\nMandantenNr=2\n", " \n1\r\n"}},
      {"two markers with line breaks: header up to the first, the second stays in the body",
       "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten]\r\nA\r\n[Bewegungsdaten]\r\nB\r\n",
       std::nullopt,
       {"1", "2", "BeraterNr=1\nMandantenNr=2\n", "A\r\n[Bewegungsdaten]\r\nB\r\n"}},
      {"three movement-data sections around a master-data section",
       kStandardHeader + "[Bewegungsdaten]\r\n1;a\r\n[Stammdaten]\r\n2;m\r\n[Bewegungsdaten]\r\n3;b\r\n"
                         "[Bewegungsdaten]\r\n\r\n4;c\r\n",
       std::nullopt,
       {"4711", "00012", kStandardHeader,
        "1;a\r\n[Stammdaten]\r\n2;m\r\n[Bewegungsdaten]\r\n3;b\r\n[Bewegungsdaten]\r\n\r\n4;c\r\n"}},
      {"glued marker before the first proper one stays in the header",
       "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten];x\n[Bewegungsdaten]\nB\n",
       std::nullopt,
       {"1", "2", "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten];x\n", "B\n"}},
      {"glued marker after the first proper one stays in the body",
       "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten]\nA\n[Bewegungsdaten];x\n",
       std::nullopt,
       {"1", "2", "BeraterNr=1\nMandantenNr=2\n", "A\n[Bewegungsdaten];x\n"}},
      {"a marker as the last bytes stays in the body",
       "BeraterNr=1\nMandantenNr=2\n[Bewegungsdaten]\nA;1\n[Bewegungsdaten]",
       std::nullopt,
       {"1", "2", "BeraterNr=1\nMandantenNr=2\n", "A;1\n[Bewegungsdaten]"}},
      {"marker right after an opening bracket",
       "BeraterNr=1\nMandantenNr=2\n[[Bewegungsdaten]]\n[Bewegungsdaten]\n",
       std::nullopt,
       {"1", "2", "BeraterNr=1\nMandantenNr=2\n[[Bewegungsdaten]]\n", ""}},
      {"marker at offset 0: empty header",
       "[Bewegungsdaten]\nBeraterNr=1;MandantenNr=2\n",
       std::nullopt,
       {"1", "2", "", "BeraterNr=1;MandantenNr=2\n"}},
      {"bytes that are not UTF-8 in header and body",
       "\xEF\xBB\xBF\xFF\xFE"
       "BeraterNr=1\n\xE4\x00\x80MandantenNr=2\n[Bewegungsdaten]\n1;A\n2;\xE4\n3;C\n"s,
       std::nullopt,
       {"1", "2",
        "\xEF\xBB\xBF\xFF\xFE"
        "BeraterNr=1\n\xE4\x00\x80MandantenNr=2\n"s,
        "1;A\n2;\xE4\n3;C\n"}},
      {"NUL bytes around the numbers and the marker",
       "\0BeraterNr=1\0MandantenNr=2\0[Bewegungsdaten]\n\0\0"s,
       std::nullopt,
       {"1", "2", "\0BeraterNr=1\0MandantenNr=2\0"s, "\0\0"s}},
      {"UTF-16 LE file",
       utf16le("BeraterNr=1\r\nMandantenNr=2\r\n[Bewegungsdaten]\r\n1\r\n"),
       Kind::BeraternummerNotFound,
       {}},
      {"UTF-16 LE file with byte-order mark",
       "\xFF\xFE" + utf16le("BeraterNr=1\r\nMandantenNr=2\r\n[Bewegungsdaten]\r\n1\r\n"),
       Kind::BeraternummerNotFound,
       {}},
  };
}

// Runs each row through match_import and checks the bytes of the four parts as well as where they
// lie in the content.
TEST(MatchImport, EdgeCasesOfTheFourSearches) {
  for (const MatchRow& row : match_rows()) {
    SCOPED_TRACE(row.what);
    // The parts are views into this content, which the row owns. The table returned by match_rows
    // lives until the loop ends, so they stay valid for all the checks below.
    const std::string_view content = row.content;
    const auto result = match_import(content);
    if (row.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(kind_name(result.error()), kind_name(*row.error));
      // A rejected file has no parts, so the checks that read the value must be skipped.
      continue;
    }
    ASSERT_TRUE(result.ok()) << kind_name(result.error());
    const ImportParts& parts = result.value();
    EXPECT_EQ(parts.beraternummer, row.parts.beraternummer);
    EXPECT_EQ(parts.mandantennummer, row.parts.mandantennummer);
    EXPECT_EQ(parts.header, row.parts.header);
    EXPECT_EQ(parts.body, row.parts.body);
    // The header always starts the content and the body always ends it.
    EXPECT_EQ(offset_in(content, parts.header), 0U);
    EXPECT_EQ(offset_in(content, parts.body) + parts.body.size(), content.size());
    // Called only for its range checks, and the offset is dropped: a number may stand anywhere,
    // even in the body, as in the row with the client number only in the movement data.
    offset_in(content, parts.beraternummer);
    offset_in(content, parts.mandantennummer);
  }
}

// The single searches, where an empty result must be told apart from none.
TEST(MatchImport, SingleSearchesTellEmptyFromMissing) {
  struct Row {
    const char* what;
    std::string content;
    // No value means that no marker with a line break was found; an empty string means that one
    // was found with nothing before it, or for the body nothing after it.
    std::optional<std::string> header;
    std::optional<std::string> body;
  };
  // In "[Bewegungsdaten][Bewegungsdaten]\r" the first marker is followed by '[' and does not
  // count, so it becomes the header itself, and the body after the second one is empty.
  const std::vector<Row> rows = {
      {"empty", "", std::nullopt, std::nullopt},
      {"shorter than the marker", "[Bewegungsdaten", std::nullopt, std::nullopt},
      {"marker alone", "[Bewegungsdaten]", std::nullopt, std::nullopt},
      {"marker and LF", "[Bewegungsdaten]\n", "", ""},
      {"marker, CR LF and data", "[Bewegungsdaten]\r\nx", "", "x"},
      {"text before a lone marker", "ab[Bewegungsdaten]", std::nullopt, std::nullopt},
      {"glued markers only", "ab[Bewegungsdaten];\n[Bewegungsdaten]x", std::nullopt, std::nullopt},
      {"two markers, only the second one with a line break", "[Bewegungsdaten][Bewegungsdaten]\r", "[Bewegungsdaten]",
       ""},
      {"later marker inside the body", "H[Bewegungsdaten]\nA[Bewegungsdaten]\nB", "H", "A[Bewegungsdaten]\nB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto header = find_header(row.content);
    const auto body = find_body(row.content);
    EXPECT_EQ(header.has_value(), row.header.has_value());
    EXPECT_EQ(body.has_value(), row.body.has_value());
    // Guards against dereferencing an empty optional. A difference in presence has already been
    // reported by the checks above.
    if (header && row.header) {
      EXPECT_EQ(*header, *row.header);
    }
    if (body && row.body) {
      EXPECT_EQ(*body, *row.body);
    }
  }
  EXPECT_FALSE(find_number("", kBeraterName).has_value());
  EXPECT_FALSE(find_number("MandantenNr=", kMandantenName).has_value());
  // The first name is followed by x and gives nothing, so the search goes on to the second one.
  // The result "0" is a number like any other and not the same as none.
  EXPECT_EQ(find_number("MandantenNr=x MandantenNr=0", kMandantenName), "0");
  EXPECT_EQ(find_number("BeraterNr=1 MandantenNr=2", kMandantenName), "2");
}

// Many names without digits must not make the search restart in a way that
// costs more than a pass over the bytes; the result must still be right.
TEST(MatchImport, LargeInputsOfNearMisses) {
  std::string content;
  // Each round adds 38 bytes (10 + 12 + 16) in which neither name has a digit behind it and the
  // marker has no line break, so the searches have to pass over about 7.6 million bytes of near
  // misses.
  for (int i = 0; i < 200000; ++i) content += "BeraterNr=MandantenNr=[Bewegungsdaten]";
  content += "BeraterNr=42MandantenNr=43[Bewegungsdaten]\n";
  const auto result = match_import(content);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().beraternummer, "42");
  EXPECT_EQ(result.value().mandantennummer, "43");
  // Everything before the last marker is header, so only the 16 bytes of that marker and the LF
  // behind it are missing: 7,600,026 bytes remain, namely the near misses and the 26 bytes with
  // the two numbers.
  EXPECT_EQ(result.value().header.size(), content.size() - kMarker.size() - 1);
  EXPECT_EQ(result.value().body, "");
}

// Deterministic everywhere: only the engine's raw output is used, no
// distribution whose results differ between standard libraries.
class Pieces {
 public:
  // The C++ standard fixes the output of mt19937 for a given seed, so the same seed gives the same
  // inputs on every platform.
  explicit Pieces(std::uint32_t seed) : engine_(seed) {}

  // Returns a value from 0 to n - 1, so n must not be 0. The remainder favours small values very
  // slightly, which does not matter for choosing test pieces.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(engine_() % n); }

  // Strings random pieces together. Neighbouring pieces may join into a whole name or marker, such
  // as "BeraterNr" and "=", or may just miss it, which is where the searches are most easily
  // wrong.
  std::string content() {
    // Built once and kept for all calls. The position of a piece decides which random number
    // selects it, so adding or moving pieces changes every generated input and the outcome counts
    // with them.
    static const std::vector<std::string> kPieces = {
        "BeraterNr=",
        "MandantenNr=",
        "[Bewegungsdaten]",
        "BeraterNr",
        "MandantenNr",
        "[Bewegungsdaten",
        "Bewegungsdaten]",
        "[",
        "=",
        "\r",
        "\n",
        "\r\n",
        ";",
        " ",
        "0",
        "7",
        "123",
        "\xE4",
        // Whole parts, so that many inputs pass some or all of the searches.
        "BeraterNr=4",
        "MandantenNr=05",
        "[Bewegungsdaten]\n",
        "[Bewegungsdaten]\r\n",
    };
    std::string out;
    // From 0 to 29 pieces, so an empty content also occurs.
    const std::uint32_t count = below(30);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Draws from three numbers more than there are pieces. With the 22 pieces here, 0 to 21
      // select a piece, 22 a NUL byte, 23 the byte 0xFF and 24 a byte of any value, for which one
      // more number is drawn.
      const std::uint32_t pick = below(static_cast<std::uint32_t>(kPieces.size()) + 3);
      if (pick < kPieces.size()) {
        out += kPieces[pick];
      } else if (pick == kPieces.size()) {
        out.push_back('\0');
      } else if (pick == kPieces.size() + 1) {
        out.push_back('\xFF');
      } else {
        out.push_back(static_cast<char>(below(256)));
      }
    }
    return out;
  }

 private:
  // Each draw advances this state, so an input depends on all the draws before it, and an
  // additional draw anywhere changes all the later inputs.
  std::mt19937 engine_;
};

// Compares two results by presence, position and length. Both are views into the same content, so
// equal position and length mean equal bytes. Comparing positions also tells empty views apart,
// which a comparison of the text could not do.
void expect_same_view(std::string_view content, std::optional<std::string_view> actual,
                      std::optional<std::string_view> expected, const char* what) {
  // A failure here leaves only this helper, not the test that called it, but it keeps the lines
  // below from dereferencing an empty optional.
  ASSERT_EQ(actual.has_value(), expected.has_value()) << what;
  // Both sides are known to agree at this point, so if one is empty the other is too and nothing
  // is left to compare.
  if (!actual) return;
  EXPECT_EQ(offset_in(content, *actual), offset_in(content, *expected)) << what;
  EXPECT_EQ(actual->size(), expected->size()) << what;
}

// Checks the single searches against the reference first and match_import after them, so a failure
// shows whether a search or the way the searches are combined is wrong.
TEST(MatchImport, AgreesWithTheDirectReferenceOnRandomInputs) {
  Pieces pieces(20240315);
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 5000 && !HasFailure(); ++i) {  // one reported input is enough
    const std::string content = pieces.content();
    SCOPED_TRACE(::testing::PrintToString(content));
    const std::string_view view = content;

    // The reference gets the same view as the code under test, because expect_same_view needs both
    // results to point into the same bytes.
    const auto berater = test_support::reference::number(view, kBeraterName);
    const auto mandanten = test_support::reference::number(view, kMandantenName);
    const auto header = test_support::reference::header(view);
    const auto body = test_support::reference::body(view);
    expect_same_view(view, find_number(view, kBeraterName), berater, "consultant number");
    expect_same_view(view, find_number(view, kMandantenName), mandanten, "client number");
    expect_same_view(view, find_header(view), header, "header");
    expect_same_view(view, find_body(view), body, "body");

    std::optional<Kind> expected_error;
    // The order of these branches is part of what is tested: an input without any of the parts
    // must be reported as a missing consultant number, and a missing marker only when both numbers
    // were found.
    if (!berater) {
      expected_error = Kind::BeraternummerNotFound;
    } else if (!mandanten) {
      expected_error = Kind::MandantennummerNotFound;
    } else if (!header || !body) {
      expected_error = Kind::BewegungsdatenNotFound;
    }
    const auto result = match_import(view);
    // Counted from the expected outcome and before the assertions, so the totals describe the
    // generated inputs and not the behaviour of match_import.
    ++outcomes[expected_error ? kind_name(*expected_error) : "accepted"];
    if (expected_error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(kind_name(result.error()), kind_name(*expected_error));
      continue;
    }
    ASSERT_TRUE(result.ok()) << kind_name(result.error());
    // The views must be the same as those of the reference, not just equal text: with a number
    // that occurs twice in the content, the bytes alone would not show that the wrong place was
    // taken.
    expect_same_view(view, result.value().beraternummer, berater, "consultant number of match_import");
    expect_same_view(view, result.value().mandantennummer, mandanten, "client number of match_import");
    expect_same_view(view, result.value().header, header, "header of match_import");
    expect_same_view(view, result.value().body, body, "body of match_import");
  }
  // The pieces are chosen so that every outcome is met many times.
  for (const char* outcome :
       {"accepted", "BeraternummerNotFound", "MandantennummerNotFound", "BewegungsdatenNotFound"}) {
    // Guards the test itself: if the pieces or the seed were changed so that some outcome hardly
    // occurred, the comparison would still pass but prove little. At least 150 of the 5000 inputs,
    // 3 percent, must give each outcome. An outcome never met reads as 0 from the map. After an
    // early end of the loop the counts may fall short as well.
    EXPECT_GE(outcomes[outcome], 150) << outcome << ": " << outcomes[outcome];
  }
}

}  // namespace
