#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/file.h"

namespace converter::platform {

namespace {

// Reads up to `size` bytes, repeating interrupted reads. Returns the count
// (0 at end of file) or -1 with errno set.
ssize_t read_some(int fd, char* data, std::size_t size) {
  // Linux transfers at most about 2 GiB per call.
  constexpr std::size_t kMaxChunk = 0x7ffff000;
  for (;;) {
    const ssize_t n = ::read(fd, data, std::min(size, kMaxChunk));
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::shared_ptr<char[]> allocate(std::size_t size) {
  char* raw = new (std::nothrow) char[size == 0 ? 1 : size];
  return std::shared_ptr<char[]>(raw);
}

}  // namespace

void File::close() noexcept {
  if (handle_ != kClosed) {
    ::close(static_cast<int>(handle_));
    handle_ = kClosed;
  }
}

Result<File, IoError> File::open_read(std::string_view path) {
  const std::string p(path);
  int fd = -1;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::last_os_error();
  return File(fd);
}

Result<File, IoError> File::create_for_write(std::string_view path) {
  const std::string p(path);
  int fd = -1;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::last_os_error();
  return File(fd);
}

Result<ByteBuffer, IoError> File::read_all() {
  const int fd = static_cast<int>(handle_);
  std::size_t capacity = 0;
  struct stat st {};
  // The length is only a hint for the buffer's size (files are read from
  // their start); reading goes on to end of file whatever it says.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size);
  ByteBuffer buffer;
  buffer.data = allocate(capacity);
  if (!buffer.data) return IoError::from_kind(ErrorKind::OutOfMemory);
  std::size_t size = 0;
  for (;;) {
    if (size == capacity) {
      // The length was unknown or the file grew: probe before growing, so
      // that a file of the announced length costs exactly one buffer.
      char probe[8192];
      const ssize_t n = read_some(fd, probe, sizeof probe);
      if (n < 0) return IoError::last_os_error();
      if (n == 0) break;
      const std::size_t needed = size + static_cast<std::size_t>(n);
      std::size_t grown = std::max({needed, capacity * 2, std::size_t{64} * 1024});
      auto bigger = allocate(grown);
      if (!bigger) return IoError::from_kind(ErrorKind::OutOfMemory);
      std::memcpy(bigger.get(), buffer.data.get(), size);
      std::memcpy(bigger.get() + size, probe, static_cast<std::size_t>(n));
      buffer.data = std::move(bigger);
      capacity = grown;
      size = needed;
      continue;
    }
    const ssize_t n = read_some(fd, buffer.data.get() + size, capacity - size);
    if (n < 0) return IoError::last_os_error();
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  buffer.size = size;
  return buffer;
}

Status<IoError> File::write_all(std::string_view bytes) {
  constexpr std::size_t kMaxChunk = 0x7ffff000;
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    if (n == 0) return IoError::write_zero();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool path_exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

Result<DirectoryCheck, IoError> ensure_directory(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return IoError::last_os_error();
    // Create the missing folders from the top down.
    for (std::size_t pos = p.find('/', 1);; pos = p.find('/', pos + 1)) {
      const std::string prefix = p.substr(0, pos);
      if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return IoError::last_os_error();
      if (pos == std::string::npos) break;
    }
    if (::stat(p.c_str(), &st) != 0) return IoError::last_os_error();
  }
  return DirectoryCheck{S_ISDIR(st.st_mode)};
}

}  // namespace converter::platform
