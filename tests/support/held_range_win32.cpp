/*
 * Takes the lock with LockFileEx on a handle of its own, which is kept as an integer so that the
 * header needs no windows.h. Unlocking has to name the same offset and length as locking, hence
 * the stored fields.
 */
#include <windows.h>

#include "support/held_range.h"

namespace test_support {

namespace {

HANDLE as_handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

// Splits the offset into two halves: 1 << 62 gives Offset 0 and OffsetHigh 0x40000000.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xffffffffU);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

}  // namespace

HeldRange::HeldRange(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length)
    : offset_(offset), length_(length) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // handle_ keeps its -1, which tells the destructor that there is nothing to close.
  if (handle == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  OVERLAPPED where = at(offset_);
  locked_ = ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                         static_cast<DWORD>(length_ & 0xffffffffU), static_cast<DWORD>(length_ >> 32), &where) != 0;
}

HeldRange::~HeldRange() {
  if (handle_ == -1) return;
  if (locked_) {
    OVERLAPPED where = at(offset_);
    (void)::UnlockFileEx(as_handle(handle_), 0, static_cast<DWORD>(length_ & 0xffffffffU),
                         static_cast<DWORD>(length_ >> 32), &where);
  }
  ::CloseHandle(as_handle(handle_));
}

}  // namespace test_support
