// The logging facility of the program: every record becomes one line,
// "<local time %Y-%m-%d %H:%M:%S> <message>\n", written at once to standard
// output and through an 8192-byte buffer to log.txt in the working folder,
// which a background thread flushes every second.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/details/log_msg.h>

#include "common/result.h"

namespace converter::logging {

// The environment variable of the colour palette: semicolon-separated colour
// numbers from 0 to 255, e.g. "9;11;15". The console lines carry no colour,
// so the palette changes nothing but is still checked.
inline constexpr const char* kPaletteVariable = "DATEV_LODAS_LOG_PALETTE";

// Why the facility could not start: the message and, for some failures, the
// display text of the cause.
struct StartFailure {
  std::string message;
  std::optional<std::string> cause;
};

// Formats local times as "%Y-%m-%d %H:%M:%S"; the text of the last second
// is kept, so that records within one second cost no time-zone lookup.
class TimestampFormatter {
 public:
  std::string_view format(std::chrono::system_clock::time_point time);

 private:
  std::int64_t second_ = INT64_MIN;
  char text_[32] = {};
  std::size_t length_ = 0;
};

// Appends the line of `record` without its line end: the timestamp of the
// record's time, one blank, the message unchanged.
void format_log_line(spdlog::memory_buf_t& out, TimestampFormatter& timestamps, const spdlog::details::log_msg& record);

// Owned by the driver from a successful start to the end of the run.
// Move-only; destroying it releases it.
class LoggerHandle {
 public:
  LoggerHandle() = default;
  ~LoggerHandle();
  LoggerHandle(LoggerHandle&& other) noexcept : active_(other.active_) { other.active_ = false; }
  LoggerHandle& operator=(LoggerHandle&&) = delete;
  LoggerHandle(const LoggerHandle&) = delete;
  LoggerHandle& operator=(const LoggerHandle&) = delete;

  // Writes every buffered line of log.txt to the system and flushes
  // standard output.
  void flush();
  // Flushes, then shuts the facility down: no record is written afterwards.
  void release();

 private:
  friend Result<LoggerHandle, StartFailure> start_logger();
  explicit LoggerHandle(bool active) : active_(active) {}
  bool active_ = false;
};

// Checks the palette setting, makes sure the working folder exists and can
// be examined, starts the flusher thread and installs the process-wide
// loggers for the three targets at level info. log.txt itself is opened at
// the first record. Fails without logging anything and without touching
// log.txt.
Result<LoggerHandle, StartFailure> start_logger();

// Checks a palette value; the error text of the first bad number otherwise.
std::optional<std::string> check_palette(std::string_view value);

}  // namespace converter::logging
