/*
 * Checks the context menu entry through the same system tools that set it up and run it. reg.exe
 * exports the registry key, and exported_entry turns the export into the line form that
 * expected_entry builds, so the two can be compared directly. command_of undoes the escaping to
 * get a command line, which run_entry starts in a client folder. ClientFolder then compares exit
 * code, console, log and summaries. The registry key is state of the whole machine, so
 * SetAsideEntry has to live around the code that changes it.
 */
#include "support/explorer_entry.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/windows_rules.h"
#include "support/platform_caps.h"

namespace explorer_entry {

namespace {

using test_support::RunResult;
using test_support::TempDir;

// Left without its closing bracket, so that callers can append either "]" or "\\command]". The
// root is spelled out because reg.exe writes it so in an export, even when asked for HKCU.
constexpr std::string_view kExportedKey =
    "[HKEY_CURRENT_USER\\Software\\Classes\\Directory\\Background\\shell\\datev_lodas";

// A string value as a .reg file writes it.
std::string reg_string(std::string_view value) {
  std::string quoted = "\"";
  for (const char c : value) {
    // The path C:\a becomes "C:\\a", quotes included.
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

}  // namespace

const std::vector<std::string> kScripts = {"Kontextmenue_einrichten.cmd", "Kontextmenue_Aufruf.cmd",
                                           "Kontextmenue_entfernen.cmd"};

// Goes through char8_t, because on Windows a path built from plain char is read in the active code
// page, which would garble umlauts.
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

// copy_file without options fails on an existing target, so `folder` must not hold these files
// yet.
void place_zip(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(e2e::program_path(), folder / "datev_lodas.exe");
  for (const auto& script : kScripts) fs::copy_file(fs::path(DATEV_LODAS_PACKAGING_DIR) / script, folder / script);
}

RunResult run_script(const fs::path& script, const fs::path& cwd) {
  // With /s, cmd strips the first and the last quote after /c and keeps the rest, so the inner
  // pair still guards a script path with spaces or an ampersand.
  return test_support::run_command_line(
      "\"" + system_program("cmd.exe") + "\" /d /s /c \"\"" + text_of(script) + "\"\"", {.cwd = cwd});
}

std::vector<std::string> exported_entry(const TempDir& scratch) {
  const fs::path file = scratch / "entry.reg";
  std::error_code ec;
  fs::remove(file, ec);
  if (reg({"export", std::string(kKey), text_of(file), "/y"}).exit_code != 0) return {};
  const std::string bytes = test_support::read_file(file);
  std::u16string units;
  // Joins little-endian byte pairs: 64 00 becomes u'd'. The unsigned casts stop bytes from 0x80 up
  // from being sign-extended into the other half.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8U));
  }
  // A byte order mark left in place would stand before the header line, and the starts_with test
  // below would no longer drop that line.
  if (units.starts_with(u"\uFEFF")) units.erase(0, 1);
  const std::string text = converter::platform::wtf8_from_utf16(units);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line end runs to the end of the text; start then passes text.size()
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    if (!line.empty() && !line.starts_with("Windows Registry Editor")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> expected_entry(const fs::path& folder) {
  // /d skips AutoRun commands, and /v:off keeps an exclamation mark in a folder name literal.
  const std::string command = "\"" + system_program("cmd.exe") + "\" /d /v:off /s /c \"\"" +
                              text_of(folder / "Kontextmenue_Aufruf.cmd") + "\"\"";
  return {std::string(kExportedKey) + "]", "@=" + reg_string(kEntryText), std::string(kExportedKey) + "\\command]",
          "@=" + reg_string(command)};
}

std::string command_of(const std::vector<std::string>& entry) {
  const std::string head = std::string(kExportedKey) + "\\command]";
  for (std::size_t i = 0; i + 1 < entry.size(); ++i) {
    if (entry[i] != head || !entry[i + 1].starts_with("@=\"")) continue;
    // Cuts off the three characters @=" in front and the closing quote: of @="ab", six characters
    // long, two remain from index 3.
    const std::string_view data = std::string_view(entry[i + 1]).substr(3, entry[i + 1].size() - 4);
    std::string command;
    for (std::size_t at = 0; at < data.size(); ++at) {
      // The reverse of reg_string: a backslash is skipped and the character after it taken as it
      // is, so an escaped backslash yields one.
      if (data[at] == '\\' && at + 1 < data.size()) ++at;
      command.push_back(data[at]);
    }
    return command;
  }
  ADD_FAILURE() << "the entry has no command";
  return {};
}

RunResult run_entry(const std::string& command, const fs::path& folder, std::string_view closing) {
  return test_support::run_command_line(command, {.cwd = folder,
                                                  .env = {{"DATEV_LODAS_BACKTRACE", std::nullopt}},
                                                  .input = "x",
                                                  .input_after = std::string(closing) + "\r\n"});
}

void expect_console(const RunResult& result, const std::string& log, std::string_view closing) {
  // Must hold before the substr below, which throws when the log is longer than the output. A
  // failed ASSERT leaves only this function; the caller goes on.
  ASSERT_TRUE(result.out.starts_with(log)) << result.out;
  const std::string_view rest = std::string_view(result.out).substr(log.size());
  const std::string line = std::string(closing) + "\r\n";
  ASSERT_TRUE(rest.starts_with(line)) << rest;
  std::string_view prompt = rest.substr(line.size());
  // One line end after the prompt is allowed; a line feed still left means that the prompt spans
  // several lines.
  if (prompt.ends_with("\r\n")) prompt.remove_suffix(2);
  EXPECT_FALSE(prompt.empty()) << rest;
  EXPECT_EQ(prompt.find('\n'), std::string_view::npos) << rest;
  EXPECT_TRUE(result.waited_for_input) << "the window did not wait for a key";
}

SetAsideEntry::SetAsideEntry() {
  // The lock is a byte of a file in the temporary folder, which the system
  // releases when its holder ends, however it ends.
  const fs::path file = fs::temp_directory_path() / "datev_lodas_explorer_entry.lock";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(8);
  // Each emplace destroys the previous HeldRange, closing its file, before it tries again. The
  // attempt itself never waits, hence the sleep.
  while (!lock_.emplace(file, 0, 1).is_locked()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "another test held " << file << " for eight minutes";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (reg({"query", std::string(kKey)}).exit_code == 0) {
    saved_ = reg({"export", std::string(kKey), text_of(scratch_ / "saved.reg"), "/y"}).exit_code == 0;
  }
  reg({"delete", std::string(kKey), "/f"});
}

SetAsideEntry::~SetAsideEntry() {
  // An import merges into an existing key, so the test's entry goes first. lock_ is declared
  // before scratch_ and destroyed after it, so the lock covers the restore too.
  reg({"delete", std::string(kKey), "/f"});
  if (saved_) reg({"import", text_of(scratch_ / "saved.reg")});
}

// The umlauts, spaces, ampersand and parentheses in the name put the quoting and encoding of the
// command to the test.
ClientFolder::ClientFolder(const fs::path& base)
    : path_(base / "Kunden" / path_of("Mandant M\xC3\xBCller & S\xC3\xB6hne (2026)")),
      lohn_(e2e::import_file("4711", "12", "1;a\r\n2;b\r\n")),
      stunden_(e2e::import_file("4711", "34", "3;c\r\n")) {
  test_support::write_file(path_ / "Lohn.csv", lohn_.bytes());
  test_support::write_file(path_ / "Stunden" / "Woche 40.csv", stunden_.bytes());
}

void ClientFolder::expect_merged_by(const std::string& command) const {
  const auto result = run_entry(command, path_, "Fertig.");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string log = test_support::read_file(path_ / "log.txt");
  const auto run = e2e::split_run(log);
  // Compared sorted, so the order in which the files were read does not matter.
  EXPECT_EQ(e2e::sorted(run.read_order()),
            e2e::sorted(std::vector<std::string>{"Lohn.csv", "Woche 40.csv", "log.txt"}));
  EXPECT_EQ(run.finished, e2e::finished(2));
  expect_console(result, log, "Fertig.");
  EXPECT_EQ(test_support::read_file(path_ / "Zusammenfassung_4711_12.csv"), e2e::summary(lohn_.header, {lohn_.body}));
  EXPECT_EQ(test_support::read_file(path_ / "Zusammenfassung_4711_34.csv"),
            e2e::summary(stunden_.header, {stunden_.body}));
}

void ClientFolder::expect_failure_by(const std::string& command) const {
  if (!test_support::enforces_sharing_modes()) return;
  RunResult result;
  {
    // Held until run_entry has returned, and released by the end of the block before the results
    // are checked.
    const test_support::HeldFile held(path_ / "Zusammenfassung_4711_12.csv", test_support::HeldFile::Sharing::None);
    ASSERT_TRUE(held.is_open());
    result = run_entry(command, path_, "Fehler: siehe log.txt");
  }
  EXPECT_EQ(result.exit_code, 1);
  e2e::expect_os_error_report(result.err, "Error: IoError occurred");
  const std::string log = test_support::read_file(path_ / "log.txt");
  const auto messages = e2e::messages_of(log);
  // Guards back(), which is undefined on an empty vector.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), e2e::write_failure("Zusammenfassung_4711_12.csv", e2e::caused_by(result.err)));
  expect_console(result, log, "Fehler: siehe log.txt");
}

}  // namespace explorer_entry
