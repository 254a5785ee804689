// The import-file matching rules and the rule of what goes between two bodies
// of a summary, written out in the plainest possible form: every start offset
// tried in turn, every line looked at. Slow on purpose; the unit tests and the
// fuzzer compare the real, fast code with it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/read_error.h"

namespace test_support::reference {

inline constexpr std::string_view kBerater = "BeraterNr=";
inline constexpr std::string_view kMandanten = "MandantenNr=";
inline constexpr std::string_view kMarker = "[Bewegungsdaten]";

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_line_break(char c) { return c == '\r' || c == '\n'; }

// Does `word` stand in `s` at offset `i`?
inline bool stands_at(std::string_view s, std::size_t i, std::string_view word) {
  if (i > s.size() || s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (s[i + k] != word[k]) return false;
  }
  return true;
}

// The first offset where `name` is followed by at least one digit; the whole
// run of digits after it.
inline std::optional<std::string_view> number(std::string_view s, std::string_view name) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!stands_at(s, i, name)) continue;
    const std::size_t first = i + name.size();
    std::size_t end = first;
    while (end < s.size() && is_ascii_digit(s[end])) ++end;
    if (end > first) return s.substr(first, end - first);
  }
  return std::nullopt;
}

// Everything before the first marker followed by CR or LF.
inline std::optional<std::string_view> header(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (stands_at(s, i, kMarker) && i + kMarker.size() < s.size() && is_line_break(s[i + kMarker.size()])) {
      return s.substr(0, i);
    }
  }
  return std::nullopt;
}

// Everything after the first marker followed by CR or LF, with the whole run
// of CR and LF after it skipped.
inline std::optional<std::string_view> body(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!stands_at(s, i, kMarker)) continue;
    std::size_t start = i + kMarker.size();
    if (start >= s.size() || !is_line_break(s[start])) continue;
    while (start < s.size() && is_line_break(s[start])) ++start;
    return s.substr(start);
  }
  return std::nullopt;
}

// What the whole parse of a file gives: its four parts, or the error of the
// first search that fails.
struct Parse {
  std::optional<converter::formats::ReadError::Kind> error;  // set when the file is rejected
  std::string_view beraternummer, mandantennummer, header, body;
};

inline Parse parse(std::string_view s) {
  using Kind = converter::formats::ReadError::Kind;
  const auto berater = number(s, kBerater);
  if (!berater) return {Kind::BeraternummerNotFound, {}, {}, {}, {}};
  const auto mandanten = number(s, kMandanten);
  if (!mandanten) return {Kind::MandantennummerNotFound, {}, {}, {}, {}};
  const auto head = header(s);
  if (!head) return {Kind::BewegungsdatenNotFound, {}, {}, {}, {}};
  const auto rest = body(s);
  if (!rest) return {Kind::BewegungsdatenNotFound, {}, {}, {}, {}};
  return {std::nullopt, *berater, *mandanten, *head, *rest};
}

// What goes between a body and the next one: the body cut into lines at
// every LF, the last line end and the last section line looked up among them.
struct Joint {
  std::string line_end;
  std::string marker_line;
};

inline Joint joint(std::string_view body) {
  if (body.empty()) return {};
  std::string line_end_style = "\r\n";
  std::optional<std::string_view> last_section;
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = begin;
    while (end < body.size() && body[end] != '\n') ++end;
    if (end < body.size()) line_end_style = end > begin && body[end - 1] == '\r' ? "\r\n" : "\n";
    std::string_view line = body.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (!line.empty() && line.front() == '[' && line.back() == ']') last_section = line;
    if (end == body.size()) break;
    begin = end + 1;
  }
  Joint result;
  if (body.back() == '\r') {
    result.line_end = "\n";  // completes the CR to a CR LF
    line_end_style = "\r\n";
  } else if (body.back() != '\n') {
    result.line_end = line_end_style;
  }
  if (last_section && *last_section != kMarker) result.marker_line = std::string(kMarker) + line_end_style;
  return result;
}

inline std::uint64_t entry_count(std::string_view s) {
  return static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '\n'));
}

}  // namespace test_support::reference
