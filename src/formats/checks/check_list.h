// The warnings that ask something of the clerk before the summaries are
// imported, and the list of them that a run logs at its end, where the clerk
// reads:
//
//   #### Check before importing:
//       ./Praemien.csv: file skipped: Beraternummer not found
//       Zusammenfassung_1_2.csv: movement data of 2 accounting periods
//   Finished: 2 summary files written
//
// Each function logs its warning where it arises and keeps the warning's
// line for the list, so that the two forms are written in one place and
// cannot drift apart. Names and paths are shown in both as every record shows
// them (platform::display_name).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formats/checks/accounting_periods.h"
#include "formats/read_error.h"

namespace converter::formats {

// Used by the run's thread alone. Logging never fails; keeping a line may
// throw std::bad_alloc, as any string of the run may.
class CheckList {
 public:
  // "Error while reading folder {path}, skipping it: {error}"; listed as
  // "{path}: folder skipped: {error}". `error` is the I/O error's debug form.
  void folder_skipped(std::string_view path, std::string_view error);

  // "    Error while reading file, skipping it: {cause}" for the file at the
  // walk path `path`, whose bytes, as far as they were read, are `content`.
  // Listed as "{path}: file skipped: {cause}", unless the file is plainly
  // no import file (is_listed_skip()).
  void file_skipped(std::string_view path, const ReadError& error, std::string_view content);

  // "    Same movement data as {earlier}, read before: both go into the
  // summary" for the file at `path`; listed as "{path}: same movement data
  // as {earlier}".
  void same_movement_data(std::string_view path, std::string_view earlier);

  // "    Another group has the same Beraternummer and Mandantennummer but a
  // different header; ..." for the summary `name`; listed as "{name}:
  // summary of its own for a different header: import it too".
  void numbered_summary(std::string_view name);

  // When `table` holds two or more periods: "{name} holds movement data of
  // {k} accounting periods: {periods}"; listed as "{name}: movement data of
  // {k} accounting periods". Nothing for one period or none.
  void mixed_periods(std::string_view name, const PeriodTable& table);

  // "File {name} was not written by this run and holds data of an earlier
  // run"; listed as "{name}: not written by this run".
  void earlier_summary(std::string_view name);

  // The heading "#### Check before importing:" and the lines kept, in the
  // order in which their warnings were logged; nothing when there are none.
  void log_list() const;

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Whether a file skipped for `error` belongs in the list. Every skipped file
// does, except one without "BeraterNr=" that holds neither "[Allgemein]" nor
// "[Bewegungsdaten]": a note, a log (log.txt) or another table, which is no
// import file at all. One with "[Allgemein]" is a broken export; one that
// names the numbers and lacks the rest may be a master-data file or a broken
// export.
bool is_listed_skip(const ReadError& error, std::string_view content);

}  // namespace converter::formats
