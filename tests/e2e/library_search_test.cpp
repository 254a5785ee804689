// End-to-end: the program is started in a folder of files from elsewhere, and
// often lies in it. Libraries planted there, and beside the program, under the
// names of the system libraries that it or the system on its behalf may load
// are never loaded: system libraries come from the system folder only.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/platform_caps.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunOptions;
using test_support::TempDir;

// The random source (bcrypt, and the libraries behind it and behind
// RtlGenRandom) and the call-stack helper that debugging tools use; none of
// them is one of Windows' known libraries, which are always taken from the
// system folder.
constexpr std::array<const char*, 4> kPlantedNames = {"bcrypt.dll", "bcryptprimitives.dll", "cryptbase.dll",
                                                      "dbghelp.dll"};

// The marks ("<library>.loaded") that planted libraries left in `folder`;
// removed, so that the next look sees new marks only.
std::vector<std::string> take_marks(const fs::path& folder) {
  std::vector<std::string> marks;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".loaded") marks.push_back(entry.path().filename().string());
  }
  for (const auto& mark : marks) fs::remove(folder / mark);
  return marks;
}

TEST(LibrarySearch, LibrariesBesideTheProgramOrInTheWorkingFolderAreNotLoaded) {
  if (!test_support::is_windows()) {
    GTEST_SKIP() << "Windows' library search order; POSIX loaders search neither the program's nor the "
                    "working folder";
  }
  TempDir dir;
  const fs::path program_folder = dir / "program";
  const fs::path work = dir / "work";
  fs::create_directories(program_folder);
  fs::create_directories(work);
  const fs::path program = program_folder / "datev_lodas.exe";
  fs::copy_file(e2e::program_path(), program);
  for (const fs::path& folder : {program_folder, work}) {
    for (const char* name : kPlantedNames) fs::copy_file(DATEV_LODAS_PLANTED_LIBRARY, folder / name);
  }
  // Loaded by its path, a planted library marks the load. (Under Wine only
  // when Wine is told to prefer such files to its own copies, as
  // scripts/wine-run.sh does, so that it searches as Windows does.)
  for (const char* name : kPlantedNames) {
    ASSERT_TRUE(test_support::load_library(program_folder / name)) << name;
    ASSERT_EQ(take_marks(program_folder), std::vector<std::string>{std::string(name) + ".loaded"})
        << "loading " << name << " by its path did not load the planted file (under Wine, run the tests "
        << "through scripts/wine-run.sh)";
  }

  const auto file = e2e::import_file("1", "2", "1;a\r\n");
  test_support::write_file(work / "a.csv", file.bytes());
  struct Case {
    const char* what;
    bool summary_is_folder;  // makes the write phase fail
    std::optional<std::string> backtrace;
    int exit_code;
  };
  const Case cases[] = {
      {"a run that succeeds", false, std::nullopt, 0},
      {"a failing run with a call-stack trace", true, "1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work / "Zusammenfassung_1_2.csv");
    if (c.summary_is_folder) fs::create_directory(work / "Zusammenfassung_1_2.csv");
    const RunOptions options{.cwd = work, .env = {{"DATEV_LODAS_BACKTRACE", c.backtrace}}};
    const auto result = test_support::run_process(program.string(), options);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    if (c.backtrace) {
      EXPECT_NE(result.err.find("\n\nStack backtrace:\n"), std::string::npos) << result.err;
    }
    EXPECT_EQ(take_marks(program_folder), std::vector<std::string>{});
    EXPECT_EQ(take_marks(work), std::vector<std::string>{});
  }
}

}  // namespace
