// Helpers of the tests of the entry "LODAS-Dateien hier zusammenfassen" in
// Explorer's context menu, which the scripts of the zip and the .msi set up:
// reading the entry from the registry, the entry that the setup script
// writes, running the entry's command as Explorer runs it, and a client
// folder to run it in. Explorer itself cannot run under Wine; the tests do
// what it does for such an entry: they start the entry's command as a
// command line, with the clicked folder as the working folder, and give it a
// key when it asks for one. Windows only (the callers skip elsewhere).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/e2e.h"
#include "support/held_range.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace explorer_entry {

namespace fs = std::filesystem;

inline constexpr std::string_view kKey = "HKCU\\Software\\Classes\\Directory\\Background\\shell\\datev_lodas";
inline constexpr std::string_view kEntryText = "LODAS-Dateien hier zusammenfassen";

// A path from UTF-8 text, and the UTF-8 text of a path.
fs::path path_of(std::string_view utf8);
std::string text_of(const fs::path& path);

// `name` in the system folder (System32) of %SystemRoot%.
std::string system_program(std::string_view name);

// Runs the system's reg.exe with `args`.
test_support::RunResult reg(std::vector<std::string> args);

// The scripts of the zip beside the program.
extern const std::vector<std::string> kScripts;

// The zip's program and scripts (the build's copies), placed in `folder`.
void place_zip(const fs::path& folder);

// A script run as Explorer runs it on a double-click, with `cwd` as the
// working folder; its pause gets the end of its input at once.
test_support::RunResult run_script(const fs::path& script, const fs::path& cwd);

// The keys and values of the entry as `reg export` writes them (UTF-16):
// "[key]" and "name=data" lines, data in the escaped form of a .reg file,
// without the header and the empty lines. Empty when there is no entry.
// `scratch` holds the exported file.
std::vector<std::string> exported_entry(const test_support::TempDir& scratch);

// The entry that the setup script writes when it lies in `folder`: the menu
// text, and a command that names no file but the script beside the program.
std::vector<std::string> expected_entry(const fs::path& folder);

// The command of an exported entry, unescaped; a test failure when it has none.
std::string command_of(const std::vector<std::string>& entry);

// The entry's command run as Explorer runs it for a click into `folder`; a
// key is fed once the closing line is out.
test_support::RunResult run_entry(const std::string& command, const fs::path& folder, std::string_view closing);

// Checks the console after a run of the entry: the program's records (the
// bytes of log.txt), the closing line and the system's prompt to press a key,
// on a line of its own (its words differ between systems), and that the
// window waited for the key.
void expect_console(const test_support::RunResult& result, const std::string& log, std::string_view closing);

// The entry and the installed package of the machine, kept away from the
// test for its length: the constructor waits until no other test works on
// them (CTest runs tests side by side in one Wine prefix, and every test of
// the entry or the package works on the same key, the same folder and the
// same installer), then sets aside an entry that the machine has; the
// destructor deletes the entry and puts back what was set aside.
class SetAsideEntry {
 public:
  SetAsideEntry();
  ~SetAsideEntry();
  SetAsideEntry(const SetAsideEntry&) = delete;
  SetAsideEntry& operator=(const SetAsideEntry&) = delete;

 private:
  std::optional<test_support::HeldRange> lock_;
  test_support::TempDir scratch_;
  bool saved_ = false;
};

// A client's folder `Kunden\Mandant Müller & Söhne (2026)` in `base`, with
// two import files (one in a subfolder) of two clients of one consultant.
class ClientFolder {
 public:
  explicit ClientFolder(const fs::path& base);

  const fs::path& path() const { return path_; }

  // Runs `command` as Explorer runs it for a click into the folder and
  // checks a run that went well: both files merged, each into its summary,
  // the records on the console, then `Fertig.` and the prompt.
  void expect_merged_by(const std::string& command) const;

  // Runs `command` while a summary is held open without sharing and checks
  // that the run failed on it and the window closed with `Fehler: siehe
  // log.txt`. Where the system enforces no sharing modes, nothing.
  void expect_failure_by(const std::string& command) const;

 private:
  fs::path path_;
  e2e::Import lohn_;
  e2e::Import stunden_;
};

}  // namespace explorer_entry
