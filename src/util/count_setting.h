// Counts that the environment may set (how many threads read or write).
#pragma once

#include <cstddef>
#include <optional>

namespace converter::util {

// The value of the environment variable `variable` when it is a whole
// number of at least 1 in decimal, capped at `max`; none when it is not set
// or holds anything else.
std::optional<std::size_t> count_setting(const char* variable, std::size_t max);

}  // namespace converter::util
