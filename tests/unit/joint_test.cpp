// What the writer puts between a body and the next body of a summary file:
// a table of bodies and the line end and marker line that must follow them.
#include "formats/datev_lodas/joint.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "formats/datev_lodas/matching.h"

namespace {

using converter::formats::datev_lodas::joint_after;
using converter::formats::datev_lodas::kMarker;

TEST(BodyJoint, LineEndAndMarkerLineAfterABody) {
  const std::string crlf_marker = std::string(kMarker) + "\r\n";
  const std::string lf_marker = std::string(kMarker) + "\n";
  struct Row {
    const char* what;
    std::string body;
    std::string line_end;
    std::string marker_line;
  };
  const std::vector<Row> rows = {
      // Nothing goes between bodies that end their last line and stand in a
      // movement-data section.
      {"empty body", "", "", ""},
      {"ends in CR LF", "10;1;a\r\n10;2;b\r\n", "", ""},
      {"ends in LF", "10;1;a\n10;2;b\n", "", ""},
      {"blank lines at the end", "10;1;a\r\n\r\n\r\n", "", ""},
      // A missing last line end takes the form of the body's last one.
      {"one record, no line end at all", "10;1;a", "\r\n", ""},
      {"CR LF lines, the last without", "10;1;a\r\n10;2;b", "\r\n", ""},
      {"LF lines, the last without", "10;1;a\n10;2;b", "\n", ""},
      {"mixed, last line end a bare LF", "10;1;a\r\n10;2;b\n10;3;c", "\n", ""},
      {"mixed, last line end CR LF", "10;1;a\n10;2;b\r\n10;3;c", "\r\n", ""},
      {"a lone LF as the first byte", "\n10;1;a", "\n", ""},
      {"ends in CR: the CR is completed", "10;1;a\r\n10;2;b\r", "\n", ""},
      {"LF lines ending in CR", "10;1;a\n10;2;b\r", "\n", ""},
      // A section after the records gets a marker line, in the body's form.
      {"notes after the records, CR LF", "10;1;a\r\n\r\n[Hinweisdaten]\r\n* Nachtrag\r\n", "", crlf_marker},
      {"notes after the records, LF", "10;1;a\n[Hinweisdaten]\n* Nachtrag\n", "", lf_marker},
      {"notes without a last line end, CR LF", "10;1;a\r\n[Hinweisdaten]\r\n* Nachtrag", "\r\n", crlf_marker},
      {"notes without a last line end, LF", "10;1;a\n[Hinweisdaten]\n* Nachtrag", "\n", lf_marker},
      {"notes ending in CR", "10;1;a\n[Hinweisdaten]\n* Nachtrag\r", "\n", crlf_marker},
      {"section line as the very last bytes", "10;1;a\r\n[Stammdaten]", "\r\n", crlf_marker},
      {"section line as the whole body", "[Stammdaten]", "\r\n", crlf_marker},
      {"section line first, records after it", "[Stammdaten]\r\n20;1;x\r\n", "", crlf_marker},
      {"section line with trailing blanks and tab", "10;1;a\r\n[Hinweisdaten] \t \r\nx\r\n", "", crlf_marker},
      {"a marker written differently is another section", "10;1;a\r\n[bewegungsdaten]\r\n10;2;b\r\n", "", crlf_marker},
      {"a marker with data glued to it is no section line", "10;1;a\r\n[Hinweisdaten]\r\n[Bewegungsdaten]10;2;b\r\n",
       "", crlf_marker},
      {"a line of brackets around other text is a section line", "10;1;a\n[Bewegungsdaten];x]\n", "", lf_marker},
      // The last section line decides; the marker closes what was before it.
      {"master data between movement data", "10;1;a\r\n[Stammdaten]\r\n20;1;x\r\n[Bewegungsdaten]\r\n10;2;b\r\n", "",
       ""},
      {"master data, then movement data without a line end", "10;1;a\n[Stammdaten]\n20;1;x\n[Bewegungsdaten]\n10;2;b",
       "\n", ""},
      {"marker as the last line, without a line end", "10;1;a\r\n[Hinweisdaten]\r\nx\r\n[Bewegungsdaten]", "\r\n", ""},
      {"marker with trailing blanks", "10;1;a\r\n[Stammdaten]\r\n[Bewegungsdaten]  \t\r\n10;2;b\r\n", "", ""},
      // Lines that are not section lines leave everything as it is.
      {"no section line: brackets elsewhere",
       "10;1;\"[x]\"\r\n [Hinweisdaten]\r\nx[Hinweisdaten]\r\n[Hinweis x\r\n[\r\n[]x\r\n", "", ""},
      {"a lone CR does not start a line", "10;1;a\r[Hinweisdaten]\r\n", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto joint = joint_after(row.body);
    EXPECT_EQ(joint.line_end, row.line_end);
    EXPECT_EQ(joint.marker_line, row.marker_line);
  }
}

// Many '[' at line starts and long lines without any must still give the
// right answer from wherever the last section line stands.
TEST(BodyJoint, LargeBodies) {
  std::string brackets;
  for (int i = 0; i < 100000; ++i) brackets += "[x;" + std::to_string(i) + "\r\n";
  EXPECT_EQ(joint_after(brackets).marker_line, "");
  EXPECT_EQ(joint_after("[Hinweisdaten]\r\n" + brackets).marker_line, std::string(kMarker) + "\r\n");
  EXPECT_EQ(joint_after("[Hinweisdaten]\n" + brackets + "[Bewegungsdaten]\n1").marker_line, "");

  const std::string long_line(1 << 20, '[');
  const auto plain = joint_after("1;a\n" + long_line + "x");
  EXPECT_EQ(plain.line_end, "\n");
  EXPECT_EQ(plain.marker_line, "");
  const auto section = joint_after("1;a\n" + long_line + "]");
  EXPECT_EQ(section.line_end, "\n");
  EXPECT_EQ(section.marker_line, std::string(kMarker) + "\n");
}

}  // namespace
