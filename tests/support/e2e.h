// Helpers for end-to-end tests that run the real program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "version.h"

namespace test_support {

inline std::string program_path() { return DATEV_LODAS_BINARY; }

// The first record of every run, with the version this build was made with.
inline const std::string kBanner =
    "Starting nuvra DATEV Lodas converter (version " + std::string(converter::kVersion) + ")";

// Runs the program with `dir` as its working folder.
inline RunResult run_in(const TempDir& dir, RunOptions options = {}) {
  options.cwd = dir.path();
  return run_process(program_path(), options);
}

// Splits log output into its lines (each must end in a single LF) and strips
// the "YYYY-MM-DD HH:MM:SS " prefix; adds a test failure for any line whose
// prefix is malformed or that ends in CR.
std::vector<std::string> messages_of(std::string_view log);

// Joins two lists of messages.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b);

}  // namespace test_support
