// What the writer puts between two bodies of one summary file, so that the
// records of the next body start on a line of their own and stand in a
// movement-data section.
#pragma once

#include <string_view>

namespace converter::formats::datev_lodas {

// The pieces written after a body that another body follows, in this order;
// an empty piece is not written. Both views point to static storage.
//
// - `line_end`: empty when the body is empty or ends in LF. Otherwise the
//   line end that completes its last line: LF when the body's last line end
//   is a bare LF, CR LF when it is CR LF or the body holds no LF at all, and
//   a lone LF when the body ends in CR (which makes that CR a CR LF).
// - `marker_line`: empty when the body has no section line or its last
//   section line is the movement-data marker. Otherwise the marker followed
//   by the body's line end (LF or CR LF, chosen as for `line_end`), so that
//   the next body does not land in the section that closes this one.
//
// A section line is a line (bytes up to LF) whose first byte is '[' and whose
// last byte, ignoring trailing CR, blanks and tabs, is ']'; it is the marker
// when, so trimmed, it equals the marker.
//
// Takes time linear in the size of the body, reading mostly from its end.
struct BodyJoint {
  std::string_view line_end;
  std::string_view marker_line;
};

BodyJoint joint_after(std::string_view body);

}  // namespace converter::formats::datev_lodas
