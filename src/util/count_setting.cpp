/*
 * Reads a count from the environment, treating unusable text like an unset variable.
 */
#include "util/count_setting.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "platform/system.h"

namespace converter::util {

std::optional<std::size_t> count_setting(const char* variable, std::size_t max) {
  const auto value = platform::get_env(variable);
  if (!value) return std::nullopt;
  std::size_t n = 0;
  const char* end = value->data() + value->size();
  const auto parsed = std::from_chars(value->data(), end, n);
  // "8x" parses as 8 but stops before the x, so the pointer test rejects it; overflow sets ec.
  if (parsed.ec != std::errc() || parsed.ptr != end || n < 1) return std::nullopt;
  return std::min(n, max);
}

}  // namespace converter::util
