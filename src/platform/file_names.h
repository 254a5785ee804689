// How the platform's file systems compare file names.
#pragma once

namespace converter::platform {

// True where two names that differ only in letter case name the same file
// (Windows), false where they name two files (POSIX). Implemented once per
// platform.
bool file_names_ignore_case();

}  // namespace converter::platform
