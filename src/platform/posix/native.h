// Helpers shared by the POSIX platform code.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "platform/io_error.h"

namespace converter::platform::posix {

// The most bytes handed to one read() or write(): Linux transfers at most
// about 2 GiB per call, and larger requests only return short.
inline constexpr std::size_t kMaxChunk = 0x7ffff000;

// Write-all on an open descriptor (files, standard output and error): repeats
// short and interrupted writes; a write of 0 bytes gives the write-zero error.
Status<IoError> write_all_to(int fd, std::string_view bytes);

}  // namespace converter::platform::posix
