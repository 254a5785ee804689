// End-to-end: where the program starts and what it writes to standard
// output. Started in the Windows folder (a scheduled task without a start
// folder) it refuses at once; output that goes to a file or a pipe is the
// UTF-8 of log.txt byte for byte, umlauts included.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::import_file;
using test_support::TempDir;

// The names of the files directly in `folder` that the program writes.
std::vector<std::string> output_files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "log.txt" || name.starts_with("Zusammenfassung")) names.push_back(name);
  }
  return e2e::sorted(std::move(names));
}

TEST(WindowsFolder, RunInTheWindowsFolderOrBelowItIsRefused) {
  if (!e2e::is_windows()) GTEST_SKIP() << "the Windows folder exists on Windows only";
  const char* root = std::getenv("SystemRoot");  // NOLINT(concurrency-mt-unsafe): read on one thread
  ASSERT_NE(root, nullptr);
  for (const fs::path& folder : {fs::path(root), fs::path(root) / "system32", fs::path(root) / "Temp"}) {
    SCOPED_TRACE(folder.string());
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    const auto before = output_files_in(folder);
    const auto result = test_support::run_process(e2e::program_path(),
                                                  {.cwd = folder, .env = {{"DATEV_LODAS_BACKTRACE", std::nullopt}}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    // One line that says why.
    EXPECT_TRUE(result.err.starts_with("Error: The working folder ")) << result.err;
    EXPECT_NE(result.err.find("Windows folder"), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_EQ(output_files_in(folder), before);
  }
}

// Standard output that is no console gets the bytes of log.txt: UTF-8,
// whatever the console's code page would be.
TEST(ConsoleOutput, RedirectedOutputIsTheUtf8OfTheLog) {
  TempDir dir;
  const std::string name = "Pr\xC3\xA4mien_Oktober.csv";
  const std::string other = "\xE2\x82\xAC_\xF0\x9F\x98\x80.txt";
  test_support::write_file(dir.path() / fs::path(std::u8string(name.begin(), name.end())),
                           import_file("4711", "12", "1;a\r\n").bytes());
  test_support::write_file(dir.path() / fs::path(std::u8string(other.begin(), other.end())),
                           import_file("4711", "12", "2;b\r\n").bytes());
  const auto result = e2e::run_plain(dir);
  e2e::expect_ok(dir, result);  // standard output equals log.txt byte for byte
  EXPECT_NE(result.out.find(" Reading file " + name + "\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" Reading file " + other + "\n"), std::string::npos) << result.out;
}

}  // namespace
