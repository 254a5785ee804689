#include "platform/windows_rules.h"

#include <cstdint>

namespace converter::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_lead_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_trail_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

void append_utf8(std::string& out, char32_t c) {
  const auto byte = [](char32_t v) { return static_cast<char>(static_cast<unsigned char>(v)); };
  if (c < 0x80) {
    out.push_back(byte(c));
  } else if (c < 0x800) {
    out.push_back(byte(0xC0 | (c >> 6)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(byte(0xE0 | (c >> 12)));
    out.push_back(byte(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  } else {
    out.push_back(byte(0xF0 | (c >> 18)));
    out.push_back(byte(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(byte(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  }
}

// Decodes the code point at the start of `s` (non-empty) in generalized
// UTF-8, which admits the surrogate code points. Sets `length` to the bytes
// used; an invalid start yields U+FFFD over its maximal invalid part, and
// `valid` tells the two apart.
char32_t decode(std::string_view s, std::size_t& length, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  valid = true;
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    valid = false;
    return kReplacement;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) {
      valid = false;
      length = i;
      return kReplacement;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
      valid = false;
      length = i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3Fu);
  }
  length = need + 1;
  return c;
}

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
    std::size_t length = 0;
    bool valid = false;
    const char32_t c = decode(bytes, length, valid);
    bytes.remove_prefix(length);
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
    std::size_t length = 0;
    bool valid = false;
    const char32_t c = decode(bytes, length, valid);
    if (valid && !is_surrogate(c)) {
      out.append(bytes.substr(0, length));
    } else {
      append_utf8(out, kReplacement);
    }
    bytes.remove_prefix(length);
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
