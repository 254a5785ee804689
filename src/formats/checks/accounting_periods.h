// The accounting periods that a group's records belong to, so that a summary
// that mixes them (last month's exports left in a folder below) can be
// pointed out. Reading them never fails and never changes what is filed: a
// record whose period cannot be told simply counts for none.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/prefetch.h"

namespace converter::formats {

// An accounting period as year * 100 + month: 202610 for 10.2026. Ordered
// oldest first.
using Period = std::uint32_t;

// The period of one value, read by its shape: "TT.MM.JJJJ", "TT/MM/JJJJ",
// "JJJJ-MM-TT", "TTMMJJJJ", "MM.JJJJ", "MM/JJJJ" or "MMJJJJ"; day and month
// may have one or two digits where a sign separates them, the month must be
// 1 to 12 (the day is not looked at). Blanks, tabs, CR and `quote` (when
// given) around the value are passed over. None for any other value.
std::optional<Period> read_period(std::string_view value, std::optional<char> quote = std::nullopt);

// "MM.JJJJ".
std::string period_text(Period period);

// How the records of a group give their periods, read from the group's
// header (the same for every file of the group). Keys, section names and
// field names are compared without regard to ASCII letter case.
//
// - "[Allgemein]", lines "key=value", the first of each key counts:
//   Feldtrennzeichen (its first byte separates fields; ";" when absent or
//   empty), Stringbegrenzer (quote sign; none when absent or empty),
//   Kommentarzeichen ("*" when absent or empty), Abrechnungszeitraum (the
//   general period, by read_period()).
// - "[Satzbeschreibung]", lines "type;table;name#suffix;...": the position of
//   the name "abrechnung_zeitraum" among the names after the table. The
//   first description of a record type counts, even one without the name;
//   lines that begin with the comment sign (after blanks) describe nothing.
//
// A section starts at a line whose first byte is '[' and whose last byte,
// ignoring CR, blanks and tabs, is ']'. A UTF-8 byte order mark before the
// first line is passed over. Takes time linear in the header's size; the
// lines of other sections are passed over with a byte search.
class PeriodRules {
 public:
  // No rules: no record has a period.
  PeriodRules() = default;
  static PeriodRules of_header(std::string_view header);

  // Whether any record can have a period. When not, scan_body() only counts.
  bool any() const { return general_.has_value() || with_field_; }

  char separator() const { return separator_; }
  std::optional<char> quote() const { return quote_; }
  char comment() const { return comment_; }
  std::optional<Period> general() const { return general_; }
  // The field of a record of type `type` (0 is the type itself) that holds
  // its period, if its description names one.
  std::optional<std::size_t> field_of(std::string_view type) const;

  // Equal rules give every record the same period; headers that differ
  // elsewhere (numbers, notes) often have equal rules.
  friend bool operator==(const PeriodRules& a, const PeriodRules& b) = default;
  std::size_t hash() const;

 private:
  struct Described {
    std::string type;
    std::optional<std::size_t> field;
    friend bool operator==(const Described& a, const Described& b) = default;
  };

  char separator_ = ';';
  std::optional<char> quote_;
  char comment_ = '*';
  std::optional<Period> general_;
  bool with_field_ = false;
  std::vector<Described> types_;  // sorted by type
};

// The records of one body, counted by period, with no allocation for the
// first kInline periods.
class BodyPeriods {
 public:
  static constexpr std::size_t kInline = 8;

  // The counter of `period`'s records, made at 0 when new. Stays valid as
  // long as this object lives.
  std::uint64_t& counter(Period period) {
    if (last_ < used_ && inline_[last_].period == period) return inline_[last_].records;
    return find_counter(period);
  }

  // Calls `f(period, records)` for every period counted, in no set order.
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < used_; ++i) f(inline_[i].period, inline_[i].records);
    for (const auto& [period, records] : more_) f(period, records);
  }

 private:
  struct Slot {
    Period period = 0;
    std::uint64_t records = 0;
  };
  std::uint64_t& find_counter(Period period);

  std::array<Slot, kInline> inline_{};
  std::size_t used_ = 0;
  std::size_t last_ = 0;  // the slot found last, tried first
  std::map<Period, std::uint64_t> more_;
};

// What scan_body() has learnt of the records of a group: the bytes that
// began records whose periods it worked out, up to the end of the field
// that gives the period, so that a record that begins the same way costs
// one comparison of 32 bytes, and one that begins the same way up to the
// start of that field (the next month's export) reads only that field.
// They are kept by the first two bytes of the line (the record type,
// mostly), up to kWays beginnings for each, so that records of a few types
// that alternate each find theirs at once. Valid for bodies under the
// rules they were learnt under: whoever keeps one across bodies clears it
// when the rules change.
class RecordBeginnings {
 public:
  static constexpr std::size_t kBytes = 32;
  static constexpr std::size_t kSets = 64;
  static constexpr std::size_t kWays = 2;

  // Forgets everything; costs as much as the few sets in use.
  void clear();

  // Asks the processor to fetch the sets in use, which the next body under
  // the same rules most likely needs, all at once rather than one by one as
  // its lines come to them. Changes nothing.
  void prefetch() const {
    for (std::uint64_t used = used_; used != 0; used &= used - 1) {
      util::prefetch(&sets_[static_cast<std::size_t>(std::countr_zero(used))], sizeof(Set));
    }
  }

 private:
  friend class RecordCounter;
  struct Beginning {
    alignas(16) char bytes[kBytes] = {};  // the beginning, then zeros
    std::uint32_t keep = 0;               // bit i: bytes[i] counts; none in an empty way
    std::uint32_t size = UINT32_MAX;      // an empty way: longer than any line
    std::uint32_t period = 0;             // 0: the records have no period
    std::uint32_t field_at = 0;           // where the period field starts; 0: none
  };
  using Set = std::array<Beginning, kWays>;  // the most recent first
  std::array<Set, kSets> sets_{};
  std::uint64_t used_ = 0;  // bit i: sets_[i] holds a beginning
  static_assert(kSets <= 64);
};

// Counts the line feeds of `body` (its entries) and, where `rules` allow
// any period, adds each record of the body to `periods`.
//
// The body starts in the movement-data section. A record is a line that is
// not empty (blanks, tabs and CR aside), does not begin with the comment
// sign after blanks and stands in that section: a section line (as above)
// other than "[Bewegungsdaten]" ends it, that one starts it again. Fields are
// split at the separator outside the quote sign; the record type is the
// first field without the blanks and quote signs around it. Its period is
// the field that its type's description names, read by read_period(); else,
// or when that field is missing or has no shape, the general period; else
// none, and the record is not counted.
//
// One pass over the body. `beginnings` carries what was learnt from one
// body of a group to the next; the overload without keeps it for one body.
std::uint64_t scan_body(std::string_view body, const PeriodRules& rules, BodyPeriods& periods,
                        RecordBeginnings& beginnings);
std::uint64_t scan_body(std::string_view body, const PeriodRules& rules, BodyPeriods& periods);

// Copies of the places that tables name, packed one after the other into
// blocks, so that naming a file allocates nothing of its own. A copy stays
// where it is as long as the store lives. Not thread-safe.
class PlaceStore {
 public:
  // A copy of `place`. Throws std::bad_alloc when a new block cannot be had.
  std::string_view keep(std::string_view place);

 private:
  static constexpr std::size_t kBlockSize = std::size_t{16} << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // in the last block
  std::size_t left_ = 0;  // bytes from free_ to that block's end
};

// A summary's records by period, with the files that hold them. Kept in
// one sorted array while there are few periods (a lookup touches one or two
// cache lines), in a map beyond that, so that a file of many thousands of
// periods costs no more than a logarithm per record.
class PeriodTable {
 public:
  static constexpr std::size_t kNamedFiles = 3;
  static constexpr std::size_t kFlatPeriods = 64;

  struct Entry {
    std::uint64_t records = 0;
    std::uint64_t files = 0;
    // The first kNamedFiles of those files, in the order they were added;
    // the first named() are set.
    std::array<std::string_view, kNamedFiles> first_files{};
    std::size_t named() const { return files < kNamedFiles ? static_cast<std::size_t>(files) : kNamedFiles; }
  };

  // Adds the records of one body, read from the file at `place`, which is
  // copied into `places` when the table names the file: the table must not
  // outlive `places`. On std::bad_alloc the body may be added in part.
  void add(const BodyPeriods& body, std::string_view place, PlaceStore& places);

  std::size_t size() const { return many_.empty() ? flat_.size() : many_.size(); }

  // Asks the processor to fetch the arrays that add() reads, to have them
  // at hand after a body's scan. Changes nothing.
  void prefetch() const { util::prefetch(flat_.data(), flat_.size() * sizeof(flat_[0])); }

  // Calls `f(period, entry)` for every period, oldest first.
  template <typename F>
  void for_each(F&& f) const {
    if (many_.empty()) {
      for (const auto& [period, entry] : flat_) f(period, entry);
    } else {
      for (const auto& [period, entry] : many_) f(period, entry);
    }
  }

 private:
  Entry& entry(Period period);

  std::vector<std::pair<Period, Entry>> flat_;  // sorted by period
  std::map<Period, Entry> many_;                // all of them, once flat_ is full
};

// "{MM.JJJJ} ({n} entries from {files}); ...", oldest first, each period's
// files by their places as records show names (display_name): the first three, then
// " and {m} more files".
std::string periods_text(const PeriodTable& table);

}  // namespace converter::formats
