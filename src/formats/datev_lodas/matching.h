// The searches that take the two numbers, the header and the body out of an
// import file. All of them work on raw bytes, take time linear in the size of
// the content and constant stack, whatever the bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "formats/read_error.h"

namespace converter::formats::datev_lodas {

inline constexpr std::string_view kBeraterName = "BeraterNr=";
inline constexpr std::string_view kMandantenName = "MandantenNr=";
inline constexpr std::string_view kMarker = "[Bewegungsdaten]";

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
