// The two steps of the write phase (LodasConverter::write_files): every
// summary is written to a temporary file beside it, and only when all are
// complete are they put in place. A failure in the first step changes no
// summary; a failure in the second leaves the summaries before it with their
// new content and the others as they were.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "formats/datev_lodas/summary_files.h"
#include "formats/lodas_converter.h"
#include "formats/read_error.h"

namespace converter::formats::datev_lodas {

// Step 1: writes the summary of every group in `groups` to its temporary
// file, named by summary_name() with `extension`. Groups leave `groups` in
// the store's order as they are handed to writer threads (several at once;
// DATEV_LODAS_WRITERS sets how many), and their bytes are freed as each
// summary is complete. Everything that shows happens on the calling thread,
// group by group in that order: the leftovers of an interrupted run removed,
// "Writing to file", the warnings and "Wrote {n} entries". A summary that
// fails for lack of disk space, quota, memory or descriptors is written
// again alone, with every summary written ahead of its turn given up and
// written again later, so that it fails only where writing one summary after
// the other would fail too.
//
// On success `groups` is empty and the summaries come back in that order,
// each complete, forced to the disk and closed, with the group of each
// one's accounting periods. On failure the error's
// record ("Error while writing file ...") is logged as the last record, the
// error is returned, every temporary file is removed, no summary is changed
// and nothing is logged about a later group; the groups not yet handed out
// stay in `groups`.
struct TemporaryFiles {
  std::vector<PendingSummary> pending;
  std::vector<const PeriodCounter::Group*> periods;  // pending[i]'s in periods[i]
};
// The warning about a numbered summary goes through `checks`.
Result<TemporaryFiles, ReadError> write_temporary_files(GroupMap& groups, std::string_view extension,
                                                        const FolderSnapshot& folder, CheckList& checks);

// Step 2: forces the log to the disk, then moves every summary of `pending`
// over its name, in order, then forces the folder's names to the disk.
//
// On success every summary holds its new content and is on the disk (where
// the system can force a folder). On failure the folder is forced, the
// error's record ("Error while replacing file ...") is logged as the last
// record and the error is returned: the summaries before the one that failed
// hold their new content, that one and those after it are unchanged, and
// their temporary files are removed with `pending`.
ReadStatus put_in_place(std::vector<PendingSummary>& pending);

}  // namespace converter::formats::datev_lodas
