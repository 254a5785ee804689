// How records show file names, folder names and walk paths: every control
// character as U+FFFD, everything else as the name text has it. Native names
// are bytes on POSIX and WTF-8 on Windows; the rows hold no surrogates, so
// they give the same text on both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dir.h"

namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(DisplayName, ControlCharactersBecomeReplacementCharactersForDisplayOnly) {
  struct Row {
    std::string native;
    std::string text;   // name_text: what the candidate tests see, controls kept
    std::string shown;  // display_name: what records show
  };
  const std::vector<Row> rows = {
      {"Lohn.csv", "Lohn.csv", "Lohn.csv"},
      // A forged record after a line break.
      {"a\nFinished: 9 summary files written\nb.csv", "a\nFinished: 9 summary files written\nb.csv",
       "a" + kR + "Finished: 9 summary files written" + kR + "b.csv"},
      {"a\r.csv", "a\r.csv", "a" + kR + ".csv"},
      {"Kunde\tMeier", "Kunde\tMeier", "Kunde" + kR + "Meier"},
      // Clearing the screen, setting the window title.
      {"\x1B[2J\x1B]0;Lohn\x07.csv", "\x1B[2J\x1B]0;Lohn\x07.csv", kR + "[2J" + kR + "]0;Lohn" + kR + ".csv"},
      {"a\x7F.csv", "a\x7F.csv", "a" + kR + ".csv"},
      {"a\x1F.csv", "a\x1F.csv", "a" + kR + ".csv"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "a" + kR + "b"},
      // C1 controls: U+0085 (next line), U+0080, U+009B (one-byte CSI), U+009F.
      {"a\xC2\x85.csv", "a\xC2\x85.csv", "a" + kR + ".csv"},
      {"\xC2\x80\xC2\x9B\xC2\x9F", "\xC2\x80\xC2\x9B\xC2\x9F", kR + kR + kR},
      // Just outside the ranges: blank, U+007E, U+00A0 (no-break space).
      {"\x1F \x7E\xC2\xA0", "\x1F \x7E\xC2\xA0", kR + " \x7E\xC2\xA0"},
      {"Lohn M\xC3\xA4rz.csv", "Lohn M\xC3\xA4rz.csv", "Lohn M\xC3\xA4rz.csv"},
      {"\xF0\x9F\x98\x80.csv", "\xF0\x9F\x98\x80.csv", "\xF0\x9F\x98\x80.csv"},
      // Controls after valid letters beyond ASCII.
      {"M\xC3\xA4rz\x7F.csv", "M\xC3\xA4rz\x7F.csv", "M\xC3\xA4rz" + kR + ".csv"},
      {"\xC3\xA4\xC2\x9B[2J", "\xC3\xA4\xC2\x9B[2J", "\xC3\xA4" + kR + "[2J"},
      // Bytes that are no UTF-8, U+FFFD already in the name, and an overlong
      // line feed, which stays two invalid bytes.
      {"\xFF\xFE.csv", kR + kR + ".csv", kR + kR + ".csv"},
      {"a\xC3\n.csv", "a" + kR + "\n.csv", "a" + kR + kR + ".csv"},
      {kR + ".csv", kR + ".csv", kR + ".csv"},
      {"\xC0\x8A.csv", kR + kR + ".csv", kR + kR + ".csv"},
      // A cut sequence is one invalid subpart, at the end too.
      {"\xE2\x82.csv", kR + ".csv", kR + ".csv"},
      {"Lohn \xC3\xA4\xE2\x82", "Lohn \xC3\xA4" + kR, "Lohn \xC3\xA4" + kR},
      // Walk paths keep their separators.
      {"./Kunde\tMeier/Lohn.csv", "./Kunde\tMeier/Lohn.csv", "./Kunde" + kR + "Meier/Lohn.csv"},
      {".\\gesperrt\r\\a.csv", ".\\gesperrt\r\\a.csv", ".\\gesperrt" + kR + "\\a.csv"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.native));
    EXPECT_EQ(converter::platform::name_text(row.native), row.text);
    EXPECT_EQ(converter::platform::display_name(row.native), row.shown);
  }
}

}  // namespace
