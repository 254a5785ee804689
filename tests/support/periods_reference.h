// The rules of a record's accounting period in their plainest form: the
// header and the body split into lines, every line looked at in full, every
// field split anew. Slow on purpose; the unit tests and the fuzzer compare
// the real, fast code with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support::reference {

// year * 100 + month
using Period = std::uint32_t;

// Cuts at LF only, so a CR stays at the end of its line for the callers to strip. "a\nb\n" and
// "a\nb" both give two lines: a final LF opens no empty line. The views point into `text`, which
// must outlive them.
inline std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only `a`, and only A to Z, so `lower_b` must already be in lower case: a capital in it
// matches nothing.
inline bool same_any_case(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower_b[i]) return false;
  }
  return true;
}

inline bool blank(char c) { return c == ' ' || c == '\t'; }

// Strips blanks, tabs, CR and the quote sign from both ends.
inline std::string_view stripped(std::string_view s, std::optional<char> quote) {
  // Quote signs go in any number, paired or not, and mixed with blanks: with '"' as the quote, `"
  // 032024"` followed by a CR gives 032024.
  auto strip = [&](char c) { return blank(c) || c == '\r' || (quote && c == *quote); };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

// The section a line opens: '[' first, ']' last (CR, blanks, tabs aside).
inline std::optional<std::string_view> section_of(std::string_view line) {
  while (!line.empty() && (blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  // Only the line's end was trimmed, so a blank before '[' means no section. "[]" does open one,
  // with an empty name; the size check keeps `front` off an empty line.
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  return line.substr(1, line.size() - 2);
}

// Fields split at `sep` outside `quote`.
inline std::vector<std::string_view> fields_of(std::string_view line, char sep, std::optional<char> quote) {
  std::vector<std::string_view> fields;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // The signs stay in the field and only switch the state. A doubled quote switches twice and
    // changes nothing; one left open makes the rest of the line a single field.
    if (quote && line[i] == *quote) {
      quoted = !quoted;
    } else if (line[i] == sep && !quoted) {
      fields.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  // Pushed even when empty, so there is always a first field and callers may read fields[0]
  // unchecked.
  fields.push_back(line.substr(start));
  return fields;
}

inline bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Checks neither digits nor overflow; `period_of` passes it at most four characters that
// `all_digits` has accepted.
inline unsigned number(std::string_view s) {
  unsigned n = 0;
  for (const char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
  return n;
}

// The shapes one by one.
inline std::optional<Period> period_of(std::string_view raw, std::optional<char> quote) {
  const std::string_view v = stripped(raw, quote);
  // Year 2024 and month 3 give 202403; a month outside 1 to 12 rejects the value.
  auto make = [](std::string_view month, std::string_view year) -> std::optional<Period> {
    const unsigned m = number(month);
    if (m < 1 || m > 12) return std::nullopt;
    return number(year) * 100 + m;
  };
  auto small = [](std::string_view s) { return all_digits(s) && s.size() <= 2; };
  // Day, month, year: 15032024 gives 202403. The day is cut off unchecked, so 99032024 gives the
  // same.
  if (all_digits(v) && v.size() == 8) return make(v.substr(2, 2), v.substr(4, 4));
  // Month, then year: 032024 gives 202403, while 202403 is rejected because its month would be 20.
  if (all_digits(v) && v.size() == 6) return make(v.substr(0, 2), v.substr(2, 4));
  // The value is split at one sign at a time, so mixed signs as in 15.03/2024 fit no shape.
  for (const char sign : {'.', '/', '-'}) {
    const auto parts = fields_of(v, sign, std::nullopt);
    if (sign != '-' && parts.size() == 3 && small(parts[0]) && small(parts[1]) && all_digits(parts[2]) &&
        parts[2].size() == 4) {
      return make(parts[1], parts[2]);
    }
    if (sign != '-' && parts.size() == 2 && small(parts[0]) && all_digits(parts[1]) && parts[1].size() == 4) {
      return make(parts[0], parts[1]);
    }
    // With '-' the year comes first and the day is required: 2024-03-15 gives 202403, but 2024-03
    // and 15-03-2024 give nothing.
    if (sign == '-' && parts.size() == 3 && all_digits(parts[0]) && parts[0].size() == 4 && small(parts[1]) &&
        small(parts[2])) {
      return make(parts[1], parts[0]);
    }
  }
  return std::nullopt;
}

// The records of `body` by period, under the rules of `header`.
inline std::map<Period, std::uint64_t> periods(std::string_view header, std::string_view body) {
  // A UTF-8 byte order mark would stand before the '[' of a section on the first line and hide
  // that section.
  if (header.substr(0, 3) == "\xEF\xBB\xBF") header.remove_prefix(3);
  std::optional<std::string_view> sep_value, quote_value, comment_value, general_value;
  std::vector<std::string_view> descriptions;
  std::string section;
  for (const std::string_view line : lines_of(header)) {
    if (const auto name = section_of(line)) {
      section.clear();
      for (const char c : *name) section += lower(c);
      continue;
    }
    if (section == "allgemein") {
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view value = line.substr(eq + 1);
      // Only the CR is removed. Stripping blanks as well would lose a separator that is itself a
      // tab or a blank.
      if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
      const std::string_view key = stripped(line.substr(0, eq), std::nullopt);
      // The first line for a key wins even when its value is empty; the default below then
      // applies, not a later line.
      if (same_any_case(key, "feldtrennzeichen") && !sep_value) sep_value = value;
      if (same_any_case(key, "stringbegrenzer") && !quote_value) quote_value = value;
      if (same_any_case(key, "kommentarzeichen") && !comment_value) comment_value = value;
      if (same_any_case(key, "abrechnungszeitraum") && !general_value) general_value = value;
    } else if (section == "satzbeschreibung") {
      // Kept for later, because the separator, quote and comment signs may be set further down in
      // the header.
      descriptions.push_back(line);
    }
  }
  const char sep = sep_value && !sep_value->empty() ? sep_value->front() : ';';
  const std::optional<char> quote =
      quote_value && !quote_value->empty() ? std::optional<char>(quote_value->front()) : std::nullopt;
  const char comment = comment_value && !comment_value->empty() ? comment_value->front() : '*';
  const std::optional<Period> general = general_value ? period_of(*general_value, quote) : std::nullopt;

  std::map<std::string, std::optional<std::size_t>> field_of;
  for (const std::string_view line : descriptions) {
    const std::string_view trimmed = stripped(line, std::nullopt);
    if (trimmed.empty()) continue;
    // Needs no bounds check: `trimmed` is not empty, so the line holds a character that is not
    // blank.
    std::size_t first = 0;
    while (blank(line[first])) ++first;
    if (line[first] == comment) continue;
    const auto fields = fields_of(line, sep, quote);
    const std::string type(stripped(fields[0], quote));
    // The first description of a type wins. One without a period field is stored as nullopt, so a
    // later one cannot supply it.
    if (type.empty() || field_of.count(type) != 0) continue;
    std::optional<std::size_t> field;
    for (std::size_t i = 2; i < fields.size(); ++i) {
      const std::string_view name = fields[i].substr(0, fields[i].find('#'));
      if (same_any_case(stripped(name, quote), "abrechnung_zeitraum")) {
        // A description has one more field before the names than a record has before its values.
        // In "A;x;Abrechnung_Zeitraum#y" the name is field 2, so the period is field 1 of the
        // record, right after the type.
        field = i - 1;
        break;
      }
    }
    field_of[type] = field;
  }

  std::map<Period, std::uint64_t> counts;
  // Lines before the first section line count as records, so a body that starts after its marker
  // works. Another section stops the counting until the next "bewegungsdaten".
  bool in_records = true;
  for (const std::string_view line : lines_of(body)) {
    if (const auto name = section_of(line)) {
      in_records = same_any_case(*name, "bewegungsdaten");
      continue;
    }
    if (!in_records || stripped(line, std::nullopt).empty()) continue;
    std::size_t first = 0;
    while (blank(line[first])) ++first;
    if (line[first] == comment) continue;
    const auto fields = fields_of(line, sep, quote);
    std::optional<Period> period;
    const auto described = field_of.find(std::string(stripped(fields[0], quote)));
    // A record may be shorter than its description; without the size check the index would run
    // past its fields.
    if (described != field_of.end() && described->second && *described->second < fields.size()) {
      period = period_of(fields[*described->second], quote);
    }
    // The general period steps in for an undescribed type, a missing field and an unreadable value
    // alike. Without one, the record is not counted.
    if (!period) period = general;
    if (period) ++counts[*period];
  }
  return counts;
}

}  // namespace test_support::reference
