/*
 * Converts between the program's WTF-8 strings and Windows wide strings, and builds the paths
 * given to the wide file APIs. The path rules sit in verbatim_path(): native_path() supplies it
 * with the working folder and asks Windows only about the paths it declines.
 */
#include "platform/win32/native.h"

#include <windows.h>

#include "platform/windows_rules.h"

namespace converter::platform::win32 {

std::wstring to_wide(std::string_view wtf8) {
  const std::u16string units = utf16_from_wtf8(wtf8);
  return std::wstring(units.begin(), units.end());
}

std::string from_wide(std::wstring_view wide) {
  const std::u16string units(wide.begin(), wide.end());
  return wtf8_from_utf16(units);
}

namespace {

std::wstring wide_of(const std::u16string& units) { return {units.begin(), units.end()}; }
std::u16string units_of(std::wstring_view wide) { return {wide.begin(), wide.end()}; }

}  // namespace

std::wstring working_folder() {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0) return {};
    // On success the length leaves out the terminating zero, so it is below the buffer size.
    // Otherwise the loop tries again, as the folder can change between two calls.
    if (length < folder.size()) {
      folder.resize(length);
      return folder;
    }
    folder.resize(length);  // the size needed, with the terminating zero
  }
}

std::wstring native_path(std::string_view path) {
  const std::u16string units = utf16_from_wtf8(path);
  if (auto verbatim = verbatim_path(units, units_of(working_folder()))) return wide_of(*verbatim);
  // The forms that depend on a drive's own working folder ("C:daten",
  // "\daten"), which no path of the program has: Windows resolves them.
  std::wstring wide = wide_of(units);
  const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return wide;
  std::wstring full(needed, L'\0');
  const DWORD written = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  // A result that no longer fits means the working folder changed after the size was asked; the
  // path then goes out as it came.
  if (written == 0 || written >= needed) return wide;
  full.resize(written);
  if (auto verbatim = verbatim_path(units_of(full), u"")) return wide_of(*verbatim);
  return full;
}

}  // namespace converter::platform::win32
