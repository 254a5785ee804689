#include "common/byte_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace converter {

namespace {

// GCC/Clang vector extension (SSE2 on x86-64). A lane compares as -1 where
// equal, 0 elsewhere.
using Bytes16 = signed char __attribute__((vector_size(16)));

Bytes16 splat(char value) {
  const auto v = static_cast<signed char>(value);
  return Bytes16{v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v};
}

Bytes16 load(const char* p) {
  Bytes16 chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  return chunk;
}

bool any_lane(Bytes16 mask) {
  std::uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

}  // namespace

std::uint64_t count_byte(std::string_view bytes, char value) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  const Bytes16 wanted = splat(value);
  std::uint64_t count = 0;
  while (n >= 16) {
    // Each lane counts up to 255 matches before the lanes are added up.
    Bytes16 lanes = {};
    const std::size_t blocks = std::min<std::size_t>(n / 16, 255);
    for (std::size_t i = 0; i < blocks; ++i, p += 16) lanes -= static_cast<Bytes16>(load(p) == wanted);
    n -= blocks * 16;
    for (int i = 0; i < 16; ++i) count += static_cast<unsigned char>(lanes[i]);
  }
  for (; n != 0; ++p, --n) count += *p == value ? 1 : 0;
  return count;
}

std::size_t rfind_byte(std::string_view bytes, char value) {
  const char* base = bytes.data();
  std::size_t end = bytes.size();
  const Bytes16 wanted = splat(value);
  // Long stretches without the byte are passed over 64 bytes at a time; the
  // block that holds it is then searched 16 bytes at a time below.
  while (end >= 64) {
    const char* block = base + end - 64;
    const auto hits = static_cast<Bytes16>((load(block) == wanted) | (load(block + 16) == wanted) |
                                           (load(block + 32) == wanted) | (load(block + 48) == wanted));
    if (any_lane(hits)) break;
    end -= 64;
  }
  while (end >= 16) {
    if (any_lane(static_cast<Bytes16>(load(base + end - 16) == wanted))) {
      for (std::size_t i = end; i > end - 16; --i) {
        if (base[i - 1] == value) return i - 1;
      }
    }
    end -= 16;
  }
  while (end > 0) {
    --end;
    if (base[end] == value) return end;
  }
  return std::string_view::npos;
}

std::size_t find_bytes(std::string_view bytes, std::string_view needle, std::size_t from) {
  const std::size_t n = needle.size();
  if (from > bytes.size() || bytes.size() - from < n) return std::string_view::npos;
  if (n <= 1) return bytes.find(needle, from);
  const char* base = bytes.data();
  const std::size_t last_start = bytes.size() - n;
  const Bytes16 first = splat(needle.front());
  const Bytes16 last = splat(needle.back());
  std::size_t i = from;
  // Sixteen starts at once: where a start holds the first byte and the byte
  // n - 1 further on the last one, the bytes between are compared.
  for (; i <= last_start && last_start - i >= 15; i += 16) {
    const auto candidates = static_cast<Bytes16>((load(base + i) == first) & (load(base + i + n - 1) == last));
    std::uint64_t halves[2];
    std::memcpy(halves, &candidates, sizeof halves);
    for (std::size_t half = 0; half < 2; ++half) {
      // A candidate's lane is a whole byte of ones, the lowest one first.
      for (std::uint64_t lanes = halves[half]; lanes != 0;) {
        const int bit = std::countr_zero(lanes);
        const std::size_t start = i + half * 8 + static_cast<std::size_t>(bit / 8);
        if (std::memcmp(base + start + 1, needle.data() + 1, n - 2) == 0) return start;
        lanes &= ~(std::uint64_t{0xFF} << bit);
      }
    }
  }
  for (; i <= last_start; ++i) {
    if (base[i] == needle.front() && std::memcmp(base + i + 1, needle.data() + 1, n - 1) == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace converter
