/*
 * Replaces summaries by way of temporary files, using one folder listing to avoid needless file
 * requests. begin() checks the target, clears leftovers and creates the temporary file; the caller
 * then writes through file(), calls close() and finally put_in_place(). Until that last step
 * succeeds, placed_ stays false and the destructor decides what becomes of the temporary file.
 */
#include "formats/datev_lodas/summary_files.h"

#include <optional>
#include <utility>

#include "common/ascii.h"
#include "formats/summary_names.h"
#include "platform/file_names.h"

namespace converter::formats::datev_lodas {

namespace {

// Removes the file `name`, left over from an interrupted run, if `folder`
// listed it, and notes the name under which it was listed in `removed`. A
// file that has gone meanwhile is no failure.
Status<platform::IoError> remove_leftover(const std::string& name, const FolderSnapshot& folder,
                                          std::vector<std::string>& removed) {
  // Only Absent skips the removal. Unknown, after a failed listing, still tries it, and NotFound
  // then covers a name that was free.
  if (folder.seen(name) == FolderSnapshot::Seen::Absent) return {};
  auto s = platform::remove_file(name);
  if (s.ok()) {
    removed.push_back(folder.listed_name(name));
    return {};
  }
  if (s.error().kind() == platform::ErrorKind::NotFound) return {};
  return s;
}

}  // namespace

FolderSnapshot::FolderSnapshot() : ignore_case_(platform::file_names_ignore_case()) {}

FolderSnapshot FolderSnapshot::of_working_folder() {
  FolderSnapshot snapshot;
  auto listing = platform::DirListing::open(".");
  if (!listing.ok()) return snapshot;
  for (;;) {
    auto step = listing.value().next();
    // Entries gathered so far are dropped with the local snapshot: a partial list would report
    // existing names as Absent.
    if (!step.ok()) return FolderSnapshot();
    if (!step.value()) break;
    platform::ListedEntry& entry = *step.value();
    // Names without the prefix are not recorded, so seen() reports them as Absent even if they
    // exist. Ask it only about names that carry the prefix.
    if (!has_summary_prefix(entry.name, snapshot.ignore_case_)) continue;
    // comparable() returns a string of its own, so the key is complete before the entry's name is
    // moved. If two names give the same key, the first one listed stays.
    snapshot.entries_.emplace(snapshot.comparable(entry.name), std::move(entry));
  }
  snapshot.complete_ = true;
  return snapshot;
}

FolderSnapshot::Seen FolderSnapshot::seen(std::string_view name) const {
  if (!complete_) return Seen::Unknown;
  const auto found = entries_.find(comparable(name));
  if (found == entries_.end()) return Seen::Absent;
  switch (found->second.type) {
    case platform::EntryType::RegularFile: return Seen::RegularFile;
    case platform::EntryType::Directory: return Seen::Directory;
    default: return Seen::Other;
  }
}

std::string FolderSnapshot::listed_name(std::string_view name) const {
  const auto found = entries_.find(comparable(name));
  return found == entries_.end() ? std::string(name) : found->second.name;
}

std::string FolderSnapshot::comparable(std::string_view name) const {
  return ignore_case_ ? ascii_lowered(name) : std::string(name);
}

Result<PendingSummary, platform::IoError> PendingSummary::begin(std::string name, const FolderSnapshot& folder,
                                                                std::vector<std::string>& removed) {
  std::optional<platform::File> existing;
  // The existing summary stays open until begin() returns, because its permissions are copied
  // further down. If it has vanished since the listing, NotFound lets the work go on as for a new
  // summary.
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
  // From here on the object owns the temporary file, so a failure to take over the permissions
  // closes and removes it through the destructor.
  PendingSummary pending(std::move(name), std::move(temporary), created.take_value(), exists);
  if (exists) {
    if (auto s = pending.file_.take_permissions_of(*existing); !s.ok()) return s.take_error();
  }
  return pending;
}

PendingSummary::PendingSummary(std::string name, std::string temporary, platform::File file, bool exists)
    : name_(std::move(name)), temporary_(std::move(temporary)), file_(std::move(file)), exists_(exists) {}

// Marking the source as placed makes its destructor return at once; otherwise it could delete the
// temporary file that now belongs to the new object.
PendingSummary::PendingSummary(PendingSummary&& other) noexcept
    : name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      file_(std::move(other.file_)),
      exists_(other.exists_),
      placed_(std::exchange(other.placed_, true)) {}

// The file is closed first because Windows normally refuses to delete an open one. Both results
// are dropped, as a destructor has no way to return them.
PendingSummary::~PendingSummary() {
  if (placed_) return;
  (void)file_.close_checked();
  // After a failed move on Windows the old summary may be gone already;
  // the temporary file then holds the only copy and stays.
  if (!exists_ || platform::path_exists(name_)) (void)platform::remove_file(temporary_);
}

Status<platform::IoError> PendingSummary::put_in_place() {
  if (auto s = platform::replace_file(temporary_, name_, exists_); !s.ok()) return s;
  // Set only after the move succeeded, so that after a failure the destructor still deals with the
  // temporary file.
  placed_ = true;
  return {};
}

}  // namespace converter::formats::datev_lodas
