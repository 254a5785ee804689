// ASCII text byte by byte and independent of the locale: digits, and letter
// case, without regard to which file suffixes and summary names are compared.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace converter {

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with every ASCII capital letter made small; other bytes unchanged.
inline std::string ascii_lowered(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  return lowered;
}

// Whether `text` ends with `lower_suffix` (given in small letters), ASCII
// letters compared without regard to case.
inline bool ends_with_any_case(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - lower_suffix.size());
  return std::equal(tail.begin(), tail.end(), lower_suffix.begin(),
                    [](char a, char lower) { return ascii_lower(a) == lower; });
}

}  // namespace converter
