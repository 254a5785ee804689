/*
 * Cuts the numbers, header and body out of an import file as views, which are valid only while the
 * content's bytes are. Header and body come from the same split, so they always agree on which
 * marker divides them.
 */
#include "formats/datev_lodas/matching.h"

#include "common/ascii.h"
#include "common/byte_scan.h"

namespace converter::formats::datev_lodas {

namespace {

// The header and the body, split at the marker at which the body begins.
struct MarkerSplit {
  std::string_view header;
  std::string_view body;
};

std::optional<MarkerSplit> split_at_marker(std::string_view content) {
  const std::size_t pos = find_bytes(content, kMarker, 0, FollowedBy::LineBreak);
  if (pos == std::string_view::npos) return std::nullopt;
  // The marker has 16 bytes, so with pos 100 and two CR LF pairs after it the body starts at 120.
  // At the end of the content the body is empty, which still counts as found.
  std::size_t start = pos + kMarker.size();
  while (start < content.size() && (content[start] == '\r' || content[start] == '\n')) ++start;
  return MarkerSplit{content.substr(0, pos), content.substr(start)};
}

}  // namespace

std::optional<std::string_view> find_number(std::string_view content, std::string_view name) {
  const std::size_t pos = find_bytes(content, name, 0, FollowedBy::Digit);
  if (pos == std::string_view::npos) return std::nullopt;
  const std::size_t digits = pos + name.size();
  // The search has already checked the first digit. For "BeraterNr=123" at offset 0, digits is 10,
  // end runs from 11 to 13, and the view holds "123".
  std::size_t end = digits + 1;
  while (end < content.size() && is_ascii_digit(content[end])) ++end;
  return content.substr(digits, end - digits);
}

std::optional<std::string_view> find_header(std::string_view content) {
  const auto split = split_at_marker(content);
  if (!split) return std::nullopt;
  return split->header;
}

std::optional<std::string_view> find_body(std::string_view content) {
  const auto split = split_at_marker(content);
  if (!split) return std::nullopt;
  return split->body;
}

Result<ImportParts, ReadError::Kind> match_import(std::string_view content) {
  ImportParts parts;
  const auto berater = find_number(content, kBeraterName);
  if (!berater) return ReadError::Kind::BeraternummerNotFound;
  parts.beraternummer = *berater;
  const auto mandanten = find_number(content, kMandantenName);
  if (!mandanten) return ReadError::Kind::MandantennummerNotFound;
  parts.mandantennummer = *mandanten;
  const auto split = split_at_marker(content);
  if (!split) return ReadError::Kind::BewegungsdatenNotFound;
  parts.header = split->header;
  parts.body = split->body;
  return parts;
}

}  // namespace converter::formats::datev_lodas
