#include "platform/file.h"

#include <algorithm>
#include <cstring>

// The parts of File that do not depend on the platform; close(), the opens
// and the primitive reads and writes are in posix/file.cpp and
// win32/file.cpp.

namespace converter::platform {

RangeLock::~RangeLock() {
  if (state_ == State::Held) release();
}

RangeLock::RangeLock(RangeLock&& other) noexcept
    : state_(other.state_), handle_(other.handle_), offset_(other.offset_), length_(other.length_) {
  other.state_ = State::Unavailable;
}

RangeLock& RangeLock::operator=(RangeLock&& other) noexcept {
  if (this != &other) {
    if (state_ == State::Held) release();
    state_ = other.state_;
    handle_ = other.handle_;
    offset_ = other.offset_;
    length_ = other.length_;
    other.state_ = State::Unavailable;
  }
  return *this;
}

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

Result<ByteBuffer, IoError> File::read_all() {
  auto hint = remaining_size_hint();
  if (!hint.ok()) return hint.take_error();
  return read_all(hint.value());
}

Result<ByteBuffer, IoError> File::read_all(std::size_t size_hint) {
  std::size_t capacity = size_hint;
  ByteBuffer buffer;
  buffer.data = allocate(capacity);
  if (!buffer.data) return IoError::from_kind(ErrorKind::OutOfMemory);
  std::size_t size = 0;
  for (;;) {
    if (size == capacity) {
      // The length was unknown or the file grew: probe before growing, so
      // that a file of the announced length costs exactly one buffer.
      char probe[8192];
      auto n = read_some(probe, sizeof probe);
      if (!n.ok()) return n.take_error();
      if (n.value() == 0) break;
      const std::size_t needed = size + n.value();
      const std::size_t grown = std::max({needed, capacity * 2, std::size_t{64} * 1024});
      auto bigger = allocate(grown);
      if (!bigger) return IoError::from_kind(ErrorKind::OutOfMemory);
      std::memcpy(bigger.get(), buffer.data.get(), size);
      std::memcpy(bigger.get() + size, probe, n.value());
      buffer.data = std::move(bigger);
      capacity = grown;
      size = needed;
      continue;
    }
    auto n = read_some(buffer.data.get() + size, capacity - size);
    if (!n.ok()) return n.take_error();
    if (n.value() == 0) break;
    size += n.value();
  }
  buffer.size = size;
  return buffer;
}

Result<ByteBuffer, IoError> read_file(std::string_view path) {
  auto file = File::open_read(path);
  if (!file.ok()) return file.take_error();
  return file.value().read_all();
}

}  // namespace converter::platform
