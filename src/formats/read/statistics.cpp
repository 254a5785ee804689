/*
 * Logs the totals of entries and groups that the filed data holds, then one line for each group
 * with its own count.
 */
#include <cstdint>

#include "common/log.h"
#include "formats/lodas_converter.h"

namespace converter::formats {

void LodasConverter::log_statistics() const {
  log::info(log::kFormatsTarget, "#### Statistics:");
  std::uint64_t total = 0;
  // Summed in a pass of its own, since the total is logged before the groups' lines.
  for (const auto& [key, group] : groups) total += group.entries;
  log::info(log::kFormatsTarget, "Found a total of {} entries", total);
  log::info(log::kFormatsTarget, "Found a total of {} groups", static_cast<std::uint64_t>(groups.size()));
  for (const auto& [key, group] : groups) {
    log::info(log::kFormatsTarget, "    Group {}: found a total of {} entries", key.display(), group.entries);
  }
}

}  // namespace converter::formats
