// The names of summary files, as both phases see them: the read phase never
// reads a summary, and the write phase points out the summaries that it did
// not write. Whether the file system compares names without regard to letter
// case (Windows) is a parameter, so that both rules hold on every platform
// and are tested on each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace converter::formats {

// The beginning of every summary name, in the letter case in which the
// write phase writes it.
inline constexpr std::string_view kSummaryPrefix = "Zusammenfassung_";

// The name of a group's summary: kSummaryPrefix, the consultant and the
// client number, "_" between them, then "." and `extension`. Groups that
// share both numbers but not their header get a `rank` (2, 3, ... in filing
// order; 0 for the group filed first, whose name has none) as a third
// number: "Zusammenfassung_{b}_{m}_{rank}.{extension}". Every name made here
// has the form that has_summary_form() tests, given an extension "csv" or
// "txt" in any letter case.
std::string summary_name(std::string_view beraternummer, std::string_view mandantennummer, std::size_t rank,
                         std::string_view extension);

// Whether `name` begins with kSummaryPrefix, compared as the file system
// compares names: byte for byte, or without regard to ASCII letter case
// when `names_ignore_case`.
bool has_summary_prefix(std::string_view name, bool names_ignore_case);

// Whether `name` has the form of a summary name: kSummaryPrefix, digits,
// "_", digits, optionally "_" and digits, then ".csv" or ".txt" in any
// letter case. The prefix is compared as in has_summary_prefix, so where
// names ignore case, "zusammenfassung_1_2.csv" has the form too: it names
// the very file that the summary "Zusammenfassung_1_2.csv" replaces.
bool has_summary_form(std::string_view name, bool names_ignore_case);

// Whether the read phase reads a file named `name` (the name alone, without
// its folder): it ends in ".csv" or ".txt" in any letter case, does not
// begin with "Zusammenfassung" in this letter case, and, where names ignore
// case, has no summary form in any letter case either.
bool is_import_candidate(std::string_view name, bool names_ignore_case);

}  // namespace converter::formats
