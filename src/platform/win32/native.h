// Helpers of the Windows platform code: wide strings and paths as the wide
// (UTF-16) APIs take them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/io_error.h"

namespace converter::platform::win32 {

// The most bytes handed to one ReadFile, WriteFile or random-number call: their
// counts are 32-bit, and 1 GiB keeps every request far below that limit.
inline constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// WTF-8 (see platform/windows_rules.h) to UTF-16 and back.
std::wstring to_wide(std::string_view wtf8);
std::string from_wide(std::wstring_view wide);

// The path in the form to hand to the wide file APIs: the full path in the
// verbatim form "\\?\C:\..." (or "\\?\UNC\server\share\..."), a relative
// path joined to the working folder (see verbatim_path() in
// platform/windows_rules.h). Windows takes such a path as it stands: the
// names that a listing gave are opened and listed as those very names (no
// device for "nul.txt", no dot dropped from "Kunde Meier e.K."), and the
// limit of 260 characters does not apply. Paths in the verbatim or device
// form are passed on unchanged.
std::wstring native_path(std::string_view path);

// The working folder of the process as GetCurrentDirectoryW gives it; empty
// when the system cannot tell.
std::wstring working_folder();

// Write-all on an open HANDLE (files, standard output and error): repeats
// short writes; a write of 0 bytes gives the write-zero error.
Status<IoError> write_all_to(void* handle, std::string_view bytes);

}  // namespace converter::platform::win32
