/*
 * Decodes and encodes UTF-8 one code point at a time, and builds the lossy text conversion on
 * both. The decoder reports through its length how far a caller may advance, for invalid input
 * too. utf8_lossy() relies on that to step through the bytes, copying valid stretches unchanged
 * and encoding only the replacement character.
 */
#include "common/utf8.h"

namespace converter {

DecodedCodePoint decode_utf8(std::string_view bytes, Surrogates surrogates) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0Fu;
    // Only the second byte has a narrowed range: after E0 and F0 it rules out overlong forms,
    // after ED surrogates, after F4 code points above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED && surrogates == Surrogates::Reject) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // The length leaves out the offending byte, which is then decoded afresh: E2 82 41 gives
    // length 2, and the 'A' survives.
    if (i >= bytes.size()) return {kReplacementCharacter, i, false};
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {kReplacementCharacter, i, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3Fu);
  }
  return {c, need + 1, true};
}

void append_utf8(std::string& out, char32_t c) {
  const auto byte = [](char32_t v) { return static_cast<char>(static_cast<unsigned char>(v)); };
  if (c < 0x80) {
    out.push_back(byte(c));
  } else if (c < 0x800) {
    out.push_back(byte(0xC0 | (c >> 6)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(byte(0xE0 | (c >> 12)));
    out.push_back(byte(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  } else {
    out.push_back(byte(0xF0 | (c >> 18)));
    out.push_back(byte(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(byte(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid bytes are copied in runs, at the next invalid subpart or at the
  // end: most texts are ASCII throughout.
  std::size_t run = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const DecodedCodePoint d = decode_utf8(bytes.substr(at), Surrogates::Reject);
    if (!d.valid) {
      // `run` marks the first byte not yet copied; it moves only past an invalid subpart.
      out.append(bytes.substr(run, at - run));
      append_utf8(out, kReplacementCharacter);
      run = at + d.length;
    }
    at += d.length;
  }
  out.append(bytes.substr(run));
  return out;
}

}  // namespace converter
