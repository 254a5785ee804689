#include "formats/checks/accounting_periods.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/byte_scan.h"
#include "platform/dir.h"

namespace converter::formats {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kGeneralSection = "allgemein";
constexpr std::string_view kDescriptionSection = "satzbeschreibung";
constexpr std::string_view kRecordSection = "bewegungsdaten";
constexpr std::string_view kSeparatorKey = "feldtrennzeichen";
constexpr std::string_view kQuoteKey = "stringbegrenzer";
constexpr std::string_view kCommentKey = "kommentarzeichen";
constexpr std::string_view kPeriodKey = "abrechnungszeitraum";
constexpr std::string_view kPeriodField = "abrechnung_zeitraum";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool equals_any_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) { return ascii_lower(a) == b; });
}

// `text` without the blanks, tabs, CR and quote signs (if any) around it.
std::string_view trim_value(std::string_view text, std::optional<char> quote = std::nullopt) {
  const auto strip = [quote](char c) { return is_blank(c) || c == '\r' || (quote && c == *quote); };
  while (!text.empty() && strip(text.front())) text.remove_prefix(1);
  while (!text.empty() && strip(text.back())) text.remove_suffix(1);
  return text;
}

// The name of the section that `line` (without its LF) starts, if it is a
// section line.
std::optional<std::string_view> section_name(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() < 2 || line.back() != ']') return std::nullopt;
  return line.substr(1, line.size() - 2);
}

// The number of the digits text[at, at + n), if all are digits.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!is_ascii_digit(text[i])) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// The length of the run of digits at `at`.
std::size_t digit_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_ascii_digit(text[end])) ++end;
  return end - at;
}

std::optional<Period> period_of(unsigned month, unsigned year) {
  if (month < 1 || month > 12) return std::nullopt;
  return static_cast<Period>(year * 100 + month);
}

// A field of a record and whether a separator ended it (else the line did).
struct Field {
  std::string_view text;
  bool ended = false;
};

// The next field of a record from `at`, split at `separator` outside the
// quote sign; `at` moves past the separator that ends it, or to the end.
Field next_field(std::string_view line, std::size_t& at, char separator, std::optional<char> quote) {
  const std::size_t start = at;
  std::size_t i = start;  // not `at`, which would be stored for every byte
  bool quoted = false;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (quote && c == *quote) {
      quoted = !quoted;
    } else if (c == separator && !quoted) {
      at = i + 1;
      return {line.substr(start, i - start), true};
    }
  }
  at = i;
  return {line.substr(start), false};
}

}  // namespace

std::optional<Period> read_period(std::string_view value, std::optional<char> quote) {
  const std::string_view v = trim_value(value, quote);
  const std::size_t lead = digit_run(v, 0);
  if (lead == v.size()) {
    if (v.size() == 8) return period_of(*digits(v, 2, 2), *digits(v, 4, 4));  // TTMMJJJJ
    if (v.size() == 6) return period_of(*digits(v, 0, 2), *digits(v, 2, 4));  // MMJJJJ
    return std::nullopt;
  }
  const char sign = v[lead];
  if (lead == 4 && sign == '-') {  // JJJJ-MM-TT
    const std::size_t month_digits = digit_run(v, 5);
    if (month_digits < 1 || month_digits > 2 || 5 + month_digits >= v.size() || v[5 + month_digits] != '-') {
      return std::nullopt;
    }
    const std::size_t day_at = 5 + month_digits + 1;
    const std::size_t day_digits = digit_run(v, day_at);
    if (day_digits < 1 || day_digits > 2 || day_at + day_digits != v.size()) return std::nullopt;
    return period_of(*digits(v, 5, month_digits), *digits(v, 0, 4));
  }
  if (lead < 1 || lead > 2 || (sign != '.' && sign != '/')) return std::nullopt;
  const std::size_t second_at = lead + 1;
  const std::size_t second = digit_run(v, second_at);
  if (second == 4 && second_at + 4 == v.size()) {  // MM.JJJJ, MM/JJJJ
    return period_of(*digits(v, 0, lead), *digits(v, second_at, 4));
  }
  // TT.MM.JJJJ, TT/MM/JJJJ
  if (second < 1 || second > 2 || second_at + second >= v.size() || v[second_at + second] != sign) {
    return std::nullopt;
  }
  const std::size_t year_at = second_at + second + 1;
  if (year_at + 4 != v.size() || digit_run(v, year_at) != 4) return std::nullopt;
  return period_of(*digits(v, second_at, second), *digits(v, year_at, 4));
}

namespace {

// Appends "MM.JJJJ" to `text`. A period's year has four digits at most.
void append_period(std::string& text, Period period) {
  const unsigned month = period % 100;
  const unsigned year = period / 100 % 10000;
  const auto digit = [](unsigned d) { return static_cast<char>('0' + d); };
  const std::array<char, 7> shown{digit(month / 10),  digit(month % 10),      '.',
                                  digit(year / 1000), digit(year / 100 % 10), digit(year / 10 % 10),
                                  digit(year % 10)};
  text.append(shown.data(), shown.size());
}

void append_number(std::string& text, std::uint64_t n) {
  const fmt::format_int shown(n);
  text.append(shown.data(), shown.size());
}

}  // namespace

std::string period_text(Period period) {
  std::string text;
  append_period(text, period);
  return text;
}

PeriodRules PeriodRules::of_header(std::string_view header) {
  if (header.starts_with(kBom)) header.remove_prefix(kBom.size());
  enum class Section { Other, General, Descriptions } section = Section::Other;
  std::optional<std::string_view> separator, quote, comment, general;
  std::vector<std::string_view> descriptions;  // the description sections' lines, one view per section
  std::size_t description_start = 0;

  std::size_t at = 0;
  while (at < header.size()) {
    if (section == Section::Other) {
      // Lines of other sections (notes, any length) are passed over up to
      // the next line that may start one of the two sections that count.
      at = find_line_start(header, at, '[', "as");
      if (at == std::string_view::npos) break;
    }
    const std::size_t lf = header.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? header.size() : lf;
    const std::string_view line = header.substr(at, end - at);
    if (const auto name = section_name(line)) {
      if (section == Section::Descriptions)
        descriptions.push_back(header.substr(description_start, at - description_start));
      section = equals_any_case(*name, kGeneralSection)       ? Section::General
                : equals_any_case(*name, kDescriptionSection) ? Section::Descriptions
                                                              : Section::Other;
      description_start = end;
    } else if (section == Section::General) {
      const std::size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view key = trim_value(line.substr(0, eq));
        std::string_view value = line.substr(eq + 1);
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        for (auto [wanted, slot] : {std::pair{kSeparatorKey, &separator}, std::pair{kQuoteKey, &quote},
                                    std::pair{kCommentKey, &comment}, std::pair{kPeriodKey, &general}}) {
          if (!*slot && equals_any_case(key, wanted)) *slot = value;
        }
      }
    }
    at = end + 1;
  }
  if (section == Section::Descriptions)
    descriptions.push_back(header.substr(std::min(description_start, header.size())));

  PeriodRules rules;
  if (separator && !separator->empty()) rules.separator_ = separator->front();
  if (quote && !quote->empty()) rules.quote_ = quote->front();
  if (comment && !comment->empty()) rules.comment_ = comment->front();
  if (general) rules.general_ = read_period(*general, rules.quote_);

  for (const std::string_view lines : descriptions) {
    std::size_t from = 0;
    while (from < lines.size()) {
      const std::size_t lf = lines.find('\n', from);
      const std::size_t end = lf == std::string_view::npos ? lines.size() : lf;
      const std::string_view line = lines.substr(from, end - from);
      from = end + 1;
      std::size_t first = 0;
      while (first < line.size() && is_blank(line[first])) ++first;
      if (first == line.size() || line[first] == rules.comment_) continue;
      std::size_t field_at = 0;
      const std::string_view type =
          trim_value(next_field(line, field_at, rules.separator_, rules.quote_).text, rules.quote_);
      if (type.empty()) continue;
      if (field_at < line.size()) (void)next_field(line, field_at, rules.separator_, rules.quote_);  // the table
      std::optional<std::size_t> field;
      for (std::size_t k = 1; field_at < line.size(); ++k) {
        std::string_view name = next_field(line, field_at, rules.separator_, rules.quote_).text;
        name = trim_value(name.substr(0, name.find('#')), rules.quote_);
        if (equals_any_case(name, kPeriodField)) {
          field = k;
          break;
        }
      }
      rules.types_.push_back({std::string(type), field});
    }
  }
  // The first description of a type counts: a stable sort keeps it first.
  std::stable_sort(rules.types_.begin(), rules.types_.end(),
                   [](const Described& a, const Described& b) { return a.type < b.type; });
  rules.types_.erase(std::unique(rules.types_.begin(), rules.types_.end(),
                                 [](const Described& a, const Described& b) { return a.type == b.type; }),
                     rules.types_.end());
  rules.with_field_ =
      std::any_of(rules.types_.begin(), rules.types_.end(), [](const Described& d) { return d.field.has_value(); });
  return rules;
}

std::size_t PeriodRules::hash() const {
  std::size_t h = static_cast<unsigned char>(separator_);
  const auto mix = [&h](std::size_t value) { h = (h ^ value) * 0x100000001B3ULL; };
  mix(static_cast<unsigned char>(quote_.value_or('\0')) + (quote_ ? 256U : 0U));
  mix(static_cast<unsigned char>(comment_));
  mix(general_.value_or(0));
  for (const Described& d : types_) {
    mix(std::hash<std::string_view>{}(d.type));
    mix(d.field.value_or(SIZE_MAX));
  }
  return h;
}

std::optional<std::size_t> PeriodRules::field_of(std::string_view type) const {
  const auto it = std::lower_bound(types_.begin(), types_.end(), type,
                                   [](const Described& d, std::string_view t) { return d.type < t; });
  if (it == types_.end() || it->type != type) return std::nullopt;
  return it->field;
}

std::uint64_t& BodyPeriods::find_counter(Period period) {
  for (std::size_t i = 0; i < used_; ++i) {
    if (inline_[i].period == period) {
      last_ = i;
      return inline_[i].records;
    }
  }
  if (used_ < kInline) {
    inline_[used_] = Slot{period, 0};
    last_ = used_++;
    return inline_[last_].records;
  }
  return more_[period];
}

// Goes through a body line by line, with the beginnings of records learnt
// so far.
class RecordCounter {
 public:
  RecordCounter(const PeriodRules& rules, BodyPeriods& periods, RecordBeginnings& beginnings)
      : rules_(rules),
        periods_(periods),
        beginnings_(beginnings),
        // A separator that could be taken for a blank, a line end, a quote
        // or a comment would make equal beginnings mean different things.
        may_remember_(!is_blank(rules.separator()) && rules.separator() != '\r' && rules.separator() != '\n' &&
                      rules.separator() != '[' && rules.separator() != rules.comment() &&
                      (!rules.quote() || *rules.quote() != rules.separator())) {}

  // Marks a line whose beginning is not known.
  static constexpr Period kUnknown = UINT32_MAX;

  // The period of the record that begins at `p`, with at least kBytes bytes
  // of the body from `p` on, when it begins as one learnt before (0: none),
  // else kUnknown. `sets`: the beginnings' sets.
  static Period known_at(const char* p, const RecordBeginnings::Set* sets) {
    const Bytes16 low = load16(p);
    const Bytes16 high = load16(p + 16);
    for (const RecordBeginnings::Beginning& b : sets[set_of(p)]) {
      // A line shorter than the beginning ends with an LF within it,
      // which no beginning holds: the bytes alone decide.
      const std::uint32_t equal = equal_lanes(low, load16(b.bytes)) | equal_lanes(high, load16(b.bytes + 16)) << 16U;
      if ((b.keep & ~equal) == 0 && b.keep != 0) return b.period;
    }
    return kUnknown;
  }

  // The same for the record `line` (without its LF) near the body's end,
  // where fewer than kBytes bytes follow its start: only its own are read.
  Period known_near_end(std::string_view line) const {
    if (line.size() >= 2) {
      for (const Beginning& b : beginnings_.sets_[set_of(line.data())]) {
        if (line.size() >= b.size && std::memcmp(line.data(), b.bytes, b.size) == 0) return b.period;
      }
    }
    return kUnknown;
  }

  // Counts the records of the body line by line; returns its line feeds.
  std::uint64_t scan(std::string_view body) {
    const char* const data = body.data();
    const std::size_t size = body.size();
    // Lines that start before `fast_end` have kBytes bytes of the body to
    // compare; only a few at the end do not.
    const std::size_t fast_end = size >= kBytes ? size - kBytes + 1 : 0;
    // A local copy, which the call to the rare path cannot change, so that
    // it stays in a register; the sets it points to are read for every line.
    const RecordBeginnings::Set* const sets = beginnings_.sets_.data();
    // Records of one period in a row are counted here, and added at once.
    Period run_period = 0;
    std::uint64_t run = 0;
    std::size_t start = 0;
    const auto line = [&](std::size_t end) {
      const Period period =
          start < fast_end ? known_at(data + start, sets) : known_near_end(std::string_view(data + start, end - start));
      if (period == run_period) {
        ++run;
      } else if (period == kUnknown) {
        slow_line(std::string_view(data + start, end - start));
      } else {
        if (run_period != 0) periods_.counter(run_period) += run;
        run_period = period;
        run = 1;
      }
      start = end + 1;
    };
    const std::uint64_t lines = for_each_byte(body, '\n', line);
    if (start < size) line(size);
    if (run_period != 0) periods_.counter(run_period) += run;
    return lines;
  }

  // Works out and counts the record `line` begins, or what else it is.
  // Kept out of the loop over the lines, which has few registers to spare.
  __attribute__((noinline)) void slow_line(std::string_view line) {
    // A record that begins as one learnt before up to its period field
    // (the month changed from one export to the next) is of the same type
    // in the same section: only that field is read.
    if (line.size() >= 2) {
      for (const Beginning& b : beginnings_.sets_[set_of(line.data())]) {
        if (b.field_at != 0 && line.size() >= b.field_at && std::memcmp(line.data(), b.bytes, b.field_at) == 0) {
          read_from_period_field(line, b.field_at);
          return;
        }
      }
    }
    work_out(line);
  }

 private:
  using Beginning = RecordBeginnings::Beginning;
  using Set = RecordBeginnings::Set;
  static constexpr std::size_t kBytes = RecordBeginnings::kBytes;

  // The set for a line that begins at `p`, by its first two bytes, which
  // every beginning has. Record types of one or two digits ("1;", "2;",
  // "10", "11", "20") each get a set of their own.
  static std::size_t set_of(const char* p) {
    const unsigned b0 = static_cast<unsigned char>(p[0]);
    const unsigned b1 = static_cast<unsigned char>(p[1]);
    return (b0 ^ (b0 >> 5U) ^ (b1 << 3U)) % RecordBeginnings::kSets;
  }

  void count(Period period) {
    if (period != 0) ++periods_.counter(period);
  }

  // `field_at`: where the period field starts in `beginning`, or 0.
  void remember(std::string_view beginning, Period period, std::size_t field_at) {
    Beginning b;
    b.field_at = static_cast<std::uint32_t>(field_at);
    std::memcpy(b.bytes, beginning.data(), beginning.size());
    b.keep = static_cast<std::uint32_t>((std::uint64_t{1} << beginning.size()) - 1);
    b.size = static_cast<std::uint32_t>(beginning.size());
    b.period = period;
    const std::size_t index = set_of(b.bytes);
    Set& set = beginnings_.sets_[index];
    std::move_backward(set.begin(), set.end() - 1, set.end());
    set.front() = b;
    beginnings_.used_ |= std::uint64_t{1} << index;
  }

  void forget() { beginnings_.clear(); }

  void work_out(std::string_view line) {
    if (const auto name = section_name(line)) {
      in_records_ = equals_any_case(*name, kRecordSection);
      forget();
      return;
    }
    if (!in_records_ || trim_value(line).empty()) return;
    std::size_t first = 0;
    while (is_blank(line[first])) ++first;
    if (line[first] == rules_.comment()) return;

    std::size_t at = 0;
    const Field type_field = next_field(line, at, rules_.separator(), rules_.quote());
    const std::optional<std::size_t> field = rules_.field_of(trim_value(type_field.text, rules_.quote()));
    // The bytes that decide the period end after the separator that ends
    // the period's field, or the type's where the type names none.
    if (field) {
      for (std::size_t k = 1; k < *field && at < line.size(); ++k) {
        (void)next_field(line, at, rules_.separator(), rules_.quote());
      }
      read_from_period_field(line, at);
      return;
    }
    conclude(line, at, type_field.ended, rules_.general(), 0);
  }

  // Counts the record `line` of a type with a period field that starts at
  // `at` (or would, were the line long enough).
  void read_from_period_field(std::string_view line, std::size_t at) {
    const std::size_t field_at = at;
    std::optional<Period> period;
    bool ended = false;
    if (at < line.size()) {
      const Field value = next_field(line, at, rules_.separator(), rules_.quote());
      period = read_period(value.text, rules_.quote());
      ended = value.ended;
    }
    conclude(line, at, ended, period ? period : rules_.general(), field_at);
  }

  // Counts the record `line` of `period`, whose bytes up to `at` decide
  // it; `ended`: they end with a separator outside quotes.
  void conclude(std::string_view line, std::size_t at, bool ended, std::optional<Period> period, std::size_t field_at) {
    const Period counted = period.value_or(0);
    count(counted);
    // A beginning that ends with a separator outside quotes decides the
    // period of every record that begins with it.
    if (may_remember_ && ended && at >= 2 && at <= kBytes && line.front() != '[') {
      remember(line.substr(0, at), counted, field_at);
    }
  }

  const PeriodRules& rules_;
  BodyPeriods& periods_;
  RecordBeginnings& beginnings_;
  const bool may_remember_;
  bool in_records_ = true;
};

void RecordBeginnings::clear() {
  for (std::uint64_t used = used_; used != 0; used &= used - 1)
    sets_[static_cast<std::size_t>(std::countr_zero(used))] = Set{};
  used_ = 0;
}

std::uint64_t scan_body(std::string_view body, const PeriodRules& rules, BodyPeriods& periods,
                        RecordBeginnings& beginnings) {
  if (!rules.any()) return count_byte(body, '\n');
  RecordCounter counter(rules, periods, beginnings);
  return counter.scan(body);
}

std::uint64_t scan_body(std::string_view body, const PeriodRules& rules, BodyPeriods& periods) {
  RecordBeginnings beginnings;
  return scan_body(body, rules, periods, beginnings);
}

PeriodTable::Entry& PeriodTable::entry(Period period) {
  if (!many_.empty()) return many_[period];
  const auto it =
      std::lower_bound(flat_.begin(), flat_.end(), period, [](const auto& slot, Period p) { return slot.first < p; });
  if (it != flat_.end() && it->first == period) return it->second;
  if (flat_.size() < kFlatPeriods) return flat_.insert(it, {period, Entry{}})->second;
  for (const auto& [p, e] : flat_) many_.emplace(p, e);
  flat_.clear();
  flat_.shrink_to_fit();
  return many_[period];
}

void PeriodTable::add(const BodyPeriods& body, std::string_view place, PlaceStore& places) {
  std::optional<std::string_view> kept;  // one copy of the place for all the periods that name it
  body.for_each([&](Period period, std::uint64_t records) {
    Entry& e = entry(period);
    e.records += records;
    if (e.files < kNamedFiles) {
      if (!kept) kept = places.keep(place);
      e.first_files[e.named()] = *kept;
    }
    ++e.files;
  });
}

std::string_view PlaceStore::keep(std::string_view place) {
  if (place.empty()) return {};
  if (place.size() > left_) {
    const std::size_t size = std::max(kBlockSize, place.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
  }
  char* const copy = free_;
  std::memcpy(copy, place.data(), place.size());
  free_ += place.size();
  left_ -= place.size();
  return {copy, place.size()};
}

std::string periods_text(const PeriodTable& table) {
  std::string text;
  table.for_each([&](Period period, const PeriodTable::Entry& entry) {
    if (!text.empty()) text += "; ";
    append_period(text, period);
    text += " (";
    append_number(text, entry.records);
    text += " entries from ";
    for (std::size_t i = 0; i < entry.named(); ++i) {
      if (i > 0) text += ", ";
      text += platform::display_name(entry.first_files[i]);
    }
    if (entry.files > entry.named()) {
      text += " and ";
      append_number(text, entry.files - entry.named());
      text += " more files";
    }
    text += ')';
  });
  return text;
}

}  // namespace converter::formats
