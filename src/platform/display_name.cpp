#include <string>
#include <string_view>

#include "common/utf8.h"
#include "platform/dir.h"

namespace converter::platform {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

}  // namespace

std::string display_name(std::string_view native_name) {
  const std::string text = name_text(native_name);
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
