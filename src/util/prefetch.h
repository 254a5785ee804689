// Asking the processor for memory ahead of its use.
#pragma once

#include <cstddef>

namespace converter::util {

// Asks the processor to fetch the cache lines that hold the `bytes` bytes
// from `data`, so that they are at hand when read. Changes nothing, and
// costs one instruction per line; reads nothing either.
inline void prefetch(const void* data, std::size_t bytes) {
  constexpr std::size_t kLine = 64;
  const auto* const p = static_cast<const char*>(data);
  for (std::size_t at = 0; at < bytes; at += kLine) __builtin_prefetch(p + at);
  // The line of the last byte, where `data` does not start a line.
  if (bytes > 0) __builtin_prefetch(p + bytes - 1);
}

}  // namespace converter::util
