#include "formats/checks/check_list.h"

#include <utility>

#include <fmt/format.h>

#include "common/byte_scan.h"
#include "common/log.h"
#include "formats/datev_lodas/matching.h"
#include "platform/dir.h"

namespace converter::formats {

namespace {

// Every line of the list is indented by four blanks under its heading.
template <class... Args>
std::string listed(fmt::format_string<Args...> form, Args&&... args) {
  std::string line = "    ";
  fmt::format_to(std::back_inserter(line), form, std::forward<Args>(args)...);
  return line;
}

// The cause of a skipped file as its warning and its line show it: an I/O
// error in its debug form (its kind and the system's text), else the
// missing part.
std::string skip_cause(const ReadError& error) {
  if (error.kind() == ReadError::Kind::IoError) return error.cause()->debug();
  return std::string(error.display());
}

}  // namespace

bool is_listed_skip(const ReadError& error, std::string_view content) {
  if (error.kind() != ReadError::Kind::BeraternummerNotFound) return true;
  return find_bytes(content, "[Allgemein]") != std::string_view::npos ||
         find_bytes(content, datev_lodas::kMarker) != std::string_view::npos;
}

void CheckList::folder_skipped(std::string_view path, std::string_view error) {
  const std::string shown = platform::display_name(path);
  log::warn(log::kFormatsTarget, "Error while reading folder {}, skipping it: {}", shown, error);
  lines_.push_back(listed("{}: folder skipped: {}", shown, error));
}

void CheckList::file_skipped(std::string_view path, const ReadError& error, std::string_view content) {
  const std::string cause = skip_cause(error);
  log::warn(log::kFormatsTarget, "    Error while reading file, skipping it: {}", cause);
  if (is_listed_skip(error, content))
    lines_.push_back(listed("{}: file skipped: {}", platform::display_name(path), cause));
}

void CheckList::same_movement_data(std::string_view path, std::string_view earlier) {
  const std::string shown_earlier = platform::display_name(earlier);
  log::warn(log::kFormatsTarget, "    Same movement data as {}, read before: both go into the summary", shown_earlier);
  lines_.push_back(listed("{}: same movement data as {}", platform::display_name(path), shown_earlier));
}

void CheckList::numbered_summary(std::string_view name) {
  log::warn(log::kDatevLodasTarget,
            "    Another group has the same Beraternummer and Mandantennummer but a different header; this group "
            "gets its own numbered file");
  lines_.push_back(
      listed("{}: summary of its own for a different header: import it too", platform::display_name(name)));
}

void CheckList::mixed_periods(std::string_view name, const PeriodTable& table) {
  if (table.size() < 2) return;
  const std::string shown = platform::display_name(name);
  log::warn(log::kDatevLodasTarget, "{} holds movement data of {} accounting periods: {}", shown, table.size(),
            periods_text(table));
  lines_.push_back(listed("{}: movement data of {} accounting periods", shown, table.size()));
}

void CheckList::earlier_summary(std::string_view name) {
  const std::string shown = platform::display_name(name);
  log::warn(log::kDatevLodasTarget, "File {} was not written by this run and holds data of an earlier run", shown);
  lines_.push_back(listed("{}: not written by this run", shown));
}

void CheckList::log_list() const {
  if (lines_.empty()) return;
  log::info(log::kDatevLodasTarget, "#### Check before importing:");
  for (const std::string& line : lines_) log::info(log::kDatevLodasTarget, "{}", line);
}

}  // namespace converter::formats
