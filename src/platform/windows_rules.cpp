#include "platform/windows_rules.h"

#include <cstdint>

#include "common/utf8.h"

namespace converter::platform {

namespace {

bool is_lead_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_trail_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

std::string wtf8_from_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (is_lead_surrogate(c) && i + 1 < units.size() && is_trail_surrogate(units[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

std::u16string utf16_from_wtf8(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const DecodedCodePoint d = decode_utf8(bytes, Surrogates::Accept);
    bytes.remove_prefix(d.length);
    const char32_t c = d.code_point;
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string utf8_from_wtf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const DecodedCodePoint d = decode_utf8(bytes, Surrogates::Accept);
    if (d.valid && !is_surrogate(d.code_point)) {
      out.append(bytes.substr(0, d.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    bytes.remove_prefix(d.length);
  }
  return out;
}

bool is_link_tag(std::uint32_t reparse_tag) {
  return reparse_tag == 0 || (reparse_tag & kReparseTagNameSurrogate) != 0;
}

EntryType entry_type_from_attributes(std::uint32_t attributes, std::uint32_t reparse_tag) {
  if ((attributes & kAttributeReparsePoint) != 0 && is_link_tag(reparse_tag)) return EntryType::Symlink;
  if ((attributes & kAttributeDirectory) != 0) return EntryType::Directory;
  return EntryType::RegularFile;
}

}  // namespace converter::platform
