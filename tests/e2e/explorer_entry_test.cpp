// End-to-end: the entry "LODAS-Dateien hier zusammenfassen" in Explorer's
// context menu of a folder's background, which the scripts of the zip set up
// and remove (support/explorer_entry.h tells how the tests run the entry).
//
// Every step works on the one key of the entry, so they form one test; the
// tests of the .msi (installer_test.cpp) wait for it, and it for them.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/explorer_entry.h"
#include "support/platform_caps.h"

namespace explorer_entry {
namespace {

using test_support::TempDir;

// The window's closing line after a run that went well and logged a list of
// what to check before importing.
constexpr std::string_view kClosingWithChecks =
    "Fertig. Vor dem Import bitte die Liste \"Check before importing\" oben oder in log.txt lesen.";

TEST(ExplorerEntry, SetUpRunInAClientFolderMoveAndRemove) {
  if (!e2e::is_windows()) GTEST_SKIP() << "Explorer's context menu and cmd exist on Windows only";
  const SetAsideEntry set_aside;
  TempDir dir;
  const fs::path program = dir / "Programme (x86)" / path_of("B\xC3\xBCro Lohn & Gehalt") / "datev_lodas";
  place_zip(program);
  const ClientFolder client(dir.path());

  std::string command;
  {
    SCOPED_TRACE("setup");
    const auto result = run_script(program / "Kontextmenue_einrichten.cmd", dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const auto query = reg({"query", std::string(kKey)});
    EXPECT_EQ(query.exit_code, 0) << query.err;
    EXPECT_NE(query.out.find(kEntryText), std::string::npos) << query.out;
    const auto entry = exported_entry(dir);
    EXPECT_EQ(entry, expected_entry(program));
    command = command_of(entry);
  }
  {
    SCOPED_TRACE("a run that goes well");
    client.expect_merged_by(command);
    EXPECT_FALSE(fs::exists(program / "log.txt"));
  }
  {
    SCOPED_TRACE("a run with something to check: a broken export");
    const fs::path broken = client.path() / "Praemien.csv";
    test_support::write_file(broken, "[Allgemein]\r\nMandantenNr=12\r\n[Bewegungsdaten]\r\n1;1\r\n");
    const auto result = run_entry(command, client.path(), kClosingWithChecks);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string log = test_support::read_file(client.path() / "log.txt");
    const auto run = e2e::split_run(log);
    EXPECT_EQ(run.checks, (std::vector<std::string>{
                              std::string(e2e::kCheckHeading),
                              "    " + e2e::walk_path("Praemien.csv") + ": file skipped: Beraternummer not found"}));
    EXPECT_EQ(run.finished, e2e::finished(2));
    expect_console(result, log, kClosingWithChecks);
    fs::remove(broken);
  }
  {
    SCOPED_TRACE("a run that fails: a summary held open without sharing");
    client.expect_failure_by(command);
  }
  const fs::path moved = dir.path() / path_of("Kanzlei; A=B, 1^2! [Lohn]") / "datev_lodas";
  {
    SCOPED_TRACE("setup again after the program folder moved");
    fs::create_directories(moved.parent_path());
    fs::rename(program, moved);
    const auto result = run_script(moved / "Kontextmenue_einrichten.cmd", moved);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const auto entry = exported_entry(dir);
    EXPECT_EQ(entry, expected_entry(moved));
    const auto run = run_entry(command_of(entry), client.path(), "Fertig.");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_console(run, test_support::read_file(client.path() / "log.txt"), "Fertig.");
  }
  {
    // A "%" in the program's path would be read as a placeholder or a
    // variable when the entry runs: the setup refuses and the entry stays.
    // (Wine's cmd drops the "%" from a script's own path, so there the
    // setup finds no program beside it and refuses for that reason.)
    SCOPED_TRACE("setup in a folder with a percent sign");
    const fs::path percent = dir.path() / "Lohn 100%L" / "datev_lodas";
    place_zip(percent);
    const auto result = run_script(percent / "Kontextmenue_einrichten.cmd", percent);
    EXPECT_NE(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(exported_entry(dir), expected_entry(moved));
  }
  {
    SCOPED_TRACE("removal");
    const auto result = run_script(moved / "Kontextmenue_entfernen.cmd", moved);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(reg({"query", std::string(kKey)}).exit_code, 0);
    EXPECT_EQ(exported_entry(dir), std::vector<std::string>{});
    // Nothing left to remove is no error.
    const auto again = run_script(moved / "Kontextmenue_entfernen.cmd", moved);
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  }
}

// cmd reads a script in the console's code page, which differs between
// systems: the scripts hold ASCII only (umlauts in paths come from the
// system, as UTF-16), and the packaged copies end their lines in CR LF,
// without which cmd may miss a label.
TEST(ExplorerEntry, ScriptsAreAsciiWithCrLfLineEnds) {
  for (const auto& script : kScripts) {
    SCOPED_TRACE(script);
    const std::string source = test_support::read_file(fs::path(DATEV_LODAS_SOURCE_DIR) / "packaging" / script);
    const auto non_ascii = std::find_if(source.begin(), source.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x80 || (c < 0x20 && c != '\n' && c != '\r');
    });
    EXPECT_EQ(non_ascii, source.end()) << "at byte " << (non_ascii - source.begin());
    const fs::path packaged = fs::path(DATEV_LODAS_PACKAGING_DIR) / script;
    std::error_code ec;
    if (!fs::exists(packaged, ec)) continue;  // the package is made by Windows builds only
    const std::string bytes = test_support::read_file(packaged);
    ASSERT_TRUE(bytes.ends_with("\r\n"));
    for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) {
      ASSERT_TRUE(at > 0 && bytes[at - 1] == '\r') << "a line ends in LF alone at byte " << at;
    }
  }
}

}  // namespace
}  // namespace explorer_entry
