// Runs a program as a child process and collects what it printed.
#pragma once

#include <chrono>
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
  // Kills the process (SIGKILL, TerminateProcess) this long after its start
  // if it is still running. Until then nothing reads its standard output, so
  // that the program's writes to it block once the pipe is full, as on a
  // console that the user has paused; what it wrote is collected afterwards.
  std::optional<std::chrono::milliseconds> kill_after;
};

struct RunResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
  // When the process was killed (kill_after).
  std::optional<std::chrono::system_clock::time_point> killed_at;
};

RunResult run_process(const std::string& program, const RunOptions& options);

}  // namespace test_support
