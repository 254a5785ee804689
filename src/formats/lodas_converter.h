// The state of a run: the remembered extension and the group store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/checks/check_list.h"
#include "formats/checks/period_counter.h"
#include "formats/read_error.h"
#include "platform/file.h"
#include "util/byte_arena.h"
#include "util/siphash.h"

namespace converter::formats {

// An immutable byte string. It either owns its bytes or shares ownership of a
// larger buffer (a whole import file) that it is a slice of, so that a body
// can be kept without copying it out of the buffer it was read into.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string_view bytes);  // copies
  // A slice of `owner`'s bytes; `view` must lie inside the buffer that
  // `owner` keeps alive.
  Bytes(std::shared_ptr<const void> owner, std::string_view view) : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  std::size_t size() const { return view_.size(); }
  // What keeps the bytes alive (none for an empty string).
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

// The key of a group. Equal when all three fields are equal byte for byte;
// nothing is normalised.
struct GroupKey {
  std::string beraternummer;
  std::string mandantennummer;
  Bytes header;

  friend bool operator==(const GroupKey& a, const GroupKey& b) {
    return a.beraternummer == b.beraternummer && a.mandantennummer == b.mandantennummer &&
           a.header.view() == b.header.view();
  }

  // "Beraternummer: {}; Mandantennummer: {}"; the header is not shown.
  std::string display() const;
};

// Hashes all three fields with SipHash-1-3 under a per-run key.
class GroupKeyHash {
 public:
  explicit GroupKeyHash(util::SipKey key) : key_(key) {}
  std::size_t operator()(const GroupKey& key) const;
  // The per-run key, for other keyed hashes of the run.
  util::SipKey key() const { return key_; }

 private:
  util::SipKey key_;
};

struct Group {
  // Position of the group's first body in filing order (0 for the group
  // filed first); tells groups that would share a file name apart.
  std::uint64_t first_filed = 0;
  // The bodies in filing order; never empty.
  std::vector<Bytes> bodies;
  // The entry counts of all bodies together.
  std::uint64_t entries = 0;
  // The records of all bodies by accounting period, with their files,
  // counted by the converter's PeriodCounter, which owns them.
  PeriodCounter::Group* periods = nullptr;
};

using GroupMap = std::unordered_map<GroupKey, Group, GroupKeyHash>;

// What parse_content() filed: the key of the group, as the store holds it,
// and the body's bytes. Both stay valid as long as the group is in the
// store.
struct FiledBody {
  const GroupKey* key = nullptr;
  std::string_view body;
};

// The number of line feeds (0x0A) in `bytes`.
std::uint64_t entry_count(std::string_view bytes);

// A fresh 128-bit key from the operating system's random source.
util::SipKey random_sip_key();

class LodasConverter {
 public:
  // Empty: no extension, no groups; the map's hash key is drawn at random.
  LodasConverter();
  // Empty, with a given hash key (for tests).
  explicit LodasConverter(util::SipKey key);

  // Files `body` at the end of the list of the group `key`, adding the group
  // when it is new, and adds its entries to the group's count and its
  // records to the group's periods (from a file of no name). Bodies already
  // filed are not copied.
  void insert_or_append(GroupKey key, Bytes body);

  // Reads the import file at `path` whole, takes out the two numbers, the
  // header and the body, logs "    Found {} entries" and files the body
  // under its group. On failure (IoError when the file cannot be opened or
  // read, else the first part not found) nothing has changed and nothing has
  // been logged.
  ReadStatus parse_file(const std::string& path);
  // The same for the content of an import file that has been read already,
  // from the file at `place` (the walk path that the group's periods name);
  // the header and the body filed share `content`'s buffer. On success it
  // tells what it filed.
  Result<FiledBody, ReadError> parse_content(platform::ByteBuffer content, std::string_view place = {});

  // The read phase: walks ".", parses every candidate, logs the statistics
  // and sets `extension`. A file that cannot be used is logged as a warning
  // and skipped, and so is a folder that cannot be listed (in its place in
  // walk order); a body equal to one read before under the same numbers is
  // filed and pointed out with a warning. Nothing fails the phase, so the
  // result is always success (it shares its form with write_files). Reader
  // threads read the files ahead of their turn; everything that shows
  // happens on the calling thread, in walk order.
  ReadStatus read_files();

  // Logs the statistics report. Reads only.
  void log_statistics() const;

  // Writes one summary file per group into the working directory, in two
  // steps: every summary to a temporary file beside it (on writer threads,
  // logged group by group in the store's order), then, once all are
  // complete, each moved into its summary's place. Groups leave the store
  // as they are handed to the writers and their bytes are freed once
  // written; the store is empty after a phase that went well. The first
  // failure ends the phase with IoError after logging it as the last
  // record: in the first step no summary has changed and every temporary
  // file is removed; in the second the summaries before it hold their new
  // content. After a phase that went well, the summary names in the working
  // folder that the run did not write are warned about, the list of what to
  // check before importing is logged (CheckList, when there is anything to
  // check), and the last record says how many summaries were written. The two steps are
  // src/formats/datev_lodas/writer.h.
  ReadStatus write_files();

  std::optional<std::string> extension;
  GroupMap groups;

 private:
  struct Filing {
    const GroupKey* key = nullptr;  // as the store holds it
    std::uint64_t entries = 0;      // of the body filed
  };
  // insert_or_append() for a body from the file at `place`.
  Filing file_body(GroupKey key, Bytes body, std::string_view place);

  std::uint64_t filed_ = 0;  // bodies filed so far
  util::ByteArena arena_;    // the contents of small files filed
  PeriodCounter periods_;    // the groups' periods
  CheckList checks_;         // what the clerk must look at before importing
};

}  // namespace converter::formats
