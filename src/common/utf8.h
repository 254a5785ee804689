// UTF-8 helpers on byte strings.
#pragma once

#include <string>
#include <string_view>

namespace converter {

// Decodes `bytes` as UTF-8 and returns it re-encoded, with every maximal
// invalid subpart replaced by U+FFFD (the W3C/Unicode "substitution of
// maximal subparts" practice). Valid input is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace converter
