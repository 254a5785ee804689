#include "bin/datev_lodas/logger.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "common/log.h"
#include "platform/file.h"
#include "platform/system.h"

namespace converter::logging {

namespace {

constexpr std::string_view kLogDirectory = ".";
constexpr std::string_view kLogFile = "log.txt";
constexpr std::size_t kFileBufferSize = 8192;
// The most bytes of records kept for a log.txt that could not be opened yet.
constexpr std::size_t kKeptLimit = std::size_t{16} << 20;

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    format_log_line(dest, timestamps_, msg);
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

 private:
  TimestampFormatter timestamps_;
};

// Reports a failed output of one record (or of the buffered lines of
// log.txt) on standard error, one line for each failure.
void report_failure(std::string_view what, const platform::IoError& error) {
  (void)platform::write_stderr(fmt::format("datev_lodas: {}: {}\n", what, error.display()));
}

// Every line goes to standard output at once, in one write. Standard output
// holds nothing back, so flushing has nothing to do and takes no lock: the
// flusher thread must never wait for a console write that blocks (a paused
// console, a pipe that nobody reads) before it flushes log.txt.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    line_.clear();
    formatter_->format(msg, line_);
    auto written = platform::write_stdout(std::string_view(line_.data(), line_.size()));
    if (!written.ok()) report_failure("cannot write to standard output", written.error());
  }
  void flush() override {}
  void set_pattern(const std::string& /*pattern*/) override {}  // the line format is fixed
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    formatter_ = std::move(formatter);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<LineFormatter>();
  spdlog::memory_buf_t line_;
};

// log.txt as a run holds it: open, and locked against other runs where the
// system can lock it.
struct LogFile {
  platform::File file;
  platform::RangeLock lock;  // declared after `file`: released before it closes
};

struct LogOpenFailure {
  platform::IoError error;
  bool another_run = false;  // another run holds the lock; log.txt is as it was
};

// Opens log.txt for the run: without cutting it, then the lock, then the cut,
// so that a run that another run keeps out changes nothing.
Result<LogFile, LogOpenFailure> open_log_file(platform::File::OnLock on_lock) {
  auto opened = platform::File::open_or_create_for_write(kLogFile, on_lock);
  if (!opened.ok()) return LogOpenFailure{opened.take_error()};
  LogFile log{opened.take_value(), {}};
  log.lock = log.file.try_lock_range(kRunLockOffset, kRunLockLength);
  if (log.lock.state() == platform::RangeLock::State::HeldElsewhere) {
    return LogOpenFailure{
        platform::IoError::with_message(platform::ErrorKind::ResourceBusy, "another run is working in this folder"),
        true};
  }
  auto cut = log.file.truncate();
  if (!cut.ok()) return LogOpenFailure{cut.take_error()};
  return log;
}

// log.txt, opened at the start of the run or, where that failed, at a later
// record; written through a buffer.
class FileSink final : public spdlog::sinks::base_sink<std::mutex>, public log::DurableOutput {
 public:
  // `log` is log.txt as opened at the start, or nullopt with the failure of
  // that open in `start_failure`, which is reported at the first record.
  FileSink(std::optional<LogFile> log, std::optional<platform::IoError> start_failure)
      : start_failure_(std::move(start_failure)) {
    if (log) log_ = std::move(*log);
    buffer_.reserve(kFileBufferSize);
  }
  ~FileSink() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    write_buffer();
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  FileSink(FileSink&&) = delete;
  FileSink& operator=(FileSink&&) = delete;

  void force_to_disk() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    write_buffer();
    if (!log_.file.is_open()) return;
    auto synced = log_.file.sync_data();
    if (!synced.ok()) report_failure("cannot force log.txt to the disk", synced.error());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    line_.clear();
    formatter_->format(msg, line_);
    const std::string_view line(line_.data(), line_.size());
    if (!log_.file.is_open() && !open_late(msg)) {
      kept_.keep(line);
      return;
    }
    append(line);
  }
  void flush_() override { write_buffer(); }

 private:
  // Opens log.txt at the record `msg`, after the open at the start failed,
  // and writes the records kept so far; reports a failure (the start's at
  // the first record) and returns false instead.
  bool open_late(const spdlog::details::log_msg& msg) {
    if (start_failure_) {
      report_failure("cannot open log.txt", *start_failure_);
      start_failure_.reset();
      return false;
    }
    auto opened = open_log_file(platform::File::OnLock::Fail);
    if (!opened.ok()) {
      report_failure("cannot open log.txt", opened.error().error);
      return false;
    }
    log_ = opened.take_value();
    append(kept_.lines());
    if (kept_.dropped() > 0) {
      const std::string text = fmt::format(
          "{} records are missing here: log.txt could not be opened when they were logged; standard output shows "
          "them",
          kept_.dropped());
      spdlog::memory_buf_t gap_line;
      formatter_->format(spdlog::details::log_msg(msg.time, msg.source, msg.logger_name, msg.level, text), gap_line);
      append(std::string_view(gap_line.data(), gap_line.size()));
    }
    kept_.clear();
    return true;
  }
  void append(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kFileBufferSize) write_buffer();
    if (bytes.size() > kFileBufferSize) {
      write(bytes);
    } else {
      buffer_.append(bytes);
    }
  }
  void write_buffer() {
    if (buffer_.empty()) return;
    write(buffer_);
    buffer_.clear();
  }
  void write(std::string_view bytes) {
    auto written = log_.file.write_all(bytes);
    if (!written.ok()) report_failure("cannot write to log.txt", written.error());
  }

  LogFile log_;
  std::optional<platform::IoError> start_failure_;
  KeptLines kept_{kKeptLimit};
  std::string buffer_;
  spdlog::memory_buf_t line_;
};

StartFailure not_accessible(std::optional<std::string> cause) {
  return {"Log cannot be written, e.g. because the configured output directory is not accessible", std::move(cause)};
}

}  // namespace

std::string_view TimestampFormatter::format(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  const auto second = static_cast<std::int64_t>(t);
  if (second != second_) {
    std::tm tm{};
    if (!platform::local_time(t, tm)) tm = std::tm{};
    const auto end = fmt::format_to_n(text_, sizeof text_ - 1, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    length_ = end.size;
    second_ = second;
  }
  return {text_, length_};
}

void format_log_line(spdlog::memory_buf_t& out, TimestampFormatter& timestamps,
                     const spdlog::details::log_msg& record) {
  const std::string_view stamp = timestamps.format(record.time);
  out.append(stamp.data(), stamp.data() + stamp.size());
  out.push_back(' ');
  out.append(record.payload.data(), record.payload.data() + record.payload.size());
}

std::optional<std::string> check_palette(std::string_view value) {
  for (;;) {
    const std::size_t end = value.find(';');
    const std::string_view field = value.substr(0, end);
    if (field.empty()) return "cannot parse integer from empty string";
    std::uint8_t number = 0;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), number);
    if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
    if (ec != std::errc() || ptr != field.data() + field.size() || field.front() == '-') {
      return "invalid digit found in string";
    }
    if (end == std::string_view::npos) return std::nullopt;
    value.remove_prefix(end + 1);
  }
}

Result<LoggerHandle, StartFailure> start_logger() {
  if (const auto palette = platform::get_env(kPaletteVariable)) {
    if (auto error = check_palette(*palette)) return StartFailure{"Palette parsing failed", std::move(error)};
  }

  auto directory = platform::ensure_directory(kLogDirectory);
  if (!directory.ok()) return not_accessible(directory.error().display());
  if (!directory.value().is_directory) {
    return StartFailure{"Log file cannot be written because the specified path is not a directory", std::nullopt};
  }

  try {
    spdlog::flush_every(std::chrono::seconds(1));
  } catch (const std::system_error& e) {
    spdlog::shutdown();
    // The thread library reports errno values on every platform, so the
    // description comes from the error's own category.
    return not_accessible(fmt::format("{} (os error {})", e.code().message(), e.code().value()));
  }

  // Before the first record, so that a run that another run keeps out shows
  // nothing but its one line.
  auto log = open_log_file(platform::File::OnLock::Wait);
  std::optional<LogFile> log_file;
  std::optional<platform::IoError> log_failure;
  if (log.ok()) {
    log_file = log.take_value();
  } else {
    LogOpenFailure failure = log.take_error();
    if (failure.another_run) {
      spdlog::shutdown();
      return StartFailure{std::string(kAnotherRun), std::nullopt, true};
    }
    log_failure = std::move(failure.error);
  }

  // The console copy comes first, so that a record shows on the console
  // before it reaches the file.
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<ConsoleSink>(),
                                      std::make_shared<FileSink>(std::move(log_file), std::move(log_failure))};
  for (auto& sink : sinks) sink->set_formatter(std::make_unique<LineFormatter>());

  for (const std::string_view target : {log::kDriverTarget, log::kFormatsTarget, log::kDatevLodasTarget}) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::off);
    spdlog::register_logger(std::move(logger));
  }
  spdlog::set_level(spdlog::level::info);
  return LoggerHandle(true);
}

void KeptLines::keep(std::string_view line) {
  if (dropped_ == 0 && line.size() <= limit_ - std::min(limit_, lines_.size())) {
    lines_.append(line);
  } else {
    ++dropped_;
  }
}

void KeptLines::clear() {
  std::string().swap(lines_);
  dropped_ = 0;
}

LoggerHandle::~LoggerHandle() { release(); }

void LoggerHandle::flush() {
  if (active_) spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

void LoggerHandle::release() {
  if (!active_) return;
  flush();
  active_ = false;
  spdlog::shutdown();
}

}  // namespace converter::logging
