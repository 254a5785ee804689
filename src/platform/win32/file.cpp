#include <windows.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <string>

#include "platform/file.h"
#include "platform/win32/native.h"
#include "platform/windows_rules.h"

namespace converter::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The header keeps the handle as an integer, so that it needs no windows.h.
HANDLE as_handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}
std::intptr_t from_handle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Reads up to `size` bytes. The end of a pipe counts as the end of file.
Result<std::size_t, IoError> read_chunk(HANDLE handle, char* data, std::size_t size) {
  DWORD read = 0;
  if (!::ReadFile(handle, data, static_cast<DWORD>(std::min(size, win32::kMaxChunk)), &read, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::size_t{0};
    return IoError::from_os(static_cast<std::int32_t>(error));
  }
  return std::size_t{read};
}

// How long an operation waits out a brief lock, in all.
constexpr std::chrono::milliseconds kLockWait{2000};

// Errors of a file that another program holds open without sharing the
// access asked for.
bool is_sharing_error(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// Errors of a file that another program holds open for a moment without
// sharing it (a virus scanner, a search indexer, a sync client); such a
// program may make an open for writing or deleting fail with access denied.
bool is_lock_error(DWORD error) { return is_sharing_error(error) || error == ERROR_ACCESS_DENIED; }

// Runs `attempt`, which returns ERROR_SUCCESS or the system's error, until it
// succeeds, fails with an error for which `waits` is false, or kLockWait has
// passed; pauses of 10 ms, doubling up to 200 ms, lie between the attempts.
// Returns the last attempt's result.
template <class Attempt, class Waits>
DWORD retry_while(Attempt attempt, Waits waits) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  DWORD pause_ms = 10;
  for (;;) {
    const DWORD error = attempt();
    if (error == ERROR_SUCCESS || !waits(error)) return error;
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(pause_ms) > deadline) return error;
    ::Sleep(pause_ms);
    pause_ms = std::min<DWORD>(pause_ms * 2, 200);
  }
}

template <class Attempt>
DWORD retry_while_locked(Attempt attempt) {
  return retry_while(attempt, is_lock_error);
}

// Access to a read-only file or to a folder stays denied: no lock to wait for.
bool is_lasting_denial(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

// Whether an operation on `path` that failed with `error` waits for a lock
// to end.
bool waits_for_lock(const std::wstring& path, DWORD error) {
  return is_lock_error(error) && (error != ERROR_ACCESS_DENIED || !is_lasting_denial(path));
}

// CreateFileW, tried again while `waits` says so of its error (see
// retry_while); the last error is left in GetLastError().
template <class Waits>
HANDLE create_file_waiting(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags, Waits waits) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD error = retry_while(
      [&]() -> DWORD {
        handle = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
        return handle == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
      },
      waits);
  ::SetLastError(error);
  return handle;
}

// CreateFileW, with brief locks waited out when `on_lock` says so.
HANDLE create_file(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags, File::OnLock on_lock) {
  if (on_lock == File::OnLock::Fail)
    return create_file_waiting(path, access, disposition, flags, [](DWORD) { return false; });
  return create_file_waiting(path, access, disposition, flags, [&](DWORD e) { return waits_for_lock(path, e); });
}

// Opens `path` for examining only, following links; nullptr and the system's
// error in GetLastError() on failure.
HANDLE open_for_attributes(const std::wstring& path) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// The attributes of what `path` names, following links.
Result<DWORD, IoError> attributes_of(const std::wstring& path) {
  const HANDLE handle = open_for_attributes(path);
  if (handle == nullptr) return IoError::last_os_error();
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(handle, &info) != 0;
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (!ok) return IoError::from_os(static_cast<std::int32_t>(error));
  return info.dwFileAttributes;
}

// Creates the folder `path` and any missing parents.
bool create_directories(const std::wstring& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
  DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return true;
  if (error != ERROR_PATH_NOT_FOUND) return false;
  const std::size_t end = path.find_last_not_of(L"\\/");
  const std::size_t cut = end == std::wstring::npos ? std::wstring::npos : path.find_last_of(L"\\/", end);
  if (cut == std::wstring::npos || cut == 0) {
    ::SetLastError(error);
    return false;
  }
  std::wstring parent = path.substr(0, cut);
  if (parent.empty() || parent.back() == L':' || parent.back() == L'?') {
    ::SetLastError(error);
    return false;
  }
  if (!create_directories(parent)) return false;
  if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
  error = ::GetLastError();
  return error == ERROR_ALREADY_EXISTS;
}

}  // namespace

void File::close() noexcept {
  if (handle_ != kClosed) {
    ::CloseHandle(as_handle(handle_));
    handle_ = kClosed;
  }
}

Result<File, IoError> File::open_read(std::string_view path) {
  const std::wstring native = win32::native_path(path);
  // Only a sharing or lock violation is waited out: access denied to an
  // import file lasts.
  const HANDLE handle =
      create_file_waiting(native, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, is_sharing_error);
  if (handle == INVALID_HANDLE_VALUE) return IoError::last_os_error();
  File file(from_handle(handle));
  // Only a file on a disk is read: a device or a pipe would be read as
  // empty, wait for input or never end.
  if (::GetFileType(handle) != FILE_TYPE_DISK) return IoError::not_a_regular_file();
  return file;
}

Result<File, IoError> File::open_write(std::string_view path, bool create, OnLock on_lock, bool truncate) {
  const std::wstring native = win32::native_path(path);
  const DWORD disposition = create ? OPEN_ALWAYS : OPEN_EXISTING;
  // The check before a replacement asks for what ReplaceFileW needs: the
  // right to delete the file, which another program's sharing mode may deny
  // while it grants writing.
  const DWORD access = create ? GENERIC_WRITE : GENERIC_WRITE | DELETE;
  // The reparse point itself is opened, never its target, and the file is
  // only truncated once it is known to be no link, so that a link's target
  // stays untouched. Examining the handle needs the right to read its
  // attributes (not its data).
  HANDLE handle = create_file(native, access | FILE_READ_ATTRIBUTES, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, on_lock);
  if (handle == INVALID_HANDLE_VALUE) return IoError::last_os_error();
  File file(from_handle(handle));
  FILE_ATTRIBUTE_TAG_INFO tag_info{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag_info, sizeof tag_info)) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return IoError::last_os_error();
    tag_info.FileAttributes = info.dwFileAttributes;
  }
  if ((tag_info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (is_link_tag(tag_info.ReparseTag)) {
      return IoError::from_os(static_cast<std::int32_t>(ERROR_CANT_ACCESS_FILE));
    }
    // Any other reparse point (for example a file of a cloud storage
    // provider) is a file in its own right: its driver must see the open.
    file.close();
    handle = create_file(native, access, disposition, FILE_ATTRIBUTE_NORMAL, on_lock);
    if (handle == INVALID_HANDLE_VALUE) return IoError::last_os_error();
    file = File(from_handle(handle));
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK || (tag_info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return IoError::not_a_regular_file();
  }
  // A fresh handle stands at offset 0, so this cuts the file to length 0.
  if (create && truncate && !::SetEndOfFile(handle)) return IoError::last_os_error();
  return file;
}

Result<File, IoError> File::create_for_write(std::string_view path, OnLock on_lock) {
  return open_write(path, true, on_lock);
}

Result<File, IoError> File::open_existing_for_write(std::string_view path, OnLock on_lock) {
  return open_write(path, false, on_lock);
}

Result<File, IoError> File::open_or_create_for_write(std::string_view path, OnLock on_lock) {
  return open_write(path, true, on_lock, false);
}

Status<IoError> File::truncate() {
  const HANDLE handle = as_handle(handle_);
  if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle)) {
    return IoError::last_os_error();
  }
  return {};
}

namespace {

// The range of a lock as LockFileEx and UnlockFileEx take it: the offset in
// an OVERLAPPED, the length in two halves.
struct LockRange {
  OVERLAPPED where{};
  DWORD length_low = 0;
  DWORD length_high = 0;
};

LockRange lock_range(std::uint64_t offset, std::uint64_t length) {
  LockRange range;
  range.where.Offset = static_cast<DWORD>(offset & 0xffffffffU);
  range.where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  range.length_low = static_cast<DWORD>(length & 0xffffffffU);
  range.length_high = static_cast<DWORD>(length >> 32);
  return range;
}

}  // namespace

RangeLock File::try_lock_range(std::uint64_t offset, std::uint64_t length) {
  LockRange range = lock_range(offset, length);
  if (::LockFileEx(as_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, range.length_low,
                   range.length_high, &range.where)) {
    return {RangeLock::State::Held, handle_, offset, length};
  }
  // Any other error (ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION, ...) is a
  // file system that cannot lock.
  if (::GetLastError() == ERROR_LOCK_VIOLATION) return {RangeLock::State::HeldElsewhere, kClosed, offset, length};
  return {};
}

void RangeLock::release() noexcept {
  LockRange range = lock_range(offset_, length_);
  (void)::UnlockFileEx(as_handle(handle_), 0, range.length_low, range.length_high, &range.where);
}

Result<std::size_t, IoError> File::remaining_size_hint() {
  const HANDLE handle = as_handle(handle_);
  LARGE_INTEGER size_info{};
  LARGE_INTEGER position{};
  if (::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileSizeEx(handle, &size_info) &&
      ::SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT) && position.QuadPart < size_info.QuadPart) {
    const auto remaining = static_cast<unsigned long long>(size_info.QuadPart - position.QuadPart);
    if (remaining > SIZE_MAX) return IoError::from_kind(ErrorKind::OutOfMemory);
    return static_cast<std::size_t>(remaining);
  }
  return std::size_t{0};
}

Result<std::size_t, IoError> File::read_some(char* data, std::size_t size) {
  return read_chunk(as_handle(handle_), data, size);
}

std::shared_ptr<char[]> File::allocate(std::size_t size) {
  // Large pages on Windows need a privilege that ordinary users lack, so
  // buffers come from the heap alone.
  try {
    // The buffer and its count of owners in one allocation.
    return std::make_shared_for_overwrite<char[]>(size == 0 ? 1 : size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace win32 {

Status<IoError> write_all_to(void* handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), win32::kMaxChunk)), &written,
                     nullptr)) {
      return IoError::last_os_error();
    }
    if (written == 0) return IoError::write_zero();
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace win32

Status<IoError> File::write_all(std::string_view bytes) { return win32::write_all_to(as_handle(handle_), bytes); }

// ReplaceFileW carries the attributes and security of the replaced file
// over, so there is nothing to do here.
Status<IoError> File::take_permissions_of(const File& /*other*/) { return {}; }

namespace {

// What FlushFileBuffers reports where the file system cannot force data.
bool is_unsupported_flush(DWORD error) { return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED; }

}  // namespace

Status<IoError> File::sync_data() {
  if (::FlushFileBuffers(as_handle(handle_))) return {};
  const DWORD error = ::GetLastError();
  if (is_unsupported_flush(error)) return {};
  return IoError::from_os(static_cast<std::int32_t>(error));
}

Status<IoError> File::close_checked() {
  if (handle_ == kClosed) return {};
  const HANDLE handle = as_handle(handle_);
  handle_ = kClosed;
  if (!::CloseHandle(handle)) return IoError::last_os_error();
  return {};
}

bool path_exists(std::string_view path) {
  const std::wstring native = win32::native_path(path);
  const HANDLE handle = open_for_attributes(native);
  if (handle != nullptr) {
    ::CloseHandle(handle);
    return true;
  }
  // Some system files cannot be opened at all, not even for examining; the
  // listing's attributes still show that they exist.
  if (::GetLastError() == ERROR_SHARING_VIOLATION) {
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileExW(native.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
      ::FindClose(find);
      return true;
    }
  }
  return false;
}

namespace {

// The absolute form of a path of native_path(). Wine's ReplaceFileW fails
// with ERROR_DIRECTORY on relative names.
std::wstring absolute_path(const std::wstring& path) {
  if (path.starts_with(LR"(\\?\)")) return path;
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD written = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return path;
  full.resize(written);
  return full;
}

}  // namespace

namespace {

// Renames `from` to `to`, replacing a file there, waiting out brief locks.
DWORD move_replacing(const std::wstring& from, const std::wstring& to) {
  return retry_while_locked([&]() -> DWORD {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? ERROR_SUCCESS
               : ::GetLastError();
  });
}

DWORD delete_file(const std::wstring& path) {
  return retry_while([&]() -> DWORD { return ::DeleteFileW(path.c_str()) ? ERROR_SUCCESS : ::GetLastError(); },
                     [&](DWORD e) { return waits_for_lock(path, e); });
}

}  // namespace

std::string replace_backup_name(std::string_view target) { return std::string(target) + ".previous"; }

Status<IoError> replace_file(std::string_view source, std::string_view target, bool target_exists) {
  const std::wstring from = absolute_path(win32::native_path(source));
  const std::wstring to = absolute_path(win32::native_path(target));
  if (target_exists) {
    // The old file goes to a backup name first, so that every way in which
    // ReplaceFileW can break off leaves both contents under names we know.
    // A file left under that name by a killed run is the caller's to remove.
    const std::wstring backup = absolute_path(win32::native_path(replace_backup_name(target)));
    // Without REPLACEFILE_IGNORE_MERGE_ERRORS a user who may write the file
    // but not change its security could not replace it at all; the file
    // then gets the security that a new file gets.
    const DWORD error = retry_while(
        [&]() -> DWORD {
          return ::ReplaceFileW(to.c_str(), from.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                                nullptr)
                     ? ERROR_SUCCESS
                     : ::GetLastError();
        },
        [](DWORD e) {
          // With a backup name these two leave both files under their own
          // names; a lock on either file is their usual cause.
          return is_lock_error(e) || e == ERROR_UNABLE_TO_REMOVE_REPLACED || e == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
        });
    switch (error) {
      case ERROR_SUCCESS:
        (void)delete_file(backup);  // if it stays, it is a copy of the old summary
        return {};
      case ERROR_FILE_NOT_FOUND: break;  // the target has vanished since it was checked: a new one
      case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: {
        // The old file is under the backup name, the new one still under
        // its own, and `to` names nothing: the move completes the work, or
        // the old file goes back.
        const DWORD moved = move_replacing(from, to);
        if (moved == ERROR_SUCCESS) {
          (void)delete_file(backup);
          return {};
        }
        (void)move_replacing(backup, to);
        return IoError::from_os(static_cast<std::int32_t>(moved));
      }
      default: return IoError::from_os(static_cast<std::int32_t>(error));
    }
  }
  if (const DWORD error = move_replacing(from, to); error != ERROR_SUCCESS) {
    return IoError::from_os(static_cast<std::int32_t>(error));
  }
  return {};
}

Status<IoError> sync_folder(std::string_view path) {
  const std::wstring native = win32::native_path(path);
  // A folder opens only with backup semantics; flushing needs write access.
  const HANDLE handle = ::CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return IoError::last_os_error();
  const bool flushed = ::FlushFileBuffers(handle) != 0;
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (!flushed) return IoError::from_os(static_cast<std::int32_t>(error));
  return {};
}

Status<IoError> remove_file(std::string_view path) {
  const std::wstring native = win32::native_path(path);
  if (const DWORD error = delete_file(native); error != ERROR_SUCCESS) {
    return IoError::from_os(static_cast<std::int32_t>(error));
  }
  return {};
}

Result<DirectoryCheck, IoError> ensure_directory(std::string_view path) {
  const std::wstring native = win32::native_path(path);
  auto attributes = attributes_of(native);
  if (!attributes.ok()) {
    const auto code = attributes.error().os_code();
    if (!code || (*code != ERROR_FILE_NOT_FOUND && *code != ERROR_PATH_NOT_FOUND)) return attributes.take_error();
    if (!create_directories(native)) return IoError::last_os_error();
    attributes = attributes_of(native);
    if (!attributes.ok()) return attributes.take_error();
  }
  return DirectoryCheck{(attributes.value() & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

}  // namespace converter::platform
