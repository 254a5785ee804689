#include "common/byte_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace converter {

namespace {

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
    for (std::size_t i = 0; i < blocks; ++i, p += 16) lanes -= static_cast<Bytes16>(load16(p) == wanted);
    n -= blocks * 16;
    for (int i = 0; i < 16; ++i) count += static_cast<unsigned char>(lanes[i]);
  }
  for (; n != 0; ++p, --n) count += *p == value ? 1 : 0;
  return count;
}

std::size_t find_line_start(std::string_view bytes, std::size_t from, char first, std::string_view small_letters) {
  const auto letter = [&](char c) {
    return small_letters.find(static_cast<char>(static_cast<unsigned char>(c) | 0x20U)) != std::string_view::npos &&
           ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  };
  const auto starts_at = [&](std::size_t i) {
    return (i == 0 || bytes[i - 1] == '\n') && i + 1 < bytes.size() && bytes[i] == first && letter(bytes[i + 1]);
  };
  std::size_t i = from;
  if (i == 0) {
    if (starts_at(0)) return 0;
    i = 1;
  }
  const char* base = bytes.data();
  const Bytes16 lf = splat('\n');
  const Bytes16 wanted = splat(first);
  const Bytes16 case_bit = splat(0x20);
  // Lines starts at i to i + 15: the LF before each, the byte, the next.
  for (; i + 16 < bytes.size(); i += 16) {
    const auto lanes = static_cast<Bytes16>((load16(base + i - 1) == lf) & (load16(base + i) == wanted));
    if (!any_lane(lanes)) continue;
    const Bytes16 next = load16(base + i + 1) | case_bit;
    Bytes16 letters = {};
    for (const char small : small_letters) letters |= static_cast<Bytes16>(next == splat(small));
    if (!any_lane(static_cast<Bytes16>(lanes & letters))) continue;
    for (std::size_t k = 0; k < 16; ++k) {
      if (starts_at(i + k)) return i + k;
    }
  }
  for (; i < bytes.size(); ++i) {
    if (starts_at(i)) return i;
  }
  return std::string_view::npos;
}

std::size_t rfind_byte(std::string_view bytes, char value) {
  const char* base = bytes.data();
  std::size_t end = bytes.size();
  const Bytes16 wanted = splat(value);
  // Long stretches without the byte are passed over 64 bytes at a time; the
  // block that holds it is then searched 16 bytes at a time below.
  while (end >= 64) {
    const char* block = base + end - 64;
    const auto hits = static_cast<Bytes16>((load16(block) == wanted) | (load16(block + 16) == wanted) |
                                           (load16(block + 32) == wanted) | (load16(block + 48) == wanted));
    if (any_lane(hits)) break;
    end -= 64;
  }
  while (end >= 16) {
    if (any_lane(static_cast<Bytes16>(load16(base + end - 16) == wanted))) {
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

namespace {

bool in_class(char c, FollowedBy next) {
  switch (next) {
    case FollowedBy::Digit: return c >= '0' && c <= '9';
    case FollowedBy::LineBreak: return c == '\r' || c == '\n';
    case FollowedBy::Anything: break;
  }
  return true;
}

// Lanes of `chunk` whose byte is of the class.
Bytes16 class_lanes(Bytes16 chunk, FollowedBy next) {
  switch (next) {
    case FollowedBy::Digit:
      // Signed lanes: bytes from 0x80 on are negative, below '0'.
      return static_cast<Bytes16>((chunk >= splat('0')) & (chunk <= splat('9')));
    case FollowedBy::LineBreak: return static_cast<Bytes16>((chunk == splat('\r')) | (chunk == splat('\n')));
    case FollowedBy::Anything: break;
  }
  return splat(-1);
}

// Where each of sixteen starts from `p` holds the needle's first byte `first`,
// its last byte `last` n - 1 further on and, after it, a byte of the class.
template <FollowedBy kNext>
Bytes16 candidates_at(const char* p, std::size_t n, Bytes16 first, Bytes16 last) {
  auto lanes = static_cast<Bytes16>((load16(p) == first) & (load16(p + n - 1) == last));
  if constexpr (kNext != FollowedBy::Anything) lanes &= class_lanes(load16(p + n), kNext);
  return lanes;
}

// The first start among sixteen candidate lanes from `p` whose middle bytes
// match too, as an offset from `p`, or 16.
std::size_t first_match(Bytes16 candidates, const char* p, std::string_view needle) {
  std::uint64_t halves[2];
  std::memcpy(halves, &candidates, sizeof halves);
  for (std::size_t half = 0; half < 2; ++half) {
    // A candidate's lane is a whole byte of ones, the lowest one first.
    for (std::uint64_t lanes = halves[half]; lanes != 0;) {
      const int bit = std::countr_zero(lanes);
      const std::size_t offset = half * 8 + static_cast<std::size_t>(bit / 8);
      if (std::memcmp(p + offset + 1, needle.data() + 1, needle.size() - 2) == 0) return offset;
      lanes &= ~(std::uint64_t{0xFF} << bit);
    }
  }
  return 16;
}

template <FollowedBy kNext>
std::size_t find_followed(std::string_view bytes, std::string_view needle, std::size_t from) {
  const std::size_t n = needle.size();
  // An occurrence takes n bytes, and one more when something must follow.
  const std::size_t span = kNext == FollowedBy::Anything ? n : n + 1;
  if (from > bytes.size() || bytes.size() - from < span) return std::string_view::npos;
  if (n == 0) {
    if constexpr (kNext == FollowedBy::Anything) return from;
  }
  const char* base = bytes.data();
  const std::size_t last_start = bytes.size() - span;
  std::size_t i = from;
  if (n >= 2) {
    const Bytes16 first = splat(needle.front());
    const Bytes16 last = splat(needle.back());
    // Sixteen starts at once, and the blocks of 64 starts without a
    // candidate passed with one test.
    for (; i <= last_start && last_start - i >= 63; i += 64) {
      const Bytes16 c[4] = {
          candidates_at<kNext>(base + i, n, first, last), candidates_at<kNext>(base + i + 16, n, first, last),
          candidates_at<kNext>(base + i + 32, n, first, last), candidates_at<kNext>(base + i + 48, n, first, last)};
      if (!any_lane(static_cast<Bytes16>(c[0] | c[1] | c[2] | c[3]))) continue;
      for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t offset = first_match(c[k], base + i + 16 * k, needle);
        if (offset < 16) return i + 16 * k + offset;
      }
    }
    for (; i <= last_start && last_start - i >= 15; i += 16) {
      const std::size_t offset = first_match(candidates_at<kNext>(base + i, n, first, last), base + i, needle);
      if (offset < 16) return i + offset;
    }
  }
  for (; i <= last_start; ++i) {
    if (std::memcmp(base + i, needle.data(), n) == 0 && (span == n || in_class(base[i + n], kNext))) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t find_bytes(std::string_view bytes, std::string_view needle, std::size_t from, FollowedBy next) {
  switch (next) {
    case FollowedBy::Digit: return find_followed<FollowedBy::Digit>(bytes, needle, from);
    case FollowedBy::LineBreak: return find_followed<FollowedBy::LineBreak>(bytes, needle, from);
    case FollowedBy::Anything: break;
  }
  return find_followed<FollowedBy::Anything>(bytes, needle, from);
}

}  // namespace converter
