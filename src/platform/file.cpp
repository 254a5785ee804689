#include "platform/file.h"

// The parts of File that do not depend on the platform; close() and the
// operations are in posix/file.cpp and win32/file.cpp.

namespace converter::platform {

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kClosed;
  }
  return *this;
}

bool File::is_open() const { return handle_ != kClosed; }

}  // namespace converter::platform
