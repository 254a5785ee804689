// Emitting log records through the process-wide logger. A record goes to
// every output of the logging facility; without a started facility (as in
// unit tests) it goes nowhere. Emitting never fails.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

namespace converter::log {

// The targets: the module paths of the code that emits the records. Three
// loggers are registered under these names and share the same two outputs;
// a line shows no target, so they only tell in the code who logs what: the
// driver (banner), the read phase with the statistics, and the parser with
// the writer.
inline constexpr std::string_view kDriverTarget = "nuvra_converter_datev_lodas";
inline constexpr std::string_view kFormatsTarget = "converter::formats";
inline constexpr std::string_view kDatevLodasTarget = "converter::formats::datev_lodas";

// An output of the logging facility that keeps its records in a file
// (log.txt) and can force them to the storage device.
class DurableOutput {
 public:
  // Writes every record held back in a buffer to the file and forces the
  // file's data to the storage device. A failure is reported by the output
  // itself (on standard error), as its other failures are.
  virtual void force_to_disk() = 0;

 protected:
  DurableOutput() = default;
  ~DurableOutput() = default;
  DurableOutput(const DurableOutput&) = default;
  DurableOutput& operator=(const DurableOutput&) = default;
  DurableOutput(DurableOutput&&) = default;
  DurableOutput& operator=(DurableOutput&&) = default;
};

// Forces every record logged so far to the storage device: the outputs are
// flushed and every DurableOutput among them forced, so that a power cut or
// a crash of the system from here on leaves these records in log.txt. Does
// nothing without a started facility. Waits for the device.
void force_to_disk();

// The logger registered under `target`, or nullptr.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (auto logger = logger_for(target)) logger->info(format, std::forward<Args>(args)...);
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (auto logger = logger_for(target)) logger->error(format, std::forward<Args>(args)...);
}

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (auto logger = logger_for(target)) logger->warn(format, std::forward<Args>(args)...);
}

}  // namespace converter::log
