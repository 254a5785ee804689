/*
 * Walks from the current directory, passes each regular file whose name fits the filter to
 * parse_file and logs the progress. Walk errors are dropped and a file that fails to parse is
 * skipped with a warning, so the status returned is success either way. Afterwards the statistics
 * are logged and the extension of the last file parsed without error is stored.
 */
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "formats/lodas_converter.h"
#include "platform/dir.h"

namespace converter::formats {

namespace {

constexpr std::string_view kExcludedPrefix = "Zusammenfassung";
constexpr std::string_view kNoExtension = "BKFSDFJSDLF";

// Matching is case-sensitive: "a.csv" passes, while "a.CSV" and "Zusammenfassung.csv" do not.
bool is_candidate(std::string_view name_text) {
  if (!name_text.ends_with(".csv") && !name_text.ends_with(".txt")) return false;
  return !name_text.starts_with(kExcludedPrefix);
}

// The part of the file name after its last '.'; none when there is no '.' or
// the only one is the name's first byte.
std::optional<std::string> extension_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(file_name.substr(dot + 1));
}

std::string warning_text(const ReadError& error) {
  if (error.kind() == ReadError::Kind::IoError) return error.cause()->debug();
  return std::string(error.display());
}

}  // namespace

ReadStatus LodasConverter::read_files() {
  log::info(log::kFormatsTarget, "#### Reading files:");
  platform::DirWalker walker(".");
  std::int32_t file_count = 0;
  std::optional<std::string> remembered;

  while (auto step = walker.next()) {
    if (!step->ok()) continue;  // walk errors are dropped
    const platform::DirWalker::Entry& entry = step->value();
    if (entry.type != platform::EntryType::RegularFile) continue;
    const std::string name = platform::name_text(entry.name);
    if (!is_candidate(name)) continue;

    // Counted before parsing, so the total logged at the end includes files that were skipped with
    // a warning.
    ++file_count;
    log::info(log::kFormatsTarget, "Reading file {}", name);
    const ReadStatus parsed = parse_file(entry.path);
    if (parsed.ok()) {
      // Each success overwrites the last one; a failure leaves it alone.
      remembered = extension_of(entry.name);
      log::info(log::kFormatsTarget, "EXT: {}", remembered ? std::string_view(*remembered) : kNoExtension);
    } else {
      log::warn(log::kFormatsTarget, "    Error while reading file, skipping it: {}", warning_text(parsed.error()));
    }
  }

  log::info(log::kFormatsTarget, "Reading files finished; read a total of {} files", file_count);
  log_statistics();
  // When no file parsed, this clears whatever extension was set before.
  extension = std::move(remembered);
  return {};
}

}  // namespace converter::formats
