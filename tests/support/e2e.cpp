/*
 * Turns the program's log text into bare messages that tests can compare, reporting malformed
 * lines as non-fatal failures so that parsing goes on.
 */
#include "support/e2e.h"

#include <gtest/gtest.h>

namespace e2e {

namespace {

bool is_timestamp(std::string_view s) {
  // YYYY-MM-DD HH:MM:SS
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only the form counts, not the calendar: 9999-99-99 99:99:99 passes.
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> messages_of(std::string_view log) {
  std::vector<std::string> messages;
  if (!log.empty() && log.back() != '\n') ADD_FAILURE() << "log does not end in a line feed";
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    const std::string_view line = log.substr(0, end);
    // Without a final line feed, the whole rest is the last line, and removing it ends the loop.
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    if (!line.empty() && line.back() == '\r') ADD_FAILURE() << "line ends in CR: " << line;
    // The size test comes first so that line[19], the space after the 19-character time stamp,
    // exists.
    if (line.size() < 20 || !is_timestamp(line.substr(0, 19)) || line[19] != ' ') {
      ADD_FAILURE() << "line without timestamp: " << line;
      // Kept whole, so that later messages keep their positions.
      messages.emplace_back(line);
      continue;
    }
    messages.emplace_back(line.substr(20));
  }
  return messages;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace e2e
