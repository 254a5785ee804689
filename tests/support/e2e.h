// Helpers of the end-to-end tests, which run the real program in a
// temporary folder: running it and checking a successful run, import files
// and summary contents, the records of a run split by phase, and the
// conditions that some tests need (POSIX-only features, an unprivileged user).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/platform_caps.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "version.h"

namespace e2e {

using test_support::RunOptions;
using test_support::RunResult;
using test_support::TempDir;

inline std::string program_path() { return DATEV_LODAS_BINARY; }

// The first record of every run, with the version this build was made with.
inline const std::string kBanner =
    "Starting nuvra DATEV Lodas converter (version " + std::string(converter::kVersion) + ")";

// Runs the program with `dir` as its working folder.
inline RunResult run_in(const TempDir& dir, RunOptions options = {}) {
  options.cwd = dir.path();
  return test_support::run_process(program_path(), options);
}

// Runs the program without a call-stack trace in an error report, whatever
// the environment of the tests says.
inline RunResult run_plain(const TempDir& dir, RunOptions options = {}) {
  options.env.emplace_back("DATEV_LODAS_BACKTRACE", std::nullopt);
  return run_in(dir, std::move(options));
}

// Splits log output into its lines (each must end in a single LF) and strips
// the "YYYY-MM-DD HH:MM:SS " prefix; adds a test failure for any line whose
// prefix is malformed or that ends in CR.
std::vector<std::string> messages_of(std::string_view log);

// Joins two lists of messages.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b);

// "Reading files finished; read a total of {n} files".
inline std::string files_read(std::size_t n) {
  return "Reading files finished; read a total of " + std::to_string(n) + " files";
}

namespace fs = std::filesystem;

inline constexpr std::string_view kMarkerLine = "[Bewegungsdaten]\r\n";
inline const std::string kLogNotAnImport = "    Error while reading file, skipping it: Beraternummer not found";
inline const std::string kSharedNameWarning =
    "    Another group has the same Beraternummer and Mandantennummer but a different header; this group gets its "
    "own numbered file";

using test_support::is_windows;

// One import file: the header (everything before the marker line, with the
// two numbers) and the movement data after it.
struct Import {
  std::string header;
  std::string body;

  std::string bytes() const { return header + std::string(kMarkerLine) + body; }
};

// An import file with CR LF line ends; `note` goes into the header and tells
// groups with equal numbers apart.
inline Import import_file(std::string_view berater, std::string_view mandant, std::string_view body,
                          std::string_view note = "") {
  std::string header = "[Allgemein]\r\nZiel=LODAS\r\nBeraterNr=";
  header += berater;
  header += "\r\nMandantenNr=";
  header += mandant;
  header += "\r\n";
  if (!note.empty()) {
    header += "* ";
    header += note;
    header += "\r\n";
  }
  header += "\r\n";
  return {header, std::string(body)};
}

// A header as most producers write it: the period in each record's first
// field, for record types 10 and 11; type 12 has none.
inline std::string described_header(std::string_view berater, std::string_view mandant, std::string_view general = "") {
  std::string header = "[Allgemein]\r\nZiel=LODAS\r\nBeraterNr=" + std::string(berater) +
                       "\r\nMandantenNr=" + std::string(mandant) +
                       "\r\nFeldtrennzeichen=;\r\nZahlenkomma=,\r\nDatumsformat=TT.MM.JJJJ\r\n"
                       "Stringbegrenzer=\"\r\nKommentarzeichen=*\r\n";
  if (!general.empty()) header += "Abrechnungszeitraum=" + std::string(general) + "\r\n";
  header +=
      "\r\n[Satzbeschreibung]\r\n"
      "10;u_lod_bwd_buchung_standard;abrechnung_zeitraum#bwd;pnr#bwd;la_eigene#bwd;bs_nr#bwd;bs_wert_butab#bwd;\r\n"
      "11;u_lod_bwd_buchung_kalendarium;abrechnung_zeitraum#bwd;pnr#bwd;kalendertag#bwd;as_kal#bwd;\r\n"
      "12;u_lod_bwd_buchung_standard;pnr#bwd;la_eigene#bwd;\r\n\r\n";
  return header;
}

// `n` records of the period given as `date`.
inline std::string records(int n, std::string_view date) {
  std::string body;
  for (int i = 0; i < n; ++i) body += "10;" + std::string(date) + ";0001" + std::to_string(i) + ";101;1;151,50;\r\n";
  return body;
}

// The bytes of a summary file: header, marker line, bodies one after the other.
inline std::string summary(std::string_view header, const std::vector<std::string>& bodies) {
  std::string bytes(header);
  bytes += kMarkerLine;
  for (const auto& body : bodies) bytes += body;
  return bytes;
}

// The heading of the list of what to check before importing, logged before
// the last record of a run that went well.
inline constexpr std::string_view kCheckHeading = "#### Check before importing:";

// "Reading file {}" / "Writing to file {}" with the records that follow it.
using Block = std::pair<std::string, std::vector<std::string>>;

// The records of one run, split by phase.
struct RunRecords {
  std::vector<std::string> prologue;    // banner and "#### Reading files:"
  std::vector<Block> reads;             // one per candidate, in walk order
  std::vector<std::string> statistics;  // "Reading files finished; ..." up to the write phase
  std::vector<std::string> writing;     // "#### Writing files:" and records outside a file block
  std::vector<Block> writes;            // one per summary file, in writing order
  std::vector<std::string> checks;      // "#### Check before importing:" and its lines, when logged
  std::string finished;                 // the last record when it is "Finished: ...", else empty

  std::vector<std::string> read_order() const {
    std::vector<std::string> names;
    for (const auto& block : reads) names.push_back(block.first);
    return names;
  }
  // The "    Group ...: found a total of N entries" records, in listing order.
  std::vector<std::string> group_records() const {
    std::vector<std::string> groups;
    for (const auto& line : statistics) {
      if (line.starts_with("    Group ")) groups.push_back(line);
    }
    return groups;
  }
};

inline RunRecords split_run(const std::vector<std::string>& messages) {
  enum class Phase { Prologue, Reads, Statistics, Writes, Checks } phase = Phase::Prologue;
  RunRecords run;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string& message = messages[i];
    if (i + 1 == messages.size() && message.starts_with("Finished: ")) {
      run.finished = message;
      break;
    }
    if (message.starts_with("Reading files finished; ")) {
      phase = Phase::Statistics;
    } else if (message == "#### Writing files:") {
      phase = Phase::Writes;
      run.writing.push_back(message);
      continue;
    } else if (message == kCheckHeading && phase == Phase::Writes) {
      phase = Phase::Checks;
    }
    switch (phase) {
      case Phase::Prologue:
      case Phase::Reads:
        if (message.starts_with("Reading file ")) {
          phase = Phase::Reads;
          run.reads.push_back({message.substr(13), {}});
        } else if (phase == Phase::Reads) {
          run.reads.back().second.push_back(message);
        } else {
          run.prologue.push_back(message);
        }
        break;
      case Phase::Statistics: run.statistics.push_back(message); break;
      case Phase::Checks: run.checks.push_back(message); break;
      case Phase::Writes:
        if (message.starts_with("Writing to file ")) {
          run.writes.push_back({message.substr(16), {}});
        } else if (!run.writes.empty()) {
          run.writes.back().second.push_back(message);
        } else {
          run.writing.push_back(message);
        }
        break;
    }
  }
  return run;
}

inline RunRecords split_run(std::string_view log) { return split_run(messages_of(log)); }

template <typename T>
std::vector<T> sorted(std::vector<T> items) {
  std::sort(items.begin(), items.end());
  return items;
}

inline const std::vector<std::string> kPrologue = {kBanner, "#### Reading files:"};

inline Block log_txt_block() { return {"log.txt", {kLogNotAnImport}}; }
inline Block good_read(std::string name, int entries, std::string_view ext) {
  return {std::move(name), {"    Found " + std::to_string(entries) + " entries", "EXT: " + std::string(ext)}};
}
inline Block rejected_read(std::string name, std::string_view reason) {
  return {std::move(name), {"    Error while reading file, skipping it: " + std::string(reason)}};
}

// The last record of a run whose write phase went well.
inline std::string finished(std::size_t summaries) {
  return "Finished: " + std::to_string(summaries) + " summary files written";
}

// The names of the summary files in the working folder, sorted.
inline std::vector<std::string> summary_files(const test_support::TempDir& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir.path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("Zusammenfassung")) names.push_back(name);
  }
  return sorted(std::move(names));
}

// "Zusammenfassung_B_M[_N].ext" -> "Beraternummer: B; Mandantennummer: M".
inline std::string group_display_of(std::string_view file_name) {
  std::string_view rest = file_name.substr(std::string_view("Zusammenfassung_").size());
  rest = rest.substr(0, rest.rfind('.'));
  const std::size_t first = rest.find('_');
  const std::string_view berater = rest.substr(0, first);
  std::string_view mandant = rest.substr(first + 1);
  mandant = mandant.substr(0, mandant.find('_'));
  return "Beraternummer: " + std::string(berater) + "; Mandantennummer: " + std::string(mandant);
}

// Checks the form of an error report: the exact text up to the cause, then
// "<system message> (os error N)" on one line. The system's message itself
// comes from the operating system and is not compared.
inline void expect_os_error_report(std::string_view err, std::string_view head) {
  const std::string prefix = std::string(head) + "\n\nCaused by:\n    ";
  ASSERT_TRUE(err.starts_with(prefix)) << err;
  std::string_view cause = err.substr(prefix.size());
  ASSERT_TRUE(cause.ends_with(")\n")) << err;
  cause.remove_suffix(2);
  const std::size_t marker = cause.rfind(" (os error ");
  ASSERT_NE(marker, std::string_view::npos) << err;
  EXPECT_GT(marker, 0U) << "no system message: " << err;
  EXPECT_EQ(cause.find('\n'), std::string_view::npos) << err;
  const std::string_view number = cause.substr(marker + 11);
  EXPECT_FALSE(number.empty()) << err;
  EXPECT_TRUE(std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) << err;
}

// The text of an error report's "Caused by:" line, without its indent.
inline std::string caused_by(std::string_view err) {
  constexpr std::string_view kCause = "\n\nCaused by:\n    ";
  const std::size_t at = err.find(kCause);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = err.substr(at + kCause.size());
  return std::string(rest.substr(0, rest.find('\n')));
}

// The last record of a run whose write phase failed while it wrote the
// temporary files, and of one that failed while it put them in place.
inline std::string write_failure(std::string_view name, std::string_view cause) {
  return "Error while writing file " + std::string(name) + ", no summary file was changed: " + std::string(cause);
}
inline std::string replace_failure(std::string_view name, std::string_view cause) {
  return "Error while replacing file " + std::string(name) +
         ", summary files replaced before it hold their new content: " + std::string(cause);
}

// A path as the walk gives it: "." joined with `relative`'s names by the
// platform's separator ("./a/b" on Linux, ".\a\b" on Windows).
inline std::string walk_path(std::string_view relative) {
  const char separator = is_windows() ? '\\' : '/';
  std::string path = ".";
  if (relative.empty()) return path;
  path += separator;
  for (const char c : relative) path += c == '/' ? separator : c;
  return path;
}

// The warning about a summary name that the run did not write.
inline std::string earlier_summary(std::string_view name) {
  return "File " + std::string(name) + " was not written by this run and holds data of an earlier run";
}

// The full path of a program found on PATH, or an empty path.
inline fs::path find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): tests read it on one thread
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t end = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, end)) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// Running the program as an unprivileged user (uid and gid 65534, no
// supplementary groups) through setpriv. The working folder is opened to
// everyone so that the program can write log.txt and summary files there.
struct Unprivileged {
  std::vector<std::string> wrapper;
  std::string skip_reason;  // not empty when it cannot be done here
};

inline Unprivileged unprivileged(const test_support::TempDir& dir) {
  if (is_windows()) return {{}, "needs setpriv and POSIX permissions"};
  const fs::path setpriv = find_on_path("setpriv");
  if (setpriv.empty()) return {{}, "setpriv is not installed"};
  std::error_code ec;
  fs::permissions(dir.path(), fs::perms::all, ec);
  std::vector<std::string> wrapper = {setpriv.string(), "--reuid=65534", "--regid=65534", "--clear-groups"};
  // The program and the working folder must be reachable by that user.
  test_support::RunOptions probe{.cwd = dir.path(),
                                 .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                                          "test -x \"$0\" && test -w . && test -x .", program_path()}};
  const auto result = test_support::run_process(setpriv.string(), probe);
  if (result.exit_code != 0) {
    return {{},
            "cannot run the program as user 65534 in the test folder (not root, or the build folder is not "
            "reachable): " +
                result.err};
  }
  return {std::move(wrapper), ""};
}

// The checks of a run that went well: status 0, nothing on standard error,
// log.txt equal to standard output, every line a record with its time stamp,
// the banner and "#### Reading files:" first, and last the record that the
// run finished, with the number of summaries that it wrote.
inline void expect_ok(const TempDir& dir, const RunResult& result) {
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(dir.read("log.txt"), result.out);
  std::size_t written = 0;
  for (std::size_t at = result.out.find(" Writing to file "); at != std::string::npos;
       at = result.out.find(" Writing to file ", at + 1)) {
    ++written;
  }
  const std::vector<std::string> messages = messages_of(result.out);
  const auto prologue = static_cast<std::ptrdiff_t>(std::min(messages.size(), kPrologue.size()));
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + prologue), kPrologue);
  EXPECT_EQ(messages.empty() ? std::string() : messages.back(), finished(written));
}

// Runs the program as run_plain does, checks the run with expect_ok and
// returns its records.
inline RunRecords run_ok(const TempDir& dir, RunOptions options = {}) {
  const auto result = run_plain(dir, std::move(options));
  expect_ok(dir, result);
  return split_run(result.out);
}

}  // namespace e2e
