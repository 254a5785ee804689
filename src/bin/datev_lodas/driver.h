// The run of the program: logging, banner, read phase, write phase, exit.
#pragma once

#include <optional>
#include <string>

#include "version.h"  // kVersion, generated from the build's project version

namespace converter {

// The environment variable that switches call-stack capture on: any value
// but empty or "0".
inline constexpr const char* kBacktraceVariable = "DATEV_LODAS_BACKTRACE";

// The failure that ends a run: the display text of the underlying error, the
// display text of its cause if it has one, and the call-stack trace taken when
// the RunError was made, if capture is switched on.
struct RunError {
  std::string display;
  std::optional<std::string> cause;
  std::optional<std::string> trace;

  // Takes a trace when capture is switched on (the switch is read once).
  static RunError make(std::string display, std::optional<std::string> cause);
};

// The error report for standard error. Its exact bytes, "Caused by:" and the
// indentation included, are part of the program's output and pinned by
// tests:
// "Error: <display>[\n\nCaused by:\n    <cause lines>][\n\nStack backtrace:\n<trace>]\n".
std::string error_report(const RunError& error);

// Runs the program in the working folder and returns the exit status (0 or
// 1). Writes the error report of a failed run to standard error; a run that
// finds another run working in the folder writes only the line
// logging::kAnotherRun there, and nothing else anywhere.
int run();

}  // namespace converter
