// The searches that take the two numbers, the header and the body out of an
// import file. All of them work on raw bytes, take time linear in the size of
// the content and constant stack, whatever the bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "formats/read_error.h"

namespace converter::formats::datev_lodas {

inline constexpr std::string_view kBeraterName = "BeraterNr=";
inline constexpr std::string_view kMandantenName = "MandantenNr=";
inline constexpr std::string_view kMarker = "[Bewegungsdaten]";

namespace detail {
template <std::size_t N>
constexpr std::array<char, kMarker.size() + N - 1> marker_line(const char (&line_end)[N]) {
  std::array<char, kMarker.size() + N - 1> line{};
  std::copy(kMarker.begin(), kMarker.end(), line.begin());
  std::copy(line_end, line_end + N - 1, line.begin() + static_cast<std::ptrdiff_t>(kMarker.size()));
  return line;
}
inline constexpr auto kMarkerLineCrLf = marker_line("\r\n");
inline constexpr auto kMarkerLineLf = marker_line("\n");
}  // namespace detail

// The marker as a line of its own: after a summary's header (CR LF), and
// between two bodies in the line ends of the body before.
inline constexpr std::string_view kMarkerLineCrLf{detail::kMarkerLineCrLf.data(), detail::kMarkerLineCrLf.size()};
inline constexpr std::string_view kMarkerLineLf{detail::kMarkerLineLf.data(), detail::kMarkerLineLf.size()};

// The digits after the first occurrence of `name` that is followed directly
// by at least one ASCII digit: the whole run of digits. Occurrences without a
// digit right after them are passed over.
std::optional<std::string_view> find_number(std::string_view content, std::string_view name);

// The marker at which the movement data begins is the first occurrence of
// the marker that is followed directly by CR or LF; occurrences without such
// a byte right after them (data glued onto the marker) are passed over. The
// header ends there and the body begins after the whole run of CR and LF
// bytes that follows it, so a file with several movement-data sections keeps
// the later ones, marker lines included, inside its body and none of them in
// its header.

// Everything before that marker, if there is one.
std::optional<std::string_view> find_header(std::string_view content);

// Everything after that marker and the run of CR and LF after it, if there
// is one.
std::optional<std::string_view> find_body(std::string_view content);

// The four parts of an import file, as views into its content.
struct ImportParts {
  std::string_view beraternummer;
  std::string_view mandantennummer;
  std::string_view header;
  std::string_view body;
};

// Runs the four searches in order; the first that fails names the error
// (BeraternummerNotFound, MandantennummerNotFound, BewegungsdatenNotFound).
Result<ImportParts, ReadError::Kind> match_import(std::string_view content);

}  // namespace converter::formats::datev_lodas
