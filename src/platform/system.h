// Process-level services of the operating system. Implemented once per
// platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/io_error.h"

namespace converter::platform {

// Called first in main, before anything can load a library. On Windows every
// library loaded after it, by the program or by the system on its behalf, is
// taken from the system folder only, never from the program's folder, the
// working folder or PATH, where files from elsewhere may lie (the function
// it needs came with Windows 8, and with an update to Windows 7). Nothing to
// do on POSIX systems, whose loader searches neither folder.
void harden_process();

// Prepares the standard streams right after harden_process, before anything
// else runs: a closed standard descriptor (0, 1, 2) is opened on the null
// device so that no file can take its number; a closed or broken standard
// output never ends the process (SIGPIPE is ignored on POSIX); output is
// binary (no CR is added) on Windows. The console's code page is left alone.
void prepare_process();

// Writes all of `bytes` to standard output / standard error, in one write call
// where the system takes it whole. Interrupted writes are repeated. The bytes
// are UTF-8 text; a file or a pipe gets them as they are. On Windows a
// console gets them as UTF-16 (WriteConsoleW, U+FFFD for bytes that are no
// UTF-8), so that every character shows whatever the console's code page.
Status<IoError> write_stdout(std::string_view bytes);
Status<IoError> write_stderr(std::string_view bytes);

// Why the program must not run in its working folder, as one line of text
// (UTF-8) that names the folder (as `display_name` shows it), or
// std::nullopt when it may. On Windows the
// program does not run in the Windows folder (GetWindowsDirectoryW) or in a
// folder below it, also when the working folder reaches it by another name
// (a short name, a link): a scheduled task whose "Start in" field is empty
// starts programs in the system folder, and the walk would read all of
// Windows. Always std::nullopt on POSIX systems. A folder that cannot be
// examined counts as allowed.
std::optional<std::string> working_folder_refusal();

// Fills `out` with bytes from the operating system's random source
// (getrandom or /dev/urandom; BCryptGenRandom on Windows, from the bcrypt
// library in the system folder, loaded for the call).
Status<IoError> random_bytes(std::span<std::byte> out);

// Breaks a time down into local time. False when the system cannot.
bool local_time(std::time_t t, std::tm& out);

// A trace of the current call stack, one frame per line, the names of
// program files in it as `display_name` shows them; empty when the platform
// cannot tell.
std::string capture_backtrace();

// The value of an environment variable (UTF-8), or std::nullopt when unset.
std::optional<std::string> get_env(const char* name);

}  // namespace converter::platform
