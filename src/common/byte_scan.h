// Fast scans for one byte value in a byte string, sixteen bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace converter {

// The number of bytes equal to `value`.
std::uint64_t count_byte(std::string_view bytes, char value);

// The offset of the last byte equal to `value`, or std::string_view::npos.
std::size_t rfind_byte(std::string_view bytes, char value);

}  // namespace converter
