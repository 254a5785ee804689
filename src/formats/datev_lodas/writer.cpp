#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "formats/datev_lodas/joint.h"
#include "formats/datev_lodas/matching.h"
#include "formats/lodas_converter.h"
#include "platform/file.h"

namespace converter::formats {

namespace {

constexpr std::string_view kMarkerLine = "[Bewegungsdaten]\r\n";

// The suffix that tells apart groups whose numbers are equal and whose
// headers differ: 0 for the group filed first (plain name), else 2, 3, ...
std::map<const Group*, std::size_t> shared_name_ranks(const GroupMap& groups) {
  std::map<std::pair<std::string_view, std::string_view>, std::vector<const Group*>> by_numbers;
  for (const auto& [key, group] : groups) by_numbers[{key.beraternummer, key.mandantennummer}].push_back(&group);
  std::map<const Group*, std::size_t> ranks;
  for (auto& [numbers, members] : by_numbers) {
    if (members.size() < 2) continue;
    std::sort(members.begin(), members.end(),
              [](const Group* a, const Group* b) { return a->first_filed < b->first_filed; });
    for (std::size_t i = 1; i < members.size(); ++i) ranks[members[i]] = i + 1;
  }
  return ranks;
}

}  // namespace

ReadStatus LodasConverter::write_files() const {
  log::info(log::kDatevLodasTarget, "#### Writing files:");
  if (groups.empty()) {
    log::info(log::kDatevLodasTarget, "    No files written, no entries found");
    return {};
  }
  const std::string ext = extension.value_or("csv");
  const auto ranks = shared_name_ranks(groups);

  for (const auto& [key, group] : groups) {
    const auto rank = ranks.find(&group);
    const bool numbered = rank != ranks.end();
    const std::string name =
        numbered ? fmt::format("Zusammenfassung_{}_{}_{}.{}", key.beraternummer, key.mandantennummer, rank->second, ext)
                 : fmt::format("Zusammenfassung_{}_{}.{}", key.beraternummer, key.mandantennummer, ext);
    log::info(log::kDatevLodasTarget, "Writing to file {}", name);
    if (numbered) {
      log::warn(log::kDatevLodasTarget,
                "    Another group has the same Beraternummer and Mandantennummer but a different header; this "
                "group gets its own numbered file");
    }
    if (platform::path_exists(name)) log::info(log::kDatevLodasTarget, "    File already exists, overwriting it");

    auto opened = platform::File::create_for_write(name);
    if (!opened.ok()) return ReadError(opened.take_error());
    platform::File& file = opened.value();

    std::uint64_t entries = 0;
    if (auto s = file.write_all(key.header.view()); !s.ok()) return ReadError(s.take_error());
    if (auto s = file.write_all(kMarkerLine); !s.ok()) return ReadError(s.take_error());
    for (std::size_t i = 0; i < group.bodies.size(); ++i) {
      const std::string_view body = group.bodies[i].view();
      if (auto s = file.write_all(body); !s.ok()) return ReadError(s.take_error());
      entries += entry_count(body);
      if (i + 1 == group.bodies.size()) break;
      // Line ends and marker lines put between two bodies are no entries.
      const datev_lodas::BodyJoint joint = datev_lodas::joint_after(body);
      for (const std::string_view piece : {joint.line_end, joint.marker_line}) {
        if (piece.empty()) continue;
        if (auto s = file.write_all(piece); !s.ok()) return ReadError(s.take_error());
      }
    }
    log::info(log::kDatevLodasTarget, "    Wrote {} entries", entries);
  }
  return {};
}

}  // namespace converter::formats
