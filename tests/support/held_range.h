// A byte-range lock on a file, held by the test process as another run of
// the program, on this machine or on another one that shares the folder,
// holds it. Implemented in held_range_posix.cpp and held_range_win32.cpp
// with the system's calls, not with the program's own code.
#pragma once

#include <cstdint>
#include <filesystem>

namespace test_support {

// The range of log.txt that a run of the program locks while it works in
// its folder. Runs of every version must agree on it, so it is written out
// here rather than taken from the program.
inline constexpr std::uint64_t kRunLockOffset = std::uint64_t{1} << 62;
inline constexpr std::uint64_t kRunLockLength = 1;

class HeldRange {
 public:
  // Opens the file at `path` for reading and writing, creating it when
  // missing but changing nothing in it, and takes an exclusive lock on
  // `length` bytes from `offset` without waiting: an open-file-description
  // lock (fcntl F_OFD_SETLK) on Linux, LockFileEx on Windows. The lock and
  // the file are released when the object dies.
  HeldRange(const std::filesystem::path& path, std::uint64_t offset = kRunLockOffset,
            std::uint64_t length = kRunLockLength);
  ~HeldRange();
  HeldRange(const HeldRange&) = delete;
  HeldRange& operator=(const HeldRange&) = delete;

  // Whether the lock is held.
  bool is_locked() const { return locked_; }

 private:
  std::intptr_t handle_ = -1;
  std::uint64_t offset_;
  std::uint64_t length_;
  bool locked_ = false;
};

}  // namespace test_support
