#include "formats/datev_lodas/joint.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "common/byte_scan.h"
#include "formats/datev_lodas/matching.h"

namespace converter::formats::datev_lodas {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLf = "\n";

bool is_trailing_blank(char c) { return c == '\r' || c == ' ' || c == '\t'; }

// The last section line of `body`, without its trailing CR, blanks and tabs.
// Only a '[' at the start of a line can begin one, and '[' is rare in
// records, so the search goes backwards from one '[' to the one before it;
// each line is looked at from its start at most once.
std::optional<std::string_view> last_section_line(std::string_view body) {
  std::string_view before = body;
  for (;;) {
    const std::size_t start = rfind_byte(before, '[');
    if (start == std::string_view::npos) return std::nullopt;
    if (start == 0 || body[start - 1] == '\n') {
      std::size_t end = body.find('\n', start);
      if (end == std::string_view::npos) end = body.size();
      while (is_trailing_blank(body[end - 1])) --end;  // stops at the '[' at the latest
      if (body[end - 1] == ']') return body.substr(start, end - start);
    }
    before = body.substr(0, start);
  }
}

}  // namespace

BodyJoint joint_after(std::string_view body) {
  if (body.empty()) return {};
  BodyJoint joint;
  bool bare_lf = false;
  if (body.back() == '\r') {
    joint.line_end = kLf;
  } else {
    const std::size_t last_lf = rfind_byte(body, '\n');
    bare_lf = last_lf != std::string_view::npos && (last_lf == 0 || body[last_lf - 1] != '\r');
    if (body.back() != '\n') joint.line_end = bare_lf ? kLf : kCrLf;
  }
  const auto section = last_section_line(body);
  if (section && *section != kMarker) {
    joint.marker_line = bare_lf ? kMarkerLineLf : kMarkerLineCrLf;
  }
  return joint;
}

}  // namespace converter::formats::datev_lodas
