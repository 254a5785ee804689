/*
 * Holds the Windows rules for text, paths and directory entries as plain computation, without a
 * call to the system. Text is decoded one code point at a time and re-encoded; unpaired surrogates
 * survive in the conversions for file names and are replaced in those for display. Paths are split
 * into a root and a list of names, cleaned of "." and "..", and joined again in the verbatim form.
 * The names are views into the caller's strings, so those strings must live until the join is
 * done.
 */
#include "platform/windows_rules.h"

#include <cstdint>
#include <vector>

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
    // Only a lead directly followed by a trail is combined; any other surrogate passes on alone,
    // so that a file name holding one can be converted back to the same units.
    if (is_lead_surrogate(c) && i + 1 < units.size() && is_trail_surrogate(units[i + 1])) {
      // For 0xD83D 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

namespace {

// Appends `c` in UTF-16: as a surrogate pair beyond the Basic Multilingual
// Plane, else as one unit (an unpaired surrogate stays one).
void append_utf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    // For 0x1F600 the offset is 0xF600: its upper bits 0x3D give 0xD83D, its lower ten bits 0x200
    // give 0xDE00.
    out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

}  // namespace

std::u16string utf16_from_wtf8(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // The loop ends only because the decoder reports a length of at least 1, for malformed bytes
    // too.
    const DecodedCodePoint d = decode_utf8(bytes, Surrogates::Accept);
    bytes.remove_prefix(d.length);
    const char32_t c = d.code_point;
    append_utf16(out, c);
  }
  return out;
}

std::string utf8_from_wtf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const DecodedCodePoint d = decode_utf8(bytes, Surrogates::Accept);
    // Surrogates::Accept lets surrogates through the decoder, so they need their own test here;
    // without it the result would not be valid UTF-8.
    if (d.valid && !is_surrogate(d.code_point)) {
      out.append(bytes.substr(0, d.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    bytes.remove_prefix(d.length);
  }
  return out;
}

// Tag 0 counts as a link, so an entry with the reparse attribute but no known tag is not taken for
// a plain folder or file.
bool is_link_tag(std::uint32_t reparse_tag) {
  return reparse_tag == 0 || (reparse_tag & kReparseTagNameSurrogate) != 0;
}

EntryType entry_type_from_attributes(std::uint32_t attributes, std::uint32_t reparse_tag) {
  // Tested before the directory bit, because a link to a folder carries both attributes and must
  // come out as a link. Reparse points with other tags fall through to what their attributes say.
  if ((attributes & kAttributeReparsePoint) != 0 && is_link_tag(reparse_tag)) return EntryType::Symlink;
  if ((attributes & kAttributeDirectory) != 0) return EntryType::Directory;
  return EntryType::RegularFile;
}

namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }
bool is_ascii_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Letters outside ASCII must match exactly: "Ä" and "ä" differ here.
bool equal_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// The part of `rest` up to its first separator; `rest` keeps what follows
// that separator.
std::u16string_view take_component(std::u16string_view& rest) {
  std::size_t end = 0;
  while (end < rest.size() && !is_separator(rest[end])) ++end;
  const std::u16string_view part = rest.substr(0, end);
  // The separator is skipped only if there is one. Two in a row make the next call return an empty
  // name, which push_names() drops.
  rest.remove_prefix(end == rest.size() ? end : end + 1);
  return part;
}

// Appends the names of `rest` to `names`: empty ones and "." are dropped,
// ".." takes the last name back.
void push_names(std::u16string_view rest, std::vector<std::u16string_view>& names) {
  while (!rest.empty()) {
    const std::u16string_view part = take_component(rest);
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // The root is not in the list, so ".." cannot climb above it: "C:\a\..\..\b" leaves just
      // "b".
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
}

bool starts_with_verbatim_prefix(std::u16string_view path) {
  return path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\';
}

// Splits a full path into the root of its verbatim form ("\\?\C:",
// "\\?\UNC\server\share", "\\?\Volume{...}") and its names. False when
// `path` is no full path.
bool split_full_path(std::u16string_view path, std::u16string& root, std::vector<std::u16string_view>& names) {
  if (starts_with_verbatim_prefix(path)) {
    std::u16string_view rest = path.substr(4);
    if (rest.size() >= 4 && equal_ignoring_ascii_case(rest.substr(0, 4), u"UNC\\")) {
      rest.remove_prefix(4);
      const std::u16string_view server = take_component(rest);
      const std::u16string_view share = take_component(rest);
      if (server.empty() || share.empty()) return false;
      root = u"\\\\?\\UNC\\";
      root.append(server).append(u"\\").append(share);
    } else {
      const std::u16string_view volume = take_component(rest);
      if (volume.empty()) return false;
      root = u"\\\\?\\";
      root.append(volume);
    }
    push_names(rest, names);
    return true;
  }
  // The separator after the colon is required: "C:daten" depends on the drive's own working folder
  // and is no full path.
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == u':' && is_separator(path[2])) {
    root = u"\\\\?\\";
    root.append(path.substr(0, 2));
    push_names(path.substr(3), names);
    return true;
  }
  // A third character '?' or '.' marks a verbatim or device path, not a server name.
  // "//server/share/x" gets the root "\\?\UNC\server\share" and the name "x".
  if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && path[2] != u'?' && path[2] != u'.') {
    std::u16string_view rest = path.substr(2);
    const std::u16string_view server = take_component(rest);
    const std::u16string_view share = take_component(rest);
    if (server.empty() || share.empty()) return false;
    root = u"\\\\?\\UNC\\";
    root.append(server).append(u"\\").append(share);
    push_names(rest, names);
    return true;
  }
  return false;
}

std::u16string join_names(std::u16string root, const std::vector<std::u16string_view>& names) {
  // "\\?\C:" alone would name the volume, not its root folder.
  if (names.empty()) root.push_back(u'\\');
  for (const std::u16string_view name : names) root.append(1, u'\\').append(name);
  return root;
}

// A full path without its verbatim prefix and trailing separators, with '\\'
// for '/' and ASCII letters in upper case.
std::u16string comparable_path(std::u16string_view path) {
  std::u16string out;
  if (starts_with_verbatim_prefix(path)) {
    path.remove_prefix(4);
    if (path.size() >= 4 && equal_ignoring_ascii_case(path.substr(0, 4), u"UNC\\")) {
      path.remove_prefix(4);
      // Brings "\\?\UNC\server\share" to the same "\\SERVER\SHARE" as the ordinary network form.
      out = u"\\\\";
    }
  }
  for (const char16_t c : path) out.push_back(c == u'/' ? u'\\' : ascii_upper(c));
  while (!out.empty() && out.back() == u'\\') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::u16string> verbatim_path(std::u16string_view path, std::u16string_view working_folder) {
  if (path.empty()) return std::nullopt;
  // "\\?\...", "\\.\..." and the NT form "\??\..." are handed on untouched.
  if (path.size() >= 4 && is_separator(path[0]) &&
      ((is_separator(path[1]) && (path[2] == u'?' || path[2] == u'.') && is_separator(path[3])) ||
       (path[1] == u'?' && path[2] == u'?' && path[3] == u'\\'))) {
    return std::u16string(path);
  }
  std::u16string root;
  std::vector<std::u16string_view> names;
  if (split_full_path(path, root, names)) return join_names(std::move(root), names);
  // Rooted paths without a drive and paths relative to a drive cannot be completed from
  // `working_folder`; the empty result leaves them to the caller.
  if (is_separator(path[0]) || (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == u':')) return std::nullopt;
  if (!split_full_path(working_folder, root, names)) return std::nullopt;
  // The list already holds the names of the working folder, so ".." can take those back: "..\x" in
  // "C:\a\b" gives "\\?\C:\a\x".
  push_names(path, names);
  return join_names(std::move(root), names);
}

bool is_same_or_below(std::u16string_view folder, std::u16string_view root) {
  const std::u16string a = comparable_path(folder);
  const std::u16string b = comparable_path(root);
  // An empty root would be a prefix of every path, so it contains nothing.
  if (b.empty() || !a.starts_with(b)) return false;
  // The prefix must end at a name boundary: "C:\WINDOWSOLD" starts with "C:\WINDOWS" but has 'O'
  // at index 10, so it lies outside.
  return a.size() == b.size() || a[b.size()] == u'\\';
}

std::u16string console_text_from_utf8(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const DecodedCodePoint d = decode_utf8(utf8, Surrogates::Accept);
    utf8.remove_prefix(d.length);
    const char32_t c = d.valid && !is_surrogate(d.code_point) ? d.code_point : kReplacementCharacter;
    append_utf16(out, c);
  }
  return out;
}

std::size_t console_piece_end(std::u16string_view text, std::size_t max_units) {
  if (text.size() <= max_units) return text.size();
  // Keeps a surrogate pair in one piece: with a limit of 8192 and a lead at index 8191, the piece
  // ends at 8191 and the pair opens the next. `max_units` must be at least 2, or a piece could be
  // empty and the caller would make no progress.
  return is_lead_surrogate(text[max_units - 1]) ? max_units - 1 : max_units;
}

}  // namespace converter::platform
