// The files of the write phase in the working folder: what the folder held
// when the phase began, and a summary under construction beside the summary
// that it will replace.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/io_error.h"

namespace converter::formats::datev_lodas {

// The names that the write phase may meet in the working folder, as the
// folder listed them when the phase began: every entry whose name begins
// with the summary prefix (summaries of earlier runs, temporary files left
// by a killed run, whatever else is in the way), compared as the platform
// compares names. It spares a request per summary on a file server: a name
// that was not there needs no check and no removal. When the folder cannot
// be listed, every name counts as possibly there.
class FolderSnapshot {
 public:
  enum class Seen : std::uint8_t { Absent, RegularFile, Directory, Other, Unknown };

  // Lists the working folder. A listing that cannot be opened or breaks off
  // gives a snapshot that knows nothing (Seen::Unknown for every name, no
  // entries).
  static FolderSnapshot of_working_folder();

  Seen seen(std::string_view name) const;

  // The name under which the folder listed `name`: in its own letter case
  // where the platform ignores case; `name` itself when it was not listed.
  std::string listed_name(std::string_view name) const;

  // The entries listed, by their comparable names (empty when the folder
  // could not be listed).
  const std::map<std::string, platform::ListedEntry>& entries() const { return entries_; }

  // `name` as the map of entries() keys it: in small letters where the
  // platform ignores case, else unchanged.
  std::string comparable(std::string_view name) const;

  // Whether names are compared without regard to letter case (Windows).
  bool ignore_case() const { return ignore_case_; }

 private:
  FolderSnapshot();

  bool complete_ = false;
  bool ignore_case_;
  std::map<std::string, platform::ListedEntry> entries_;
};

// A summary file under construction: written under a temporary name beside
// the summary (never read by a run, as it does not end in ".csv" or ".txt"),
// closed once every byte is written, and put in the summary's place only
// when every summary of the run is complete, so that a failure or a kill on
// the way leaves every summary as it was. Owns its temporary file: given up
// (closed and removed) when it dies before it is in place.
class PendingSummary {
 public:
  // Checks that an existing summary `name` may be replaced
  // (File::open_existing_for_write: a folder, a read-only or locked file, a
  // link, anything but a regular file, and a file that the system would not
  // let put_in_place() replace fail here, before anything is written);
  // removes what an interrupted run left in the way (the temporary file, and
  // the backup name of replace_file() where the summary exists), adding the
  // names removed, as the folder listed them, to `removed`; then creates the
  // temporary file, with the existing summary's permission bits. A leftover
  // that cannot be removed fails the check. A name that `folder` did not
  // list is taken to be free. On failure nothing is left behind but the
  // leftovers removed.
  static Result<PendingSummary, platform::IoError> begin(std::string name, const FolderSnapshot& folder,
                                                         std::vector<std::string>& removed);

  PendingSummary(PendingSummary&& other) noexcept;
  PendingSummary& operator=(PendingSummary&&) = delete;
  PendingSummary(const PendingSummary&) = delete;
  PendingSummary& operator=(const PendingSummary&) = delete;
  ~PendingSummary();

  // The summary's name.
  const std::string& name() const { return name_; }
  // The temporary file, open for writing until close().
  platform::File& file() { return file_; }

  // Closes the temporary file: some file systems report failed writes only
  // here.
  Status<platform::IoError> close() { return file_.close_checked(); }

  // Moves the closed temporary file over the summary's name
  // (platform::replace_file). On success the summary holds the new content
  // and this object no longer owns a file; on failure it still owns the
  // temporary file, unless a failed move on Windows has taken the old
  // summary away, in which case the temporary file stays as its only copy.
  Status<platform::IoError> put_in_place();

 private:
  PendingSummary(std::string name, std::string temporary, platform::File file, bool exists);

  std::string name_;
  std::string temporary_;
  platform::File file_;
  bool exists_;
  bool placed_ = false;
};

}  // namespace converter::formats::datev_lodas
