// Fast scans of byte strings, sixteen bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace converter {

// The number of bytes equal to `value`.
std::uint64_t count_byte(std::string_view bytes, char value);

// The offset of the last byte equal to `value`, or std::string_view::npos.
std::size_t rfind_byte(std::string_view bytes, char value);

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
