/*
 * Builds the names of summaries and recognises such names, so that a summary from an earlier run
 * is not read as input. has_summary_form() first tests prefix and ending, then parses the numbers
 * between them. is_import_candidate() needs that parse only where names ignore case.
 */
#include "formats/summary_names.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "common/ascii.h"

namespace converter::formats {

namespace {

// The summary prefix without its "_": every name that begins with it is
// passed over by the read phase, whether or not it has the form of a summary
// name ("Zusammenfassungen.csv" too).
constexpr std::string_view kExcludedPrefix = kSummaryPrefix.substr(0, kSummaryPrefix.size() - 1);
// The cut above drops the last byte, which has to be the underscore.
static_assert(kSummaryPrefix.ends_with('_'));

bool has_csv_or_txt_suffix(std::string_view name) {
  return ends_with_any_case(name, ".csv") || ends_with_any_case(name, ".txt");
}

}  // namespace

bool has_summary_prefix(std::string_view name, bool names_ignore_case) {
  if (!names_ignore_case) return name.starts_with(kSummaryPrefix);
  if (name.size() < kSummaryPrefix.size()) return false;
  return std::equal(kSummaryPrefix.begin(), kSummaryPrefix.end(), name.begin(),
                    [](char prefix, char c) { return ascii_lower(prefix) == ascii_lower(c); });
}

bool has_summary_form(std::string_view name, bool names_ignore_case) {
  if (!has_summary_prefix(name, names_ignore_case) || name.size() < kSummaryPrefix.size() + 4) return false;
  if (!has_csv_or_txt_suffix(name)) return false;
  // What lies between prefix and ending: "Zusammenfassung_12_34.csv" leaves "12_34", which takes
  // two rounds of the loop and ends with `numbers` at 2.
  std::string_view rest = name.substr(kSummaryPrefix.size(), name.size() - kSummaryPrefix.size() - 4);
  std::size_t numbers = 0;
  for (;;) {
    std::size_t digits = 0;
    while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
    // An empty number, as in "12__34" or after the last "_" of "12_", is refused here.
    if (digits == 0) return false;
    ++numbers;
    rest.remove_prefix(digits);
    if (rest.empty()) return numbers == 2 || numbers == 3;
    if (rest.front() != '_') return false;
    rest.remove_prefix(1);
  }
}

std::string summary_name(std::string_view beraternummer, std::string_view mandantennummer, std::size_t rank,
                         std::string_view extension) {
  return rank == 0 ? fmt::format("{}{}_{}.{}", kSummaryPrefix, beraternummer, mandantennummer, extension)
                   : fmt::format("{}{}_{}_{}.{}", kSummaryPrefix, beraternummer, mandantennummer, rank, extension);
}

bool is_import_candidate(std::string_view name, bool names_ignore_case) {
  if (!has_csv_or_txt_suffix(name) || name.starts_with(kExcludedPrefix)) return false;
  // Where case counts, the prefix test above has already refused every summary form. Otherwise
  // "zusammenfassung_1_2.csv" is refused here, while "zusammenfassungen.csv" stays a candidate.
  return !names_ignore_case || !has_summary_form(name, true);
}

}  // namespace converter::formats
