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

// A summary file under construction: written under a temporary name beside
// the summary (never read by a run, as it does not end in ".csv" or ".txt")
// and put in the summary's place only once every byte is written and the
// file closed without error, so that a failure or a kill on the way leaves
// the previous summary, or none, instead of a beginning of the new one.
// Given up (closed and removed) when it dies before that.
class PendingSummary {
 public:
  // Checks `name` by opening an existing summary for writing as a plain
  // write would (a folder, a read-only or locked file, a link or anything
  // but a regular file fails here, before anything is written), then
  // creates the temporary file, with the existing summary's permission bits.
  static Result<PendingSummary, platform::IoError> begin(const std::string& name) {
    auto existing = platform::File::open_existing_for_write(name);
    const bool exists = existing.ok();
    if (!exists && existing.error().kind() != platform::ErrorKind::NotFound) return existing.take_error();
    std::string temporary = name + ".partial";
    // A temporary file left by a killed run goes first, so that a new
    // summary gets the mode of any newly created file. If it cannot go,
    // creating it again reports why.
    (void)platform::remove_file(temporary);
    auto created = platform::File::create_for_write(temporary);
    if (!created.ok()) return created.take_error();
    PendingSummary pending(name, std::move(temporary), created.take_value(), exists);
    if (exists) {
      if (auto s = pending.file_.take_permissions_of(existing.value()); !s.ok()) return s.take_error();
    }
    return pending;
  }

  PendingSummary(PendingSummary&& other) noexcept
      : name_(std::move(other.name_)),
        temporary_(std::move(other.temporary_)),
        file_(std::move(other.file_)),
        exists_(other.exists_),
        done_(std::exchange(other.done_, true)) {}
  PendingSummary& operator=(PendingSummary&&) = delete;
  PendingSummary(const PendingSummary&) = delete;
  PendingSummary& operator=(const PendingSummary&) = delete;

  ~PendingSummary() {
    if (done_) return;
    (void)file_.close_checked();
    // After a failed move on Windows the old summary may be gone already;
    // the temporary file then holds the only copy and stays.
    if (!exists_ || platform::path_exists(name_)) (void)platform::remove_file(temporary_);
  }

  platform::File& file() { return file_; }

  // Closes the temporary file and moves it over the summary's name.
  Status<platform::IoError> finish() {
    if (auto s = file_.close_checked(); !s.ok()) return s;
    if (auto s = platform::replace_file(temporary_, name_, exists_); !s.ok()) return s;
    done_ = true;
    return {};
  }

 private:
  PendingSummary(std::string name, std::string temporary, platform::File file, bool exists)
      : name_(std::move(name)), temporary_(std::move(temporary)), file_(std::move(file)), exists_(exists) {}

  std::string name_;
  std::string temporary_;
  platform::File file_;
  bool exists_;
  bool done_ = false;
};

}  // namespace

ReadStatus LodasConverter::write_files() {
  log::info(log::kDatevLodasTarget, "#### Writing files:");
  if (groups.empty()) {
    log::info(log::kDatevLodasTarget, "    No files written, no entries found");
    return {};
  }
  const std::string ext = extension.value_or("csv");
  const auto ranks = shared_name_ranks(groups);

  // Each group leaves the store as its turn comes, and each of its buffers
  // is freed as soon as its bytes are in the summary file: the memory then
  // serves the writes that follow (the system need not find fresh pages for
  // them) instead of lying idle until the end of the run.
  while (!groups.empty()) {
    auto node = groups.extract(groups.begin());
    GroupKey& key = node.key();
    Group& group = node.mapped();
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

    auto opened = PendingSummary::begin(name);
    if (!opened.ok()) return ReadError(opened.take_error());
    platform::File& file = opened.value().file();

    if (auto s = file.write_all(key.header.view()); !s.ok()) return ReadError(s.take_error());
    key.header = Bytes();
    if (auto s = file.write_all(datev_lodas::kMarkerLineCrLf); !s.ok()) return ReadError(s.take_error());
    for (std::size_t i = 0; i < group.bodies.size(); ++i) {
      const std::string_view body = group.bodies[i].view();
      if (auto s = file.write_all(body); !s.ok()) return ReadError(s.take_error());
      if (i + 1 < group.bodies.size()) {
        // What goes between this body and the next (a line end, a marker
        // line); none of it counts as an entry.
        const datev_lodas::BodyJoint joint = datev_lodas::joint_after(body);
        for (const std::string_view piece : {joint.line_end, joint.marker_line}) {
          if (piece.empty()) continue;
          if (auto s = file.write_all(piece); !s.ok()) return ReadError(s.take_error());
        }
      }
      group.bodies[i] = Bytes();
    }
    if (auto s = opened.value().finish(); !s.ok()) return ReadError(s.take_error());
    log::info(log::kDatevLodasTarget, "    Wrote {} entries", group.entries);
  }
  return {};
}

}  // namespace converter::formats
