// UTF-8 on byte strings: one decoder for the whole program, in a strict form
// (text) and in the generalized form that admits the surrogate code points
// (WTF-8, the form Windows file names are held in).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace converter {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

enum class Surrogates {
  Reject,  // UTF-8: ED A0..BF xx is invalid
  Accept,  // WTF-8: ED A0..BF xx decodes to a surrogate code point
};

struct DecodedCodePoint {
  // The code point, or U+FFFD when `valid` is false.
  char32_t code_point = kReplacementCharacter;
  // Bytes used: the whole sequence when valid, else the maximal invalid
  // subpart (at least 1), so that decoding goes on after it.
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the sequence at the start of `bytes`, which must not be empty.
DecodedCodePoint decode_utf8(std::string_view bytes, Surrogates surrogates);

// Appends the UTF-8 (or, for a surrogate, WTF-8) bytes of `c`.
void append_utf8(std::string& out, char32_t c);

// Decodes `bytes` as UTF-8 and returns it re-encoded, with every maximal
// invalid subpart replaced by U+FFFD (the W3C/Unicode "substitution of
// maximal subparts" practice). Valid input is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace converter
