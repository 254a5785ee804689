/*
 * Carries one run from logger start to exit status. run() starts logging, has one converter read
 * and then write, and forces the log to disk before it acts on the outcome. Except when another
 * run holds the folder, a failure it detects becomes a RunError, which error_report() lays out and
 * fail() prints.
 */
#include "bin/datev_lodas/driver.h"

#include <memory>

#include "bin/datev_lodas/logger.h"
#include "common/log.h"
#include "formats/lodas_converter.h"
#include "platform/system.h"

namespace converter {

namespace {

bool backtrace_enabled() {
  static const bool enabled = [] {
    const auto value = platform::get_env(kBacktraceVariable);
    return value && !value->empty() && *value != "0";
  }();
  return enabled;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

RunError from_read_error(const formats::ReadError& error) {
  const platform::IoError* cause = error.cause();
  return RunError::make(std::string(error.display()),
                        cause != nullptr ? std::optional<std::string>(cause->display()) : std::nullopt);
}

int fail(const RunError& error) {
  (void)platform::write_stderr(error_report(error));  // a failure here changes nothing
  return 1;
}

}  // namespace

RunError RunError::make(std::string display, std::optional<std::string> cause) {
  RunError error{std::move(display), std::move(cause), std::nullopt};
  // Captured here, so the trace shows the stack at the call to make(), not where the underlying
  // error arose.
  if (backtrace_enabled()) error.trace = platform::capture_backtrace();
  return error;
}

std::string error_report(const RunError& error) {
  std::string report = "Error: " + error.display;
  if (error.cause) {
    report += "\n\nCaused by:";
    std::string_view rest = *error.cause;
    // Indents each line of the cause: "a\nb" becomes "\n    a\n    b". An empty cause still yields
    // one indented blank line.
    for (;;) {
      const std::size_t end = rest.find('\n');
      report += "\n    ";
      report += rest.substr(0, end);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (error.trace) {
    report += "\n\nStack backtrace:\n";
    // Trailing blanks and line ends go, so that the report ends in exactly one '\n'.
    report += trim_end(*error.trace);
  }
  report += '\n';
  return report;
}

int run() {
  auto started = logging::start_logger();
  if (!started.ok()) {
    logging::StartFailure failure = started.take_error();
    if (failure.another_run) {
      (void)platform::write_stderr(failure.message + "\n");  // a failure here changes nothing
      return 1;
    }
    return fail(RunError::make(std::move(failure.message), std::move(failure.cause)));
  }
  logging::LoggerHandle logger = started.take_value();

  log::info(log::kDriverTarget, "Starting nuvra DATEV Lodas converter (version {})", kVersion);

  auto converter = std::make_unique<formats::LodasConverter>();
  formats::ReadStatus status = converter->read_files();
  // Writing starts only after a successful read; status then holds the first failure of either
  // phase.
  if (status.ok()) status = converter->write_files();
  // The run's last record, the end or the failure, reaches the disk before
  // the process ends.
  log::force_to_disk();
  if (!status.ok()) {
    const RunError error = from_read_error(status.error());
    // The converter is destroyed while the loggers still exist; release() then flushes log.txt and
    // shuts logging down before the report is printed.
    converter.reset();
    logger.release();
    return fail(error);
  }
  converter.reset();
  logger.release();
  return 0;
}

}  // namespace converter
