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

// The offset of the first occurrence of `needle` in `bytes` that begins at
// or after `from`, or std::string_view::npos; the same as
// bytes.find(needle, from). Occurrences of the needle's first and last byte
// are looked for in one pass, so that a text full of near misses costs no
// more than one call per real occurrence.
std::size_t find_bytes(std::string_view bytes, std::string_view needle, std::size_t from = 0);

}  // namespace converter
