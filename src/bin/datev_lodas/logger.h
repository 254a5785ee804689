// The logging facility of the program: every record becomes one line,
// "<local time %Y-%m-%d %H:%M:%S> <message>\n", written at once to standard
// output and through an 8192-byte buffer to log.txt in the working folder,
// which a background thread flushes every second. log.txt also keeps a
// second run out of the folder while this one works (start_logger()).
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

// The line for standard error of a run that found another run working in
// its folder (see start_logger()).
inline constexpr std::string_view kAnotherRun =
    "Another run is working in this folder; start again when it has finished";

// The byte range of log.txt that a run locks for as long as it works in its
// folder: far beyond any real length of the log, so that the lock, which
// Windows enforces on reads and writes of the locked bytes, never keeps
// anyone (another program, the run's own read phase) from reading or
// writing the log itself. Every run, of every version and on every machine
// that shares the folder, must lock this same range.
inline constexpr std::uint64_t kRunLockOffset = std::uint64_t{1} << 62;
inline constexpr std::uint64_t kRunLockLength = 1;

// Why the facility could not start: the message and, for some failures, the
// display text of the cause.
struct StartFailure {
  std::string message;
  std::optional<std::string> cause;
  // Another run holds log.txt: `message` is kAnotherRun, the whole report,
  // and nothing in the folder has changed.
  bool another_run = false;
};

// The records of a run that could not reach log.txt because it could not be
// opened, kept in order, as lines, to be written to it first when it opens.
// At most `limit` bytes are kept: from the first record that does not fit on,
// records are only counted, so that the kept lines are the run's first ones
// without a gap.
class KeptLines {
 public:
  explicit KeptLines(std::size_t limit) : limit_(limit) {}

  void keep(std::string_view line);
  // The kept lines, oldest first.
  std::string_view lines() const { return lines_; }
  // How many records came after the kept lines and were dropped.
  std::size_t dropped() const { return dropped_; }
  // Frees the lines; the next record is kept again.
  void clear();

 private:
  std::size_t limit_;
  std::string lines_;
  std::size_t dropped_ = 0;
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
// be examined, starts the flusher thread, opens log.txt and installs the
// process-wide loggers for the three targets at level info.
//
// log.txt is opened without being cut, waiting out a brief lock (as
// File::OnLock::Wait), then locked on kRunLockOffset against other runs in
// the folder, and only then cut to length 0: the lock stays held until the
// facility is released, so a run that finds it held fails with
// `another_run` set, leaves log.txt as it was and must change nothing. Where
// the system cannot lock the file (a file system without byte-range locks)
// the run goes on unguarded.
//
// When log.txt cannot be opened at all, the run goes on with its console
// copy: the failure is reported at the first record, each later record tries
// the open again (without waiting) and reports its failure, and the records
// are kept (KeptLines, up to 16 MiB) and written first when an open succeeds,
// so that a log.txt that opens late holds the whole run. Such a late open
// takes the lock too, and counts as failed where another run holds it.
//
// Any other failure happens before log.txt is touched and logs nothing.
Result<LoggerHandle, StartFailure> start_logger();

// Checks a palette value; the error text of the first bad number otherwise.
std::optional<std::string> check_palette(std::string_view value);

}  // namespace converter::logging
