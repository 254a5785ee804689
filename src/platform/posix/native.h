// Helpers shared by the POSIX platform code.
#pragma once

#include <string_view>

#include "common/result.h"
#include "platform/io_error.h"

namespace converter::platform::posix {

// Write-all on an open descriptor (files, standard output and error): repeats
// short and interrupted writes; a write of 0 bytes gives the write-zero error.
Status<IoError> write_all_to(int fd, std::string_view bytes);

}  // namespace converter::platform::posix
