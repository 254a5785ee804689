// End-to-end: the entry "LODAS-Dateien hier zusammenfassen" in Explorer's
// context menu of a folder's background, which the scripts of the Windows
// package set up and remove. Explorer itself cannot run here; the test does
// what it does for such an entry: it reads the entry's command from the
// registry and starts it as a command line, with the clicked folder as the
// working folder, and gives it a key when it asks for one.
//
// Every step works on the one key of the entry, so they form one test: CTest
// runs tests side by side in the same Wine prefix.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows_rules.h"
#include "support/e2e.h"
#include "support/platform_caps.h"

namespace {

namespace fs = std::filesystem;
using e2e::import_file;
using test_support::HeldFile;
using test_support::RunResult;
using test_support::TempDir;

constexpr std::string_view kKey = "HKCU\\Software\\Classes\\Directory\\Background\\shell\\datev_lodas";
constexpr std::string_view kExportedKey =
    "[HKEY_CURRENT_USER\\Software\\Classes\\Directory\\Background\\shell\\datev_lodas";
constexpr std::string_view kEntryText = "LODAS-Dateien hier zusammenfassen";
const std::vector<std::string> kScripts = {"Kontextmenue_einrichten.cmd", "Kontextmenue_Aufruf.cmd",
                                           "Kontextmenue_entfernen.cmd"};

fs::path path_of(std::string_view utf8) { return {std::u8string(utf8.begin(), utf8.end())}; }

std::string text_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

std::string system_program(std::string_view name) {
  const char* root = std::getenv("SystemRoot");  // NOLINT(concurrency-mt-unsafe): read on one thread
  return std::string(root != nullptr ? root : "C:\\Windows") + "\\System32\\" + std::string(name);
}

RunResult reg(std::vector<std::string> args) {
  return test_support::run_process(system_program("reg.exe"), {.args = std::move(args)});
}

// The keys and values of the entry as `reg export` writes them (UTF-16):
// "[key]" and "name=data" lines, data in the escaped form of a .reg file,
// without the header and the empty lines. Empty when there is no entry.
std::vector<std::string> exported_entry(const TempDir& scratch) {
  const fs::path file = scratch / "entry.reg";
  std::error_code ec;
  fs::remove(file, ec);
  if (reg({"export", std::string(kKey), text_of(file), "/y"}).exit_code != 0) return {};
  const std::string bytes = test_support::read_file(file);
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8U));
  }
  if (units.starts_with(u"\uFEFF")) units.erase(0, 1);
  const std::string text = converter::platform::wtf8_from_utf16(units);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    if (!line.empty() && !line.starts_with("Windows Registry Editor")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A string value as a .reg file writes it.
std::string reg_string(std::string_view value) {
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// The entry that the setup script writes when it lies in `folder`: the menu
// text, and a command that names no file but the script beside the program.
std::vector<std::string> expected_entry(const fs::path& folder) {
  const std::string command = "\"" + system_program("cmd.exe") + "\" /d /v:off /s /c \"\"" +
                              text_of(folder / "Kontextmenue_Aufruf.cmd") + "\"\"";
  return {std::string(kExportedKey) + "]", "@=" + reg_string(kEntryText), std::string(kExportedKey) + "\\command]",
          "@=" + reg_string(command)};
}

// The command of an exported entry, unescaped.
std::string command_of(const std::vector<std::string>& entry) {
  const std::string head = std::string(kExportedKey) + "\\command]";
  for (std::size_t i = 0; i + 1 < entry.size(); ++i) {
    if (entry[i] != head || !entry[i + 1].starts_with("@=\"")) continue;
    const std::string_view data = std::string_view(entry[i + 1]).substr(3, entry[i + 1].size() - 4);
    std::string command;
    for (std::size_t at = 0; at < data.size(); ++at) {
      if (data[at] == '\\' && at + 1 < data.size()) ++at;
      command.push_back(data[at]);
    }
    return command;
  }
  ADD_FAILURE() << "the entry has no command";
  return {};
}

// The entry of the machine the tests run on, set aside for the test's length
// and put back afterwards, so that every test run starts without one.
class SetAsideEntry {
 public:
  SetAsideEntry() {
    if (reg({"query", std::string(kKey)}).exit_code == 0) {
      saved_ = reg({"export", std::string(kKey), text_of(scratch_ / "saved.reg"), "/y"}).exit_code == 0;
    }
    reg({"delete", std::string(kKey), "/f"});
  }
  ~SetAsideEntry() {
    reg({"delete", std::string(kKey), "/f"});
    if (saved_) reg({"import", text_of(scratch_ / "saved.reg")});
  }
  SetAsideEntry(const SetAsideEntry&) = delete;
  SetAsideEntry& operator=(const SetAsideEntry&) = delete;

 private:
  TempDir scratch_;
  bool saved_ = false;
};

// The window's closing line after a run that went well and logged a list of
// what to check before importing.
constexpr std::string_view kClosingWithChecks =
    "Fertig. Vor dem Import bitte die Liste \"Check before importing\" oben oder in log.txt lesen.";

// The package's program and scripts, placed in `folder`.
void install(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(e2e::program_path(), folder / "datev_lodas.exe");
  for (const auto& script : kScripts) fs::copy_file(fs::path(DATEV_LODAS_PACKAGING_DIR) / script, folder / script);
}

// A script run as Explorer runs it on a double-click, with `cwd` as the
// working folder; its pause gets the end of its input at once.
RunResult run_script(const fs::path& script, const fs::path& cwd) {
  return test_support::run_command_line(
      "\"" + system_program("cmd.exe") + "\" /d /s /c \"\"" + text_of(script) + "\"\"", {.cwd = cwd});
}

// The entry's command run as Explorer runs it for a click into `folder`; a
// key is fed once the closing line is out.
RunResult run_entry(const std::string& command, const fs::path& folder, std::string_view closing) {
  return test_support::run_command_line(command, {.cwd = folder,
                                                  .env = {{"DATEV_LODAS_BACKTRACE", std::nullopt}},
                                                  .input = "x",
                                                  .input_after = std::string(closing) + "\r\n"});
}

// The console after a run of the entry: the program's records (the bytes of
// log.txt), the closing line and the system's prompt to press a key, on a
// line of its own (its words differ between systems).
void expect_console(const RunResult& result, const std::string& log, std::string_view closing) {
  ASSERT_TRUE(result.out.starts_with(log)) << result.out;
  const std::string_view rest = std::string_view(result.out).substr(log.size());
  const std::string line = std::string(closing) + "\r\n";
  ASSERT_TRUE(rest.starts_with(line)) << rest;
  std::string_view prompt = rest.substr(line.size());
  if (prompt.ends_with("\r\n")) prompt.remove_suffix(2);
  EXPECT_FALSE(prompt.empty()) << rest;
  EXPECT_EQ(prompt.find('\n'), std::string_view::npos) << rest;
  EXPECT_TRUE(result.waited_for_input) << "the window did not wait for a key";
}

TEST(ExplorerEntry, SetUpRunInAClientFolderMoveAndRemove) {
  if (!e2e::is_windows()) GTEST_SKIP() << "Explorer's context menu and cmd exist on Windows only";
  const SetAsideEntry set_aside;
  TempDir dir;
  const fs::path program = dir / "Programme (x86)" / path_of("B\xC3\xBCro Lohn & Gehalt") / "datev_lodas";
  install(program);
  const fs::path client = dir / "Kunden" / path_of("Mandant M\xC3\xBCller & S\xC3\xB6hne (2026)");
  const auto lohn = import_file("4711", "12", "1;a\r\n2;b\r\n");
  const auto stunden = import_file("4711", "34", "3;c\r\n");
  test_support::write_file(client / "Lohn.csv", lohn.bytes());
  test_support::write_file(client / "Stunden" / "Woche 40.csv", stunden.bytes());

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
    const auto result = run_entry(command, client, "Fertig.");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string log = test_support::read_file(client / "log.txt");
    const auto run = e2e::split_run(log);
    EXPECT_EQ(e2e::sorted(run.read_order()),
              e2e::sorted(std::vector<std::string>{"Lohn.csv", "Woche 40.csv", "log.txt"}));
    EXPECT_EQ(run.finished, e2e::finished(2));
    expect_console(result, log, "Fertig.");
    EXPECT_EQ(test_support::read_file(client / "Zusammenfassung_4711_12.csv"), e2e::summary(lohn.header, {lohn.body}));
    EXPECT_EQ(test_support::read_file(client / "Zusammenfassung_4711_34.csv"),
              e2e::summary(stunden.header, {stunden.body}));
    EXPECT_FALSE(fs::exists(program / "log.txt"));
  }
  {
    SCOPED_TRACE("a run with something to check: a broken export");
    test_support::write_file(client / "Praemien.csv", "[Allgemein]\r\nMandantenNr=12\r\n[Bewegungsdaten]\r\n1;1\r\n");
    const auto result = run_entry(command, client, kClosingWithChecks);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string log = test_support::read_file(client / "log.txt");
    const auto run = e2e::split_run(log);
    EXPECT_EQ(run.checks, (std::vector<std::string>{
                              std::string(e2e::kCheckHeading),
                              "    " + e2e::walk_path("Praemien.csv") + ": file skipped: Beraternummer not found"}));
    EXPECT_EQ(run.finished, e2e::finished(2));
    expect_console(result, log, kClosingWithChecks);
    fs::remove(client / "Praemien.csv");
  }
  if (test_support::enforces_sharing_modes()) {
    SCOPED_TRACE("a run that fails: a summary held open without sharing");
    RunResult result;
    {
      const HeldFile held(client / "Zusammenfassung_4711_12.csv", HeldFile::Sharing::None);
      ASSERT_TRUE(held.is_open());
      result = run_entry(command, client, "Fehler: siehe log.txt");
    }
    EXPECT_EQ(result.exit_code, 1);
    e2e::expect_os_error_report(result.err, "Error: IoError occurred");
    const std::string log = test_support::read_file(client / "log.txt");
    const auto messages = e2e::messages_of(log);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), e2e::write_failure("Zusammenfassung_4711_12.csv", e2e::caused_by(result.err)));
    expect_console(result, log, "Fehler: siehe log.txt");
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
    const auto run = run_entry(command_of(entry), client, "Fertig.");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_console(run, test_support::read_file(client / "log.txt"), "Fertig.");
  }
  {
    // A "%" in the program's path would be read as a placeholder or a
    // variable when the entry runs: the setup refuses and the entry stays.
    // (Wine's cmd drops the "%" from a script's own path, so there the
    // setup finds no program beside it and refuses for that reason.)
    SCOPED_TRACE("setup in a folder with a percent sign");
    const fs::path percent = dir.path() / "Lohn 100%L" / "datev_lodas";
    install(percent);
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
