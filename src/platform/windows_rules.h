// Rules of the Windows platform code that need no system call: the WTF-8
// form of file names and the type of a folder listing's entry. They build on
// every platform, so that they are tested everywhere, also with inputs that
// no test system (such as Wine) can produce.
//
// WTF-8 is the form in which the program holds Windows file names: UTF-8
// that may also encode unpaired UTF-16 surrogates (as the three bytes that
// UTF-8 would give their code points), so that every name that the wide
// (UTF-16) Windows APIs report turns into bytes and back without loss.
#pragma once

#include <cstdint>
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

}  // namespace converter::platform
