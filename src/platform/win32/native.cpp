#include "platform/win32/native.h"

#include <windows.h>

#include "platform/windows_rules.h"

namespace converter::platform::win32 {

namespace {

// Directories must leave room for an 8.3 file name below the limit, hence
// 248 rather than 260; a little more margin covers the "\*" of a listing.
constexpr std::size_t kLegacyLimit = 240;

}  // namespace

std::wstring to_wide(std::string_view wtf8) {
  const std::u16string units = utf16_from_wtf8(wtf8);
  return std::wstring(units.begin(), units.end());
}

std::string from_wide(std::wstring_view wide) {
  const std::u16string units(wide.begin(), wide.end());
  return wtf8_from_utf16(units);
}

std::wstring native_path(std::string_view path) {
  std::wstring wide = to_wide(path);
  if (wide.starts_with(LR"(\\?\)")) return wide;
  // The absolute form decides, since the working folder counts towards the
  // limit too.
  const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed < kLegacyLimit) return wide;  // also when it fails (0)
  std::wstring full(needed, L'\0');
  const DWORD written = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return wide;
  full.resize(written);
  if (full.starts_with(LR"(\\.\)") || full.starts_with(LR"(\\?\)")) return full;  // devices
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

}  // namespace converter::platform::win32
