#include <algorithm>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "platform/dir.h"

namespace converter::platform {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

}  // namespace

std::string display_name(std::string_view native_name) {
  // Printable ASCII is its own name text on every platform, and shown as it is.
  if (std::all_of(native_name.begin(), native_name.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    return std::string(native_name);
  }
  return display_text(name_text(native_name));
}

std::string display_text(std::string text) {
  // Most names hold no byte that can begin a control character: C0, DEL,
  // and 0xC2, the lead byte of U+0080 to U+009F.
  if (std::none_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F || b == 0xC2;
      })) {
    return text;
  }
  std::string shown;
  shown.reserve(text.size());
  std::string_view rest = text;
  while (!rest.empty()) {
    const DecodedCodePoint d = decode_utf8(rest, Surrogates::Reject);
    if (d.valid && !is_control(d.code_point)) {
      shown.append(rest.substr(0, d.length));
    } else {
      append_utf8(shown, kReplacementCharacter);
    }
    rest.remove_prefix(d.length);
  }
  return shown;
}

}  // namespace converter::platform
