// Fast scans of byte strings, sixteen bytes at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace converter {

// The number of bytes equal to `value`.
std::uint64_t count_byte(std::string_view bytes, char value);

// Sixteen bytes in one SSE2 register (GCC/Clang vector extension). A lane
// compares as -1 where equal, 0 elsewhere.
using Bytes16 = signed char __attribute__((vector_size(16)));

// `value` in every lane.
inline Bytes16 splat(char value) {
  const auto v = static_cast<signed char>(value);
  return Bytes16{v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v};
}

// The 16 bytes from `p`, which need not be aligned.
inline Bytes16 load16(const char* p) {
  Bytes16 chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  return chunk;
}

// Bit i: lane i of `a` and `b` are equal. SSE2's PMOVMSKB.
inline std::uint32_t equal_lanes(Bytes16 a, Bytes16 b) {
  return static_cast<std::uint32_t>(__builtin_ia32_pmovmskb128(a == b)) & 0xFFFFU;
}

// Bit i: p[i] is equal to `value`, for the 64 bytes from `p`, all of which
// must be readable.
inline std::uint64_t byte_mask(const char* p, char value) {
  const Bytes16 wanted = splat(value);
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < 4; ++i) mask |= std::uint64_t{equal_lanes(load16(p + 16 * i), wanted)} << (16 * i);
  return mask;
}

// Calls `f(offset)` for every byte of `bytes` equal to `value`, in order, and
// returns how many there are.
template <typename F>
std::uint64_t for_each_byte(std::string_view bytes, char value, F&& f) {
  std::uint64_t count = 0;
  const auto visit = [&](std::uint64_t mask, std::size_t base) {
    for (; mask != 0; mask &= mask - 1) {
      f(base + static_cast<std::size_t>(std::countr_zero(mask)));
      ++count;
    }
  };
  std::size_t i = 0;
  for (; i + 64 <= bytes.size(); i += 64) visit(byte_mask(bytes.data() + i, value), i);
  if (i < bytes.size()) {
    // The last bytes, fewer than 64, as a block of their own.
    char last[64] = {};
    const std::size_t rest = bytes.size() - i;
    std::memcpy(last, bytes.data() + i, rest);
    visit(byte_mask(last, value) & ((std::uint64_t{1} << rest) - 1), i);
  }
  return count;
}
// The offset of the last byte equal to `value`, or std::string_view::npos.
std::size_t rfind_byte(std::string_view bytes, char value);

// The offset of the first line start at or after `from` (offset 0, or just
// after an LF) where the line begins with `first` followed by one of the
// ASCII letters `small_letters` (given small, found in either case), or
// std::string_view::npos. Sixteen starts are tested at once, so lines that
// begin with `first` and another byte cost no more than other bytes.
std::size_t find_line_start(std::string_view bytes, std::size_t from, char first, std::string_view small_letters);

// What must follow an occurrence for find_bytes() to report it.
enum class FollowedBy {
  Anything,   // nothing at all is required
  Digit,      // a byte '0' to '9'
  LineBreak,  // a byte CR or LF
};

// The offset of the first occurrence of `needle` in `bytes` that begins at
// or after `from` and is followed by a byte of the class `next`, or
// std::string_view::npos. With FollowedBy::Anything the same as
// bytes.find(needle, from). The needle's first and last byte and the byte
// after it are tested for sixteen starts at once, so near misses (the
// needle followed by the wrong byte) cost no more than other bytes.
std::size_t find_bytes(std::string_view bytes, std::string_view needle, std::size_t from = 0,
                       FollowedBy next = FollowedBy::Anything);

}  // namespace converter
