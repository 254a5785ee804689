/*
 * Lists a folder through the Windows find functions, one entry per call. Opening a search already
 * delivers its first entry, so a flag marks data that is fetched but not yet handed out; next()
 * uses that up before it asks for more. The find handle and the flag together tell whether entries
 * remain, and closing resets both.
 */
#include <windows.h>

#include "platform/dir.h"
#include "platform/win32/native.h"
#include "platform/windows_rules.h"

namespace converter::platform {

struct DirListing::Impl {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool have_data = false;  // `data` holds an entry not handed out yet

  ~Impl() { close(); }
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Resetting the handle makes a second call harmless, such as the destructor's after next() has
  // closed the search.
  void close() {
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
    find = INVALID_HANDLE_VALUE;
    have_data = false;
  }
};

DirListing::DirListing() = default;
DirListing::~DirListing() = default;
DirListing::DirListing(DirListing&&) noexcept = default;
DirListing& DirListing::operator=(DirListing&&) noexcept = default;

Result<DirListing, IoError> DirListing::open(const std::string& path) {
  std::string pattern = path;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern.push_back('\\');
  pattern.push_back('*');
  const std::wstring native = win32::native_path(pattern);
  auto impl = std::make_unique<Impl>();
  impl->find = ::FindFirstFileExW(native.c_str(), FindExInfoBasic, &impl->data, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
  if (impl->find == INVALID_HANDLE_VALUE) {
    // Only a folder without any entry (a drive's empty root; other folders
    // hold "." and "..") gives "file not found"; a missing folder gives
    // "path not found".
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return IoError::last_os_error();
  } else {
    impl->have_data = true;
  }
  DirListing listing;
  listing.impl_ = std::move(impl);
  return listing;
}

Result<std::optional<ListedEntry>, IoError> DirListing::next() {
  if (!impl_) return std::optional<ListedEntry>();
  Impl& impl = *impl_;
  for (;;) {
    if (!impl.have_data) {
      // Reached for a folder without entries and on each call after the search has ended or
      // failed.
      if (impl.find == INVALID_HANDLE_VALUE) return std::optional<ListedEntry>();
      if (!::FindNextFileW(impl.find, &impl.data)) {
        // Read before close(), because FindClose may overwrite the last error.
        const DWORD error = ::GetLastError();
        impl.close();
        if (error == ERROR_NO_MORE_FILES) return std::optional<ListedEntry>();
        return IoError::from_os(static_cast<std::int32_t>(error));
      }
    }
    // Cleared before the name check; otherwise skipping "." would loop on the same entry forever.
    impl.have_data = false;
    const std::wstring_view name(impl.data.cFileName);
    if (name == L"." || name == L"..") continue;
    ListedEntry entry;
    entry.name = win32::from_wide(name);
    // For a reparse point, dwReserved0 holds its tag.
    entry.type = entry_type_from_attributes(impl.data.dwFileAttributes, impl.data.dwReserved0);
    return std::optional<ListedEntry>(std::move(entry));
  }
}

char path_separator() { return '\\'; }

std::string name_text(std::string_view native_name) { return utf8_from_wtf8_lossy(native_name); }

}  // namespace converter::platform
