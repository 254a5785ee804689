#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "formats/body_index.h"
#include "formats/lodas_converter.h"
#include "formats/read/read_ahead.h"
#include "formats/summary_names.h"
#include "platform/dir.h"
#include "platform/file_names.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "util/count_setting.h"

namespace converter::formats {

namespace {

// Shown in "EXT: {}" when the file read has no extension (its whole name is
// ".csv" or ".txt"). A word that no real extension is, so that the log shows
// at once that no extension was remembered and the summaries fall back to
// "csv". It is part of the log's fixed texts, which readers of the log and
// the tests rely on, so it stays as it is.
constexpr std::string_view kNoExtension = "BKFSDFJSDLF";

// The number of reader threads; 1 turns read-ahead off.
constexpr const char* kReadersVariable = "DATEV_LODAS_READERS";
constexpr std::size_t kMaxReaders = 64;
// Bytes that files read ahead may hold before their turn.
constexpr std::size_t kReadAheadBytes = std::size_t{64} << 20;
// Files submitted per reader, at most.
constexpr std::size_t kFilesPerReader = 8;
// Candidates handed to the readers at once.
constexpr std::size_t kSubmitBatch = 16;
// Descriptors kept free for the walk's listings and the program's own files
// (a reopened log file, the summary files, the random source).
constexpr std::size_t kReservedDescriptors = platform::DirWalker::kMaxOpenListings + 8;

// The part of the file name after its last '.', in lower case, so that
// "Lohn.CSV" and "lohn.csv" give summaries of one name; none when there is
// no '.' or the only one is the name's first byte.
std::optional<std::string> extension_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lowered(file_name.substr(dot + 1));
}

// Many readers pay off wherever opening and reading wait (a cold cache, a
// file server); with one core they cost more than they save on warm files.
// Where every file takes long (a file server across a network), the count
// grows to the most that the setting allows.
ReadAhead::Settings read_ahead_settings() {
  const auto fixed = util::count_setting(kReadersVariable, kMaxReaders);
  std::size_t readers = fixed.value_or(std::thread::hardware_concurrency() > 1 ? 16 : 4);
  std::size_t max_readers = fixed.value_or(kMaxReaders);
  // Each reader holds one file open at a time; under a low descriptor limit
  // there are fewer of them, so that they never take a descriptor that the
  // walk or the program needs.
  const std::size_t spare = platform::spare_descriptors(max_readers + kReservedDescriptors);
  max_readers = std::min(max_readers, spare > kReservedDescriptors ? spare - kReservedDescriptors : 0);
  readers = std::min(readers, max_readers);
  if (readers <= 1) return {};
  ReadAhead::Settings settings;
  settings.readers = readers;
  settings.max_files = readers * kFilesPerReader;
  settings.max_readers = max_readers;
  settings.max_files_when_slow = max_readers * kFilesPerReader;
  settings.max_bytes = kReadAheadBytes;
  return settings;
}

struct Candidate {
  std::string name_text;  // for the candidate test, made once
  std::string name;       // native
  std::string path;       // as the walk gave it
};

// What the walk met, in walk order: a candidate, whose content the
// read-ahead queue holds, or a folder that could not be listed.
using WalkItem = std::variant<Candidate, platform::DirWalker::Error>;

// Walks on until the read-ahead queue is full or the walk ends, handing
// the candidates to the readers in small batches. Folders that cannot be
// listed count against the queue's room too, so that a tree of them does
// not pile up here. False when the walk has ended.
bool walk_ahead(platform::DirWalker& walker, ReadAhead& ahead, std::deque<WalkItem>& items) {
  std::vector<std::string> batch;
  std::size_t queued = ahead.size();
  std::size_t failures = 0;
  bool walking = true;
  while (queued + batch.size() + failures < ahead.max_files()) {
    auto step = walker.next();
    if (!step) {
      walking = false;
      break;
    }
    if (!step->ok()) {
      items.emplace_back(step->take_error());
      ++failures;
      continue;
    }
    platform::DirWalker::Entry& entry = step->value();
    if (entry.type != platform::EntryType::RegularFile) continue;
    std::string name_text = platform::name_text(entry.name);
    if (!is_import_candidate(name_text, platform::file_names_ignore_case())) continue;
    batch.push_back(entry.path);
    items.emplace_back(Candidate{std::move(name_text), std::move(entry.name), std::move(entry.path)});
    if (batch.size() == kSubmitBatch) {
      queued += batch.size();
      ahead.submit(std::exchange(batch, {}));
    }
  }
  ahead.submit(std::move(batch));
  return walking;
}

}  // namespace

ReadStatus LodasConverter::read_files() {
  log::info(log::kFormatsTarget, "#### Reading files:");
  platform::DirWalker walker(".");
  ReadAhead ahead(read_ahead_settings());
  std::deque<WalkItem> items;  // candidates handed to `ahead` and walk errors, in walk order
  bool walking = true;
  std::int32_t file_count = 0;
  std::optional<std::string> remembered;
  // Views of the bodies filed; gone before anything leaves the store.
  BodyIndex bodies(groups.hash_function().key());

  // The walk runs ahead of the files' turns by up to a queue of files, which
  // readers open and read meanwhile. Everything that shows (the records, the
  // filing, the remembered extension, the count) happens here, file by file
  // in walk order. Without readers the queue holds one file, so each file is
  // read in its turn, before the walk goes on.
  for (;;) {
    if (walking && ahead.size() <= ahead.max_files() / 2) walking = walk_ahead(walker, ahead, items);
    if (items.empty()) break;
    WalkItem item = std::move(items.front());
    items.pop_front();
    if (const auto* failure = std::get_if<platform::DirWalker::Error>(&item)) {
      checks_.folder_skipped(failure->path, failure->error.debug());
      continue;
    }
    Candidate& candidate = std::get<Candidate>(item);

    ++file_count;
    log::info(log::kFormatsTarget, "Reading file {}", platform::display_text(std::move(candidate.name_text)));
    auto content = ahead.take();
    // Kept beside the share that is filed, so that a file skipped can still
    // be looked at.
    const bool was_read = content.ok();
    const platform::ByteBuffer bytes = was_read ? content.take_value() : platform::ByteBuffer{};
    auto parsed =
        was_read ? parse_content(bytes, candidate.path) : Result<FiledBody, ReadError>(ReadError(content.take_error()));
    if (parsed.ok()) {
      const FiledBody& filed = parsed.value();
      const std::string_view path = candidate.path;  // the folder, the separator and the native name
      if (const auto earlier =
              bodies.find_or_add(*filed.key, filed.body, path.substr(0, path.size() - candidate.name.size()),
                                 path.substr(path.size() - candidate.name.size()))) {
        checks_.same_movement_data(path, *earlier);
      }
      remembered = extension_of(candidate.name);
      log::info(log::kFormatsTarget, "EXT: {}", remembered ? std::string_view(*remembered) : kNoExtension);
    } else {
      checks_.file_skipped(candidate.path, parsed.error(), bytes.view());
    }
  }

  // The periods of the last files are counted while the summaries are
  // written.
  periods_.flush();
  log::info(log::kFormatsTarget, "Reading files finished; read a total of {} files", file_count);
  log_statistics();
  extension = std::move(remembered);
  return {};
}

}  // namespace converter::formats
