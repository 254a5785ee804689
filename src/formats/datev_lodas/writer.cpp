#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "formats/datev_lodas/joint.h"
#include "formats/datev_lodas/matching.h"
#include "formats/datev_lodas/writer.h"
#include "formats/lodas_converter.h"
#include "formats/summary_names.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "util/count_setting.h"
#include "util/ordered_pool.h"

namespace converter::formats::datev_lodas {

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
// thread or on the calling thread. The writer fills in what the attempt
// found out: whether the name existed, and the leftovers of an interrupted
// run removed for it. Kept with the job, not with its outcome, so that a job
// done again (its outcome given up) still reports what its first attempt
// removed.
struct SummaryJob {
  GroupMap::node_type group;
  std::string name;
  bool numbered = false;
  bool existed = false;
  std::vector<std::string> removed;
};

// The complete and closed temporary file, or the error that stopped it.
using SummaryOutcome = Result<PendingSummary, platform::IoError>;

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
  job.existed = summary_exists(job.name, folder);
  auto begun = PendingSummary::begin(job.name, folder, job.removed);
  if (!begun.ok()) return begun.take_error();
  PendingSummary summary = begun.take_value();
  auto written = write_group(summary.file(), job.group.key(), job.group.mapped(), stop);
  // On the disk before the file is closed and long before it is put in
  // place: a power cut after the rename must find the new content there,
  // not an empty file.
  if (written.ok()) written = summary.file().sync_data();
  if (written.ok()) written = summary.close();
  if (!written.ok()) return written.take_error();  // the temporary file goes with `summary`
  return summary;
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
void warn_about_earlier_summaries(const std::vector<std::string>& written, const FolderSnapshot& folder,
                                  CheckList& checks) {
  std::set<std::string> ours;
  for (const std::string& name : written) ours.insert(folder.comparable(name));
  std::vector<std::string_view> earlier;
  for (const auto& [comparable, entry] : folder.entries()) {
    if (entry.type != platform::EntryType::RegularFile || !has_summary_form(entry.name, folder.ignore_case())) continue;
    if (ours.count(comparable) == 0) earlier.push_back(entry.name);
  }
  std::sort(earlier.begin(), earlier.end());
  for (const std::string_view name : earlier) checks.earlier_summary(name);
}

// The names of the summaries put in place go to the disk. Where the system
// refuses to flush a folder (a share, a file system that cannot), the run
// goes on: the data of every summary is on the disk already, and the
// system writes the names out in its own time.
void force_folder_to_disk() { (void)platform::sync_folder("."); }

// The last records of a write phase that went well: what to check before
// importing, then how many summaries were written.
void log_finished(const CheckList& checks, std::size_t summaries) {
  checks.log_list();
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

// The outcome of the oldest summary handed to `writers`, its job moved to
// `job`. A failure that may come from what the writers ahead of it did at
// the same time (a disk that they filled) is not taken as it is: the summary
// is written again alone, with every file written ahead given up (to be
// written again later).
SummaryOutcome take_summary(WriterPool& writers, bool parallel, SummaryJob& job, const FolderSnapshot& folder) {
  SummaryOutcome taken = writers.take(&job);
  if (taken.ok() || !parallel || !may_come_from_other_writers(taken.error())) return taken;
  writers.pause_and_reset([](const SummaryOutcome&) { return true; });
  SummaryOutcome alone = write_summary(job, folder, [] { return false; });
  writers.resume();
  return alone;
}

// What shows of one group in step 1, once its turn has come.
void log_summary(const SummaryJob& job, CheckList& checks) {
  for (const std::string& leftover : job.removed) {
    log::warn(log::kDatevLodasTarget, "Removed {}, left over from an interrupted run",
              platform::display_name(leftover));
  }
  log::info(log::kDatevLodasTarget, "Writing to file {}", job.name);
  if (job.numbered) checks.numbered_summary(job.name);
  if (job.existed) log::info(log::kDatevLodasTarget, "    File already exists, overwriting it");
}

}  // namespace

Result<TemporaryFiles, ReadError> write_temporary_files(GroupMap& groups, std::string_view extension,
                                                        const FolderSnapshot& folder, CheckList& checks) {
  const auto ranks = shared_name_ranks(groups);
  const std::size_t threads = writer_threads(groups.size());
  WriterPool writers({.threads = threads, .max_jobs = std::max<std::size_t>(2 * threads, 1)},
                     [&folder](SummaryJob& job, WriterPool::Context& context) {
                       return std::optional(write_summary(job, folder, [&context] { return context.stopping(); }));
                     });
  TemporaryFiles files;
  files.pending.reserve(groups.size());
  files.periods.reserve(groups.size());
  while (!groups.empty() || writers.size() > 0) {
    while (!groups.empty() && writers.room() > 0) {
      auto node = groups.extract(groups.begin());
      const GroupKey& key = node.key();
      const auto rank = ranks.find(&node.mapped());
      const bool numbered = rank != ranks.end();
      std::string name = summary_name(key.beraternummer, key.mandantennummer, numbered ? rank->second : 0, extension);
      writers.submit(SummaryJob{std::move(node), std::move(name), numbered, false, {}});
    }
    SummaryJob job;
    SummaryOutcome outcome = take_summary(writers, threads > 0, job, folder);
    log_summary(job, checks);
    if (!outcome.ok()) return write_failed(job.name, outcome.take_error());
    log::info(log::kDatevLodasTarget, "    Wrote {} entries", job.group.mapped().entries);
    files.pending.push_back(outcome.take_value());
    files.periods.push_back(job.group.mapped().periods);
  }
  return files;
}

ReadStatus put_in_place(std::vector<PendingSummary>& pending) {
  // The log goes to the disk first, so that a crash from here on leaves it
  // without its last record rather than empty.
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
  return {};
}

}  // namespace converter::formats::datev_lodas

namespace converter::formats {

ReadStatus LodasConverter::write_files() {
  log::info(log::kDatevLodasTarget, "#### Writing files:");
  if (groups.empty()) {
    log::info(log::kDatevLodasTarget, "    No files written, no entries found");
    datev_lodas::warn_about_earlier_summaries({}, datev_lodas::FolderSnapshot::of_working_folder(), checks_);
    datev_lodas::log_finished(checks_, 0);
    return {};
  }
  const datev_lodas::FolderSnapshot folder = datev_lodas::FolderSnapshot::of_working_folder();
  auto written = datev_lodas::write_temporary_files(groups, extension.value_or("csv"), folder, checks_);
  if (!written.ok()) return written.take_error();
  datev_lodas::TemporaryFiles files = written.take_value();
  std::vector<datev_lodas::PendingSummary>& pending = files.pending;
  if (auto s = datev_lodas::put_in_place(pending); !s.ok()) return s;
  std::vector<std::string> names;
  names.reserve(pending.size());
  for (const datev_lodas::PendingSummary& summary : pending) names.push_back(summary.name());
  pending.clear();
  // Counts cut short by a lack of memory could name too few periods: then
  // none are named.
  if (periods_.finish()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (files.periods[i] != nullptr) checks_.mixed_periods(names[i], files.periods[i]->table());
    }
  }
  datev_lodas::warn_about_earlier_summaries(names, folder, checks_);
  datev_lodas::log_finished(checks_, names.size());
  return {};
}

}  // namespace converter::formats
