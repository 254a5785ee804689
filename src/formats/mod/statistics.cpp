#include <cstdint>
#include <vector>

#include "common/log.h"
#include "formats/lodas_converter.h"

namespace converter::formats {

namespace {

std::uint64_t group_entry_count(const Group& group) {
  std::uint64_t count = 0;
  for (const Bytes& body : group.bodies) count += entry_count(body.view());
  return count;
}

}  // namespace

void LodasConverter::log_statistics() const {
  log::info(log::kFormatsTarget, "#### Statistics:");
  // One pass over the bodies: the per-group counts are kept for the
  // per-group records, in the map's order.
  std::vector<std::uint64_t> counts;
  counts.reserve(groups.size());
  std::uint64_t total = 0;
  for (const auto& [key, group] : groups) {
    counts.push_back(group_entry_count(group));
    total += counts.back();
  }
  log::info(log::kFormatsTarget, "Found a total of {} entries", total);
  log::info(log::kFormatsTarget, "Found a total of {} groups", static_cast<std::uint64_t>(groups.size()));
  auto count = counts.begin();
  for (const auto& [key, group] : groups) {
    log::info(log::kFormatsTarget, "    Group {}: found a total of {} entries", key.display(), *count++);
  }
}

}  // namespace converter::formats
