// Runs a program as a child process and collects what it printed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

enum class StdoutMode {
  Capture,     // a pipe that is read to its end
  Closed,      // descriptor 1 is closed in the child
  ClosedPipe,  // a pipe whose reading end is closed before the child starts
};

struct RunOptions {
  std::filesystem::path cwd;
  std::vector<std::string> args;  // after the program name
  // Environment changes: a value sets the variable, std::nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  StdoutMode stdout_mode = StdoutMode::Capture;
  // Runs the program through this command (for example setpriv ... or a
  // shell that sets a limit first); the program and its arguments follow.
  std::vector<std::string> wrapper;
};

struct RunResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

RunResult run_process(const std::string& program, const RunOptions& options);

}  // namespace test_support
