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
  // Standard input: the null device when unset; else a pipe that gets these
  // bytes and is then closed. They are written once standard output holds
  // `input_after` (at once when it is empty, or when the process ends or a
  // minute passes without it), so that a program that waits for a key gets
  // it only after it has asked for it. Windows only; not with kill_after.
  std::optional<std::string> input;
  std::string input_after;
};

struct RunResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  int signal = 0;      // POSIX: the signal that ended it, if one did
  std::string out;
  std::string err;
  // When the process was killed (kill_after).
  std::optional<std::chrono::system_clock::time_point> killed_at;
  // With `input`: whether the output held `input_after` and the process was
  // still running half a second later, when the input was written; that is,
  // whether it waited for the input.
  bool waited_for_input = false;
};

RunResult run_process(const std::string& program, const RunOptions& options);

// How the process ended and what it wrote to standard error, for the
// message of a failed assertion whose cause may be a crash.
std::string how_it_ended(const RunResult& result);

// Runs a whole command line as Windows' CreateProcess takes it without an
// application name (the program is its first word, in quotes when it holds
// blanks), as Explorer runs the command of a context-menu entry; the
// arguments of `options` must be empty. Windows only.
RunResult run_command_line(const std::string& command_line, const RunOptions& options);

}  // namespace test_support
