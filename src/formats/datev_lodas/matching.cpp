#include "formats/datev_lodas/matching.h"

#include "common/byte_scan.h"

namespace converter::formats::datev_lodas {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string_view> find_number(std::string_view content, std::string_view name) {
  // A name never overlaps a digit, so resuming right after a failed
  // occurrence misses nothing; each byte is examined a bounded number of times.
  for (std::size_t pos = content.find(name); pos != std::string_view::npos; pos = content.find(name, pos + 1)) {
    const std::size_t digits = pos + name.size();
    std::size_t end = digits;
    while (end < content.size() && is_digit(content[end])) ++end;
    if (end > digits) return content.substr(digits, end - digits);
  }
  return std::nullopt;
}

std::optional<std::string_view> find_header(std::string_view content) {
  // Backwards from one '[' to the one before it; the marker cannot overlap
  // itself, so each byte is looked at once.
  if (content.size() < kMarker.size()) return std::nullopt;
  std::string_view candidates = content.substr(0, content.size() - kMarker.size() + 1);
  for (;;) {
    const std::size_t pos = rfind_byte(candidates, '[');
    if (pos == std::string_view::npos) return std::nullopt;
    if (content.compare(pos, kMarker.size(), kMarker) == 0) return content.substr(0, pos);
    candidates = candidates.substr(0, pos);
  }
}

std::optional<std::string_view> find_body(std::string_view content) {
  for (std::size_t pos = content.find(kMarker); pos != std::string_view::npos;
       pos = content.find(kMarker, pos + kMarker.size())) {
    std::size_t start = pos + kMarker.size();
    if (start >= content.size() || (content[start] != '\r' && content[start] != '\n')) continue;
    while (start < content.size() && (content[start] == '\r' || content[start] == '\n')) ++start;
    return content.substr(start);
  }
  return std::nullopt;
}

Result<ImportParts, ReadError::Kind> match_import(std::string_view content) {
  ImportParts parts;
  const auto berater = find_number(content, kBeraterName);
  if (!berater) return ReadError::Kind::BeraternummerNotFound;
  parts.beraternummer = *berater;
  const auto mandanten = find_number(content, kMandantenName);
  if (!mandanten) return ReadError::Kind::MandantennummerNotFound;
  parts.mandantennummer = *mandanten;
  const auto header = find_header(content);
  if (!header) return ReadError::Kind::BewegungsdatenNotFound;
  parts.header = *header;
  const auto body = find_body(content);
  if (!body) return ReadError::Kind::BewegungsdatenNotFound;
  parts.body = *body;
  return parts;
}

}  // namespace converter::formats::datev_lodas
