#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "formats/datev_lodas/joint.h"
#include "formats/datev_lodas/matching.h"
#include "formats/lodas_converter.h"
#include "formats/summary_names.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/thread.h"
#include "util/count_setting.h"
#include "util/ordered_pool.h"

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

// The names that the write phase may meet in the working folder, as the
// folder listed them when the phase began: every entry whose name begins
// with "Zusammenfassung_" (summaries of earlier runs, temporary files left
// by a killed run, whatever else is in the way), compared as the platform
// compares names. It spares a request per summary on a file server: a name
// that was not there needs no check and no removal. When the folder cannot
// be listed, every name counts as possibly there.
class FolderSnapshot {
 public:
  enum class Seen : std::uint8_t { Absent, RegularFile, Directory, Other, Unknown };

  static FolderSnapshot of_working_folder() {
    FolderSnapshot snapshot;
    auto listing = platform::DirListing::open(".");
    if (!listing.ok()) return snapshot;
    for (;;) {
      auto step = listing.value().next();
      if (!step.ok()) return FolderSnapshot();
      if (!step.value()) break;
      platform::ListedEntry& entry = *step.value();
      if (!has_summary_prefix(entry.name, snapshot.ignore_case_)) continue;
      snapshot.entries_.emplace(snapshot.comparable(entry.name), std::move(entry));
    }
    snapshot.complete_ = true;
    return snapshot;
  }

  Seen seen(std::string_view name) const {
    if (!complete_) return Seen::Unknown;
    const auto found = entries_.find(comparable(name));
    if (found == entries_.end()) return Seen::Absent;
    switch (found->second.type) {
      case platform::EntryType::RegularFile: return Seen::RegularFile;
      case platform::EntryType::Directory: return Seen::Directory;
      default: return Seen::Other;
    }
  }

  // The name under which the folder listed `name`: in its own letter case
  // where the platform ignores case; `name` itself when it was not listed.
  std::string listed_name(std::string_view name) const {
    const auto found = entries_.find(comparable(name));
    return found == entries_.end() ? std::string(name) : found->second.name;
  }

  // The entries listed, by their comparable names (empty when the folder
  // could not be listed).
  const std::map<std::string, platform::ListedEntry>& entries() const { return entries_; }

  std::string comparable(std::string_view name) const { return ignore_case_ ? ascii_lowered(name) : std::string(name); }

  // Whether names are compared without regard to letter case (Windows).
  bool ignore_case() const { return ignore_case_; }

 private:
  bool complete_ = false;
  bool ignore_case_ = platform::file_names_ignore_case();
  std::map<std::string, platform::ListedEntry> entries_;
};

// Removes the file `name`, left over from an interrupted run, if `folder`
// listed it, and notes the name under which it was listed in `removed`. A
// file that has gone meanwhile is no failure.
Status<platform::IoError> remove_leftover(const std::string& name, const FolderSnapshot& folder,
                                          std::vector<std::string>& removed) {
  if (folder.seen(name) == FolderSnapshot::Seen::Absent) return {};
  auto s = platform::remove_file(name);
  if (s.ok()) {
    removed.push_back(folder.listed_name(name));
    return {};
  }
  if (s.error().kind() == platform::ErrorKind::NotFound) return {};
  return s;
}

// A summary file under construction: written under a temporary name beside
// the summary (never read by a run, as it does not end in ".csv" or ".txt"),
// closed once every byte is written, and put in the summary's place only
// when every summary of the run is complete, so that a failure or a kill on
// the way leaves every summary as it was. Given up (closed and removed) when
// it dies before it is in place.
class PendingSummary {
 public:
  // Checks that an existing summary `name` may be replaced
  // (File::open_existing_for_write: a folder, a read-only or locked file, a
  // link, anything but a regular file, and a file that the system would not
  // let put_in_place() replace fail here, before anything is written);
  // removes what an interrupted run left in the way (the temporary file, and
  // the backup name of replace_file() where the summary exists), adding the
  // names removed to `removed`; then creates the temporary file, with the
  // existing summary's permission bits. A leftover that cannot be removed
  // fails the check. A name that `folder` did not list is taken to be free.
  static Result<PendingSummary, platform::IoError> begin(std::string name, const FolderSnapshot& folder,
                                                         std::vector<std::string>& removed) {
    std::optional<platform::File> existing;
    if (folder.seen(name) != FolderSnapshot::Seen::Absent) {
      auto opened = platform::File::open_existing_for_write(name);
      if (opened.ok()) {
        existing.emplace(opened.take_value());
      } else if (opened.error().kind() != platform::ErrorKind::NotFound) {
        return opened.take_error();
      }
    }
    const bool exists = existing.has_value();
    if (const std::string backup = platform::replace_backup_name(name); exists && !backup.empty()) {
      if (auto s = remove_leftover(backup, folder, removed); !s.ok()) return s.take_error();
    }
    std::string temporary = name + ".partial";
    // A temporary file left by a killed run goes first, so that a new
    // summary gets the mode of any newly created file.
    if (auto s = remove_leftover(temporary, folder, removed); !s.ok()) return s.take_error();
    auto created = platform::File::create_for_write(temporary);
    if (!created.ok()) return created.take_error();
    PendingSummary pending(std::move(name), std::move(temporary), created.take_value(), exists);
    if (exists) {
      if (auto s = pending.file_.take_permissions_of(*existing); !s.ok()) return s.take_error();
    }
    return pending;
  }

  PendingSummary(PendingSummary&& other) noexcept
      : name_(std::move(other.name_)),
        temporary_(std::move(other.temporary_)),
        file_(std::move(other.file_)),
        exists_(other.exists_),
        placed_(std::exchange(other.placed_, true)) {}
  PendingSummary& operator=(PendingSummary&&) = delete;
  PendingSummary(const PendingSummary&) = delete;
  PendingSummary& operator=(const PendingSummary&) = delete;

  ~PendingSummary() {
    if (placed_) return;
    (void)file_.close_checked();
    // After a failed move on Windows the old summary may be gone already;
    // the temporary file then holds the only copy and stays.
    if (!exists_ || platform::path_exists(name_)) (void)platform::remove_file(temporary_);
  }

  const std::string& name() const { return name_; }
  platform::File& file() { return file_; }

  // Closes the temporary file: some file systems report failed writes only
  // here.
  Status<platform::IoError> close() { return file_.close_checked(); }

  // Moves the closed temporary file over the summary's name.
  Status<platform::IoError> put_in_place() {
    if (auto s = platform::replace_file(temporary_, name_, exists_); !s.ok()) return s;
    placed_ = true;
    return {};
  }

 private:
  PendingSummary(std::string name, std::string temporary, platform::File file, bool exists)
      : name_(std::move(name)), temporary_(std::move(temporary)), file_(std::move(file)), exists_(exists) {}

  std::string name_;
  std::string temporary_;
  platform::File file_;
  bool exists_;
  bool placed_ = false;
};

// Pieces smaller than this are gathered into one write of up to
// kGatherBytes; larger ones are written from where they lie. A file server
// then sees one write for a summary of small files instead of one per piece.
constexpr std::size_t kGatherBytes = std::size_t{256} * 1024;
constexpr std::size_t kGatherPiece = std::size_t{64} * 1024;

// Hands pieces to a file, gathering small ones.
class GatheredWriter {
 public:
  explicit GatheredWriter(platform::File& file) : file_(file) {}

  Status<platform::IoError> write(std::string_view piece) {
    if (piece.size() >= kGatherPiece) {
      if (auto s = flush(); !s.ok()) return s;
      return file_.write_all(piece);
    }
    if (gathered_.size() + piece.size() > kGatherBytes) {
      if (auto s = flush(); !s.ok()) return s;
    }
    if (gathered_.capacity() == 0) gathered_.reserve(kGatherBytes);
    gathered_.append(piece);
    return {};
  }

  Status<platform::IoError> flush() {
    if (gathered_.empty()) return {};
    auto s = file_.write_all(gathered_);
    gathered_.clear();
    return s;
  }

 private:
  platform::File& file_;
  std::string gathered_;
};

// Writes the group's header, the marker line and its bodies to `file`.
// Gives up with an Interrupted error when `stop` says so between two pieces.
Status<platform::IoError> write_group(platform::File& file, const GroupKey& key, const Group& group,
                                      const std::function<bool()>& stop) {
  GatheredWriter out(file);
  if (auto s = out.write(key.header.view()); !s.ok()) return s;
  if (auto s = out.write(datev_lodas::kMarkerLineCrLf); !s.ok()) return s;
  for (std::size_t i = 0; i < group.bodies.size(); ++i) {
    if (stop()) return platform::IoError::from_kind(platform::ErrorKind::Interrupted);
    const std::string_view body = group.bodies[i].view();
    if (auto s = out.write(body); !s.ok()) return s;
    if (i + 1 < group.bodies.size()) {
      // What goes between this body and the next (a line end, a marker
      // line); none of it counts as an entry.
      const datev_lodas::BodyJoint joint = datev_lodas::joint_after(body);
      for (const std::string_view piece : {joint.line_end, joint.marker_line}) {
        if (auto s = out.write(piece); !s.ok()) return s;
      }
    }
  }
  return out.flush();
}

// One group's summary to be written to its temporary file, on a writer
// thread or on the main thread.
struct SummaryJob {
  GroupMap::node_type group;
  std::string name;
  bool numbered = false;
  // The leftovers of an interrupted run removed for it. Kept with the job,
  // not with its outcome, so that a job done again (its outcome given up)
  // still reports what its first attempt removed.
  std::vector<std::string> removed;
};

// What writing it gave: whether the name existed before, and the complete
// and closed temporary file or the error that stopped it.
struct SummaryOutcome {
  bool existed = false;
  std::optional<PendingSummary> summary;
  std::optional<platform::IoError> error;
};

using WriterPool = util::OrderedPool<SummaryJob, SummaryOutcome>;

// Whether anything exists under `name`, following symbolic links: what the
// listing says where it can tell, else what the system says.
bool summary_exists(const std::string& name, const FolderSnapshot& folder) {
  switch (folder.seen(name)) {
    case FolderSnapshot::Seen::Absent: return false;
    case FolderSnapshot::Seen::RegularFile:
    case FolderSnapshot::Seen::Directory: return true;
    default: return platform::path_exists(name);
  }
}

SummaryOutcome write_summary(SummaryJob& job, const FolderSnapshot& folder, const std::function<bool()>& stop) {
  SummaryOutcome outcome;
  outcome.existed = summary_exists(job.name, folder);
  auto begun = PendingSummary::begin(job.name, folder, job.removed);
  if (!begun.ok()) {
    outcome.error = begun.take_error();
    return outcome;
  }
  PendingSummary summary = begun.take_value();
  auto written = write_group(summary.file(), job.group.key(), job.group.mapped(), stop);
  // On the disk before the file is closed and long before it is put in
  // place: a power cut after the rename must find the new content there,
  // not an empty file.
  if (written.ok()) written = summary.file().sync_data();
  if (written.ok()) written = summary.close();
  if (!written.ok()) {
    outcome.error = written.take_error();
    return outcome;  // the temporary file goes with `summary`
  }
  outcome.summary.emplace(std::move(summary));
  return outcome;
}

// Writer threads: DATEV_LODAS_WRITERS when set (1 to 8; 1 writes on the
// main thread alone), else up to 8, never more than there are groups.
constexpr const char* kWritersVariable = "DATEV_LODAS_WRITERS";
constexpr std::size_t kMaxWriters = 8;

std::size_t writer_threads(std::size_t groups) {
  const std::size_t writers = util::count_setting(kWritersVariable, kMaxWriters).value_or(kMaxWriters);
  const std::size_t threads = std::min(writers, groups);
  return threads > 1 ? threads : 0;
}

// Warns about every regular file in the working folder whose name has the
// form of a summary name and that this run has not written: a summary of an
// earlier run, which looks exactly like a fresh one. Nothing is changed. A
// folder that could not be listed gives no warning.
void warn_about_earlier_summaries(const std::vector<std::string>& written, const FolderSnapshot& folder) {
  std::set<std::string> ours;
  for (const std::string& name : written) ours.insert(folder.comparable(name));
  std::vector<std::string_view> earlier;
  for (const auto& [comparable, entry] : folder.entries()) {
    if (entry.type != platform::EntryType::RegularFile || !has_summary_form(entry.name, folder.ignore_case())) continue;
    if (ours.count(comparable) == 0) earlier.push_back(entry.name);
  }
  std::sort(earlier.begin(), earlier.end());
  for (const std::string_view name : earlier) {
    log::warn(log::kDatevLodasTarget, "File {} was not written by this run and holds data of an earlier run",
              platform::name_text(name));
  }
}

// The names of the summaries put in place go to the disk. Where the system
// refuses to flush a folder (a share, a file system that cannot), the run
// goes on: the data of every summary is on the disk already, and the
// system writes the names out in its own time.
void force_folder_to_disk() { (void)platform::sync_folder("."); }

// The last record of a write phase that went well.
void log_finished(std::size_t summaries) {
  log::info(log::kDatevLodasTarget, "Finished: {} summary files written", summaries);
}

// Whether a summary's failure may come from what the writers ahead of it
// did at the same time: they take the same disk space, quota, memory and
// descriptors. A failure of anything else (a lock, a denied access, a
// folder in the way) would come the same way when the summary is written
// alone.
bool may_come_from_other_writers(const platform::IoError& error) {
  switch (error.kind()) {
    case platform::ErrorKind::StorageFull:
    case platform::ErrorKind::FilesystemQuotaExceeded:
    case platform::ErrorKind::OutOfMemory: return true;
    default: return platform::is_too_many_open_files(error);
  }
}

ReadError write_failed(const std::string& name, platform::IoError error) {
  log::error(log::kDatevLodasTarget, "Error while writing file {}, no summary file was changed: {}", name,
             error.display());
  return ReadError(std::move(error));
}

}  // namespace

ReadStatus LodasConverter::write_files() {
  log::info(log::kDatevLodasTarget, "#### Writing files:");
  if (groups.empty()) {
    log::info(log::kDatevLodasTarget, "    No files written, no entries found");
    warn_about_earlier_summaries({}, FolderSnapshot::of_working_folder());
    log_finished(0);
    return {};
  }
  const std::string ext = extension.value_or("csv");
  const auto ranks = shared_name_ranks(groups);

  // First every summary is written to its temporary file, by writer
  // threads, several at once. Each group leaves the store as it is handed
  // to them, and its buffers are freed once its outcome is taken: the
  // memory then serves the writes that follow (the system need not find
  // fresh pages for them) instead of lying idle until the end of the run.
  // Everything that shows happens here, group by group in the store's
  // order, as the outcomes come back in that order. A failure gives up
  // every temporary file (those written ahead too) and logs nothing of a
  // later group.
  const std::size_t threads = writer_threads(groups.size());
  const FolderSnapshot folder = FolderSnapshot::of_working_folder();
  WriterPool writers({.threads = threads, .max_jobs = std::max<std::size_t>(2 * threads, 1)},
                     [&folder](SummaryJob& job, WriterPool::Context& context) {
                       return std::optional(write_summary(job, folder, [&context] { return context.stopping(); }));
                     });
  std::vector<PendingSummary> pending;
  pending.reserve(groups.size());
  while (!groups.empty() || writers.size() > 0) {
    while (!groups.empty() && writers.room() > 0) {
      auto node = groups.extract(groups.begin());
      const GroupKey& key = node.key();
      const auto rank = ranks.find(&node.mapped());
      const bool numbered = rank != ranks.end();
      std::string name =
          numbered
              ? fmt::format("Zusammenfassung_{}_{}_{}.{}", key.beraternummer, key.mandantennummer, rank->second, ext)
              : fmt::format("Zusammenfassung_{}_{}.{}", key.beraternummer, key.mandantennummer, ext);
      writers.submit(SummaryJob{std::move(node), std::move(name), numbered, {}});
    }
    SummaryJob job;
    SummaryOutcome taken = writers.take(&job);
    std::optional<SummaryOutcome> alone;
    if (taken.error && threads > 0 && may_come_from_other_writers(*taken.error)) {
      // The failure may come from what the writers ahead of this group did
      // (a disk that they filled): it is written again alone, with every
      // file written ahead given up (written again later), so that it fails
      // only where writing one summary after the other would fail too.
      writers.pause_and_reset([](const SummaryOutcome&) { return true; });
      alone.emplace(write_summary(job, folder, [] { return false; }));
      writers.resume();
    }
    SummaryOutcome& outcome = alone ? *alone : taken;
    for (const std::string& leftover : job.removed) {
      log::warn(log::kDatevLodasTarget, "Removed {}, left over from an interrupted run", platform::name_text(leftover));
    }
    log::info(log::kDatevLodasTarget, "Writing to file {}", job.name);
    if (job.numbered) {
      log::warn(log::kDatevLodasTarget,
                "    Another group has the same Beraternummer and Mandantennummer but a different header; this "
                "group gets its own numbered file");
    }
    if (outcome.existed) log::info(log::kDatevLodasTarget, "    File already exists, overwriting it");
    if (outcome.error) return write_failed(job.name, std::move(*outcome.error));
    log::info(log::kDatevLodasTarget, "    Wrote {} entries", job.group.mapped().entries);
    pending.push_back(std::move(*outcome.summary));
  }

  // Then they are put in place, in the same order. A failure here stops
  // with the summaries before it replaced and gives up the temporary files
  // after it. The log goes to the disk first, so that a crash from here on
  // leaves it without its last record rather than empty; the names go to
  // the disk after the last move, before the run says it finished.
  log::force_to_disk();
  for (PendingSummary& summary : pending) {
    if (auto s = summary.put_in_place(); !s.ok()) {
      platform::IoError error = s.take_error();
      force_folder_to_disk();
      log::error(log::kDatevLodasTarget,
                 "Error while replacing file {}, summary files replaced before it hold their new content: {}",
                 summary.name(), error.display());
      return ReadError(std::move(error));
    }
  }
  force_folder_to_disk();
  std::vector<std::string> written;
  written.reserve(pending.size());
  for (const PendingSummary& summary : pending) written.push_back(summary.name());
  pending.clear();
  warn_about_earlier_summaries(written, folder);
  log_finished(written.size());
  return {};
}

}  // namespace converter::formats
