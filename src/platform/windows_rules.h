// Rules of the Windows platform code that need no system call: the WTF-8
// form of file names, the type of a folder listing's entry, full paths in
// the verbatim form, the test for the Windows folder and the text written
// to a console. They build on
// every platform, so that they are tested everywhere, also with inputs that
// no test system (such as Wine) can produce.
//
// WTF-8 is the form in which the program holds Windows file names: UTF-8
// that may also encode unpaired UTF-16 surrogates (as the three bytes that
// UTF-8 would give their code points), so that every name that the wide
// (UTF-16) Windows APIs report turns into bytes and back without loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dir.h"

namespace converter::platform {

// UTF-16 code units to WTF-8: a surrogate pair becomes one four-byte
// sequence, an unpaired surrogate its own three-byte sequence.
std::string wtf8_from_utf16(std::u16string_view units);

// WTF-8 back to UTF-16 code units; exact for every result of
// wtf8_from_utf16. A byte sequence that is not WTF-8 becomes U+FFFD for each
// maximal invalid part.
std::u16string utf16_from_wtf8(std::string_view bytes);

// WTF-8 to UTF-8 text: every unpaired surrogate becomes one U+FFFD, and so
// does every maximal invalid part of bytes that are not WTF-8.
std::string utf8_from_wtf8_lossy(std::string_view bytes);

// Windows file attributes and reparse tags that the listing reads.
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;

// Whether a reparse point with this tag is a link: a symbolic link, a
// junction or another name surrogate. Windows always reports a tag for a
// reparse point; a tag of 0 comes only from emulations that cannot tell
// (Wine reports its symbolic links to folders so) and counts as a link, so
// that such a folder is not entered either.
bool is_link_tag(std::uint32_t reparse_tag);

// The type of a listing's entry from its attributes and reparse tag (the tag
// matters only when the reparse-point attribute is set): a link, else a
// folder when the directory attribute is set, else a regular file, also for
// reparse points that are no links.
EntryType entry_type_from_attributes(std::uint32_t attributes, std::uint32_t reparse_tag);

// The full path of `path` in the verbatim form "\\?\X:\..." (or
// "\\?\UNC\server\share\..."), which the wide file APIs take exactly as
// it stands: a name such as "nul.txt", "aux.csv" or "com1.txt" is a file and
// no device, a name that ends in a dot or a blank keeps it, and the limit of
// 260 characters does not apply. A relative path is joined to
// `working_folder` (a full path, as GetCurrentDirectoryW gives it, in either
// form). The names are taken as they are: '/' and '\\' separate them, and
// only the components "." and ".." are resolved, lexically (".." stops at
// the root). A path already in a verbatim or device form ("\\?\", "\\.\",
// "\??\") is returned unchanged. std::nullopt for the forms that depend on
// a drive's own working folder or on the current drive ("C:daten",
// "\daten"), for an empty path and for a working folder that is no full
// path.
std::optional<std::u16string> verbatim_path(std::u16string_view path, std::u16string_view working_folder);

// Whether the folder `folder` is the folder `root` or lies below it. Both
// are full paths, in the plain or the verbatim form; '/' counts as '\\',
// trailing separators are ignored and letters compare without regard to
// case (ASCII letters; other characters must be equal).
bool is_same_or_below(std::u16string_view folder, std::u16string_view root);

// UTF-8 text as UTF-16 for WriteConsoleW: a surrogate pair for each
// character beyond the Basic Multilingual Plane, U+FFFD for each maximal
// invalid part, so that the
// console gets well-formed UTF-16 whatever the bytes are. An unpaired
// surrogate in WTF-8 form becomes one U+FFFD, as in utf8_from_wtf8_lossy.
std::u16string console_text_from_utf8(std::string_view utf8);

// The end of the first piece of `text` to hand to one console write: at
// most `max_units` code units (at least 2), never between the two halves
// of a surrogate pair.
std::size_t console_piece_end(std::u16string_view text, std::size_t max_units);

}  // namespace converter::platform
