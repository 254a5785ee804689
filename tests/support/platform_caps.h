// What the system under the tests can do, for tests that depend on it; such
// tests skip themselves with the reason where the system lacks it.
// Implemented in process_posix.cpp and process_win32.cpp.
#pragma once

#include <cstdint>
#include <filesystem>

namespace test_support {

// Whether the tests run as Windows programs (natively or under Wine).
bool is_windows();

// A file held open as another program would hold it, for as long as the
// object lives. Windows enforces the holder's sharing mode on every later
// open; POSIX systems have no such locks, so there the object only keeps the
// file open.
class HeldFile {
 public:
  enum class Sharing {
    None,       // no other open may read, write or delete (a locked file)
    ReadOnly,   // others may read only (an office program with the file open)
    ReadWrite,  // others may read and write, not delete (the C runtime's fopen, many viewers)
  };

  // Opens `path` for reading and writing with the given sharing mode.
  HeldFile(const std::filesystem::path& path, Sharing sharing);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool is_open() const;

 private:
  std::intptr_t handle_ = -1;
};

// Whether the system enforces the sharing modes of HeldFile.
bool enforces_sharing_modes();

// Loads the Windows library (DLL) at the absolute `path` into the test
// process and unloads it again. False when it cannot be loaded, and always
// on POSIX systems, which load no such libraries.
bool load_library(const std::filesystem::path& path);

}  // namespace test_support
