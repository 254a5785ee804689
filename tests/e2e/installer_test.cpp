// End-to-end: the Windows Installer package (.msi) of this build, installed,
// replaced by another build of the same version, upgraded by a newer build
// and removed by Windows' own msiexec, silently (/qn) as an office's IT
// deploys it; the Explorer entry that it writes is run as Explorer runs it
// (support/explorer_entry.h). The other builds are made for the tests
// (tests/CMakeLists.txt): the same version with a ProductCode of its own, and
// the next patch version with a program that differs from this build's.
//
// The package installs for the user who runs it, into
// %LOCALAPPDATA%\Programs\datev_lodas, and writes the same key as the
// scripts of the zip: the tests take the lock of the entry's tests
// (SetAsideEntry) and uninstall what they installed, also when they fail.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/explorer_entry.h"
#include "version.h"

namespace explorer_entry {
namespace {

using test_support::RunResult;
using test_support::TempDir;

const std::vector<std::string> kInstalledFiles = {"Kontextmenue_Aufruf.cmd", "LIESMICH.txt", "README.txt",
                                                  "datev_lodas.exe"};
constexpr std::string_view kShortcut = "datev_lodas LIESMICH.lnk";

fs::path environment_folder(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read on one thread
  return path_of(value != nullptr ? value : "");
}

fs::path programs_folder() { return environment_folder("LOCALAPPDATA") / "Programs"; }
fs::path install_folder() { return programs_folder() / "datev_lodas"; }
fs::path start_menu() { return environment_folder("APPDATA") / "Microsoft" / "Windows" / "Start Menu" / "Programs"; }

// A path of the build machine as msiexec takes it (drive Z: under Wine).
std::string msi_path(const char* built) { return text_of(fs::absolute(fs::path(built)).make_preferred()); }

RunResult msiexec(std::vector<std::string> args) {
  return test_support::run_process(system_program("msiexec.exe"), {.args = std::move(args)});
}

// An entry under "Apps" (the Uninstall keys of the user and the machine)
// whose name is datev_lodas and whose publisher is nuvra.
struct AppsEntry {
  std::string product_code;  // the key's name
  std::string version;
  std::string install_source;
};

std::vector<AppsEntry> apps_entries() {
  std::vector<AppsEntry> found;
  for (const std::string root : {"HKCU", "HKLM"}) {
    const auto query = reg({"query", root + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s"});
    if (query.exit_code != 0) continue;
    // "HKEY_...\{code}" lines, each followed by "    name    type    data" lines.
    AppsEntry entry;
    bool name = false;
    bool publisher = false;
    const auto take = [&] {
      if (name && publisher) found.push_back(entry);
      entry = {};
      name = publisher = false;
    };
    std::size_t start = 0;
    while (start < query.out.size()) {
      std::size_t end = query.out.find('\n', start);
      if (end == std::string::npos) end = query.out.size();
      std::string line = query.out.substr(start, end - start);
      start = end + 1;
      if (line.ends_with('\r')) line.pop_back();
      if (line.starts_with("HKEY_")) {
        take();
        entry.product_code = line.substr(line.rfind('\\') + 1);
        continue;
      }
      if (!line.starts_with("    ")) continue;
      const std::size_t type = line.find("    ", 4);
      if (type == std::string::npos) continue;
      const std::string value_name = line.substr(4, type - 4);
      const std::size_t data = line.find("    ", type + 4);
      const std::string value = data == std::string::npos ? std::string() : line.substr(data + 4);
      if (value_name == "DisplayName") name = value == "datev_lodas";
      if (value_name == "Publisher") publisher = value == "nuvra";
      if (value_name == "DisplayVersion") entry.version = value;
      if (value_name == "InstallSource") entry.install_source = value;
    }
    take();
  }
  return found;
}

// The files in `folder`, by name, each as "name: size, hash of the content".
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    const std::string content = test_support::read_file(item.path());
    files.push_back(text_of(item.path().filename()) + ": " + std::to_string(content.size()) + " bytes, hash " +
                    std::to_string(std::hash<std::string>{}(content)));
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string lower_case(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Whether an installed datev_lodas came from elsewhere than this build's
// packages: then the installation is the machine's, not a test's.
bool installed_from_elsewhere() {
  const auto folder_of = [](const char* msi) {
    return lower_case(text_of(fs::absolute(fs::path(msi)).make_preferred().parent_path()) + "\\");
  };
  const std::vector<std::string> here = {folder_of(DATEV_LODAS_MSI), folder_of(DATEV_LODAS_REBUILT_MSI),
                                         folder_of(DATEV_LODAS_NEWER_MSI)};
  const auto entries = apps_entries();
  return std::any_of(entries.begin(), entries.end(), [&](const AppsEntry& entry) {
    return std::find(here.begin(), here.end(), lower_case(entry.install_source)) == here.end();
  });
}

// Removes every installed datev_lodas when made (the leftovers of a test run
// that was killed) and when it dies (what the test installed, whatever
// happened). Made only where installed_from_elsewhere() is false.
class Uninstalls {
 public:
  Uninstalls() { uninstall_all(); }
  ~Uninstalls() { uninstall_all(); }
  Uninstalls(const Uninstalls&) = delete;
  Uninstalls& operator=(const Uninstalls&) = delete;

 private:
  static void uninstall_all() {
    for (const auto& entry : apps_entries()) msiexec({"/x", entry.product_code, "/qn"});
  }
};

// Whether `bytes` hold `text` in ASCII or in UTF-16 (a shortcut may name
// its target in either).
bool holds_text(const std::string& bytes, std::string_view text) {
  std::string utf16;
  for (const char c : text) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  return bytes.find(text) != std::string::npos || bytes.find(utf16) != std::string::npos;
}

TEST(Installer, InstallRunUpgradeAndUninstall) {
  if (!e2e::is_windows()) GTEST_SKIP() << "Windows Installer packages exist on Windows only";
  const SetAsideEntry set_aside;
  if (installed_from_elsewhere()) GTEST_SKIP() << "datev_lodas is installed on this machine; the test would remove it";
  const Uninstalls uninstalls;
  TempDir dir;
  const ClientFolder client(dir.path());
  std::error_code ec;
  const bool had_programs_folder = fs::exists(programs_folder(), ec);

  {
    // The same key: the package's values replace the script's, and one
    // entry remains, the package's.
    SCOPED_TRACE("the entry set up from the zip beforehand");
    const fs::path zip = dir / "zip" / "datev_lodas";
    place_zip(zip);
    const auto result = run_script(zip / "Kontextmenue_einrichten.cmd", zip);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(exported_entry(dir), expected_entry(zip));
  }
  std::string command;
  {
    SCOPED_TRACE("install");
    const auto result = msiexec({"/i", msi_path(DATEV_LODAS_MSI), "/qn"});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const auto files = files_in(install_folder());
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.substr(0, file.find(':')));
    EXPECT_EQ(names, kInstalledFiles);
    EXPECT_EQ(files, files_in(DATEV_LODAS_MSI_FILES));
    const auto entry = exported_entry(dir);
    EXPECT_EQ(entry, expected_entry(install_folder()));
    command = command_of(entry);
    const auto apps = apps_entries();
    ASSERT_EQ(apps.size(), 1U);
    EXPECT_EQ(apps[0].version, converter::kVersion);
    const std::string shortcut = test_support::read_file(start_menu() / kShortcut);
    EXPECT_TRUE(holds_text(shortcut, "LIESMICH.txt")) << "the shortcut does not lead to LIESMICH.txt";
  }
  {
    SCOPED_TRACE("a run through the installed entry");
    client.expect_merged_by(command);
    EXPECT_FALSE(fs::exists(install_folder() / "log.txt"));
  }
  {
    SCOPED_TRACE("a run through the installed entry that fails");
    client.expect_failure_by(command);
  }
  {
    SCOPED_TRACE("another build of the same version installed over it");
    const std::string first = apps_entries().at(0).product_code;
    const auto result = msiexec({"/i", msi_path(DATEV_LODAS_REBUILT_MSI), "/qn"});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const auto apps = apps_entries();
    ASSERT_EQ(apps.size(), 1U);
    EXPECT_NE(apps[0].product_code, first);
    EXPECT_EQ(apps[0].version, converter::kVersion);
    // Its files lie in "files" beside it (tests/CMakeLists.txt): each strip
    // of the program gives it a time stamp of its own.
    EXPECT_EQ(files_in(install_folder()), files_in(fs::path(DATEV_LODAS_REBUILT_MSI).parent_path() / "files"));
  }
  {
    SCOPED_TRACE("a newer build installed over it");
    const auto result = msiexec({"/i", msi_path(DATEV_LODAS_NEWER_MSI), "/qn"});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const auto apps = apps_entries();
    ASSERT_EQ(apps.size(), 1U);
    EXPECT_EQ(apps[0].version, DATEV_LODAS_NEWER_VERSION);
    const auto files = files_in(install_folder());
    EXPECT_EQ(files, files_in(DATEV_LODAS_NEWER_MSI_FILES));
    EXPECT_NE(files, files_in(DATEV_LODAS_MSI_FILES)) << "the newer build's program is not in place";
    EXPECT_EQ(exported_entry(dir), expected_entry(install_folder()));
    std::vector<std::string> shortcuts;
    for (const auto& item : fs::directory_iterator(start_menu())) {
      if (text_of(item.path().filename()).starts_with("datev_lodas")) shortcuts.push_back(text_of(item.path()));
    }
    EXPECT_EQ(shortcuts, std::vector<std::string>{text_of(start_menu() / kShortcut)});
    client.expect_merged_by(command);
  }
  {
    SCOPED_TRACE("the older build again: refused, the newer stays");
    const auto result = msiexec({"/i", msi_path(DATEV_LODAS_MSI), "/qn"});
    EXPECT_NE(result.exit_code, 0);
    const auto apps = apps_entries();
    ASSERT_EQ(apps.size(), 1U);
    EXPECT_EQ(apps[0].version, DATEV_LODAS_NEWER_VERSION);
    EXPECT_EQ(files_in(install_folder()), files_in(DATEV_LODAS_NEWER_MSI_FILES));
  }
  {
    // Also the entry that the zip's script had set up is gone: it was the
    // same key.
    SCOPED_TRACE("uninstall");
    const auto result = msiexec({"/x", msi_path(DATEV_LODAS_NEWER_MSI), "/qn"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_FALSE(fs::exists(install_folder(), ec));
    EXPECT_EQ(fs::exists(programs_folder(), ec), had_programs_folder);
    EXPECT_FALSE(fs::exists(start_menu() / kShortcut, ec));
    EXPECT_NE(reg({"query", std::string(kKey)}).exit_code, 0);
    EXPECT_TRUE(apps_entries().empty());
    // What the program wrote in the client's folder stays.
    EXPECT_TRUE(fs::exists(client.path() / "log.txt", ec));
    EXPECT_TRUE(fs::exists(client.path() / "Zusammenfassung_4711_12.csv", ec));
  }
}

// Explorer takes %1, %V, %L, ... in the entry's command for placeholders and
// cmd takes %name% for a variable: a folder with a "%", given to msiexec,
// is refused before anything is installed.
TEST(Installer, RefusesAFolderWithAPercentSign) {
  if (!e2e::is_windows()) GTEST_SKIP() << "Windows Installer packages exist on Windows only";
  const SetAsideEntry set_aside;
  if (installed_from_elsewhere()) GTEST_SKIP() << "datev_lodas is installed on this machine; the test would remove it";
  const Uninstalls uninstalls;
  TempDir dir;
  const fs::path folder = dir / "Lohn100%L" / "datev_lodas";
  const auto result = msiexec({"/i", msi_path(DATEV_LODAS_MSI), "/qn", "INSTALLDIR=" + text_of(folder)});
  EXPECT_NE(result.exit_code, 0);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(folder.parent_path(), ec));
  EXPECT_NE(reg({"query", std::string(kKey)}).exit_code, 0);
  EXPECT_TRUE(apps_entries().empty());
}

}  // namespace
}  // namespace explorer_entry
