#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "platform/file.h"
#include "platform/posix/native.h"

namespace converter::platform {

namespace {

// Reads up to `size` bytes, repeating interrupted reads. Returns the count
// (0 at end of file) or -1 with errno set.
ssize_t read_chunk(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, std::min(size, posix::kMaxChunk));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Whether the process holds CAP_FOWNER, which lifts the rule of the sticky
// bit. When the system does not tell, it counts as held: the rename will
// then say what it allows.
bool may_override_sticky_rule() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return true;
  return (data[CAP_FOWNER / 32].effective & (1U << (CAP_FOWNER % 32))) != 0;
}

// Whether the sticky bit of the folder of `path` keeps this process from
// renaming another file over `file` (the file at `path`): the process owns
// neither the file nor the folder and lacks CAP_FOWNER. A folder that
// cannot be examined counts as no obstacle: the rename will tell.
bool sticky_folder_forbids_replacing(const std::string& path, const struct stat& file) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_ISVTX) == 0) return false;
  const uid_t user = ::geteuid();
  if (file.st_uid == user || st.st_uid == user) return false;
  return !may_override_sticky_rule();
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

Result<File, IoError> File::open_write(std::string_view path, bool create, OnLock /*on_lock*/, bool truncate) {
  const std::string p(path);
  // O_NONBLOCK keeps the open of a FIFO without a reader from waiting
  // forever; it is cleared again before the descriptor is used.
  int fd = -1;
  do {
    fd = ::open(p.c_str(),
                O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0) |
                    (create && truncate ? O_TRUNC : 0),
                0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::last_os_error();
  File file(fd);
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) return IoError::last_os_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::last_os_error();
  if (!S_ISREG(st.st_mode)) return IoError::not_a_regular_file();
  if (!create && sticky_folder_forbids_replacing(p, st)) return IoError::from_os(EPERM);
  return file;
}

// POSIX systems have no mandatory locks to wait for.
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
  const int fd = static_cast<int>(handle_);
  int cut = -1;
  do {
    cut = ::ftruncate(fd, 0);
  } while (cut != 0 && errno == EINTR);
  if (cut != 0 || ::lseek(fd, 0, SEEK_SET) < 0) return IoError::last_os_error();
  return {};
}

namespace {

// An open-file-description lock: it belongs to the open file, not to the
// process, so that it conflicts with every other open of the file, in this
// process too, and it goes with the last descriptor of the open file.
struct flock range_lock(int type, std::uint64_t offset, std::uint64_t length) {
  struct flock lock {};
  lock.l_type = static_cast<short>(type);
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;  // required for open-file-description locks
  return lock;
}

}  // namespace

RangeLock File::try_lock_range(std::uint64_t offset, std::uint64_t length) {
  struct flock lock = range_lock(F_WRLCK, offset, length);
  if (::fcntl(static_cast<int>(handle_), F_OFD_SETLK, &lock) == 0) {
    return {RangeLock::State::Held, handle_, offset, length};
  }
  // EAGAIN and EACCES: a conflicting lock. Any other error (ENOLCK,
  // EINVAL, EOPNOTSUPP, ...) is a system or file system that cannot lock.
  if (errno == EAGAIN || errno == EACCES) return {RangeLock::State::HeldElsewhere, kClosed, offset, length};
  return {};
}

void RangeLock::release() noexcept {
  struct flock lock = range_lock(F_UNLCK, offset_, length_);
  (void)::fcntl(static_cast<int>(handle_), F_OFD_SETLK, &lock);
}

Result<std::size_t, IoError> File::remaining_size_hint() {
  // Files are read from their start, so the length will do.
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    return static_cast<std::size_t>(st.st_size);
  }
  return std::size_t{0};
}

Result<std::size_t, IoError> File::read_some(char* data, std::size_t size) {
  const ssize_t n = read_chunk(static_cast<int>(handle_), data, size);
  if (n < 0) return IoError::last_os_error();
  return static_cast<std::size_t>(n);
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this size on a buffer is mapped on its own, aligned to huge pages.
constexpr std::size_t kHugePageBuffer = std::size_t{4} << 20;

// An anonymous mapping of at least `size` bytes that starts on a huge-page
// boundary and asks for transparent huge pages: a large file is then read
// into far fewer, larger pages. Falls back to a plain mapping when the
// aligned one does not fit; nullptr when neither does.
std::shared_ptr<char[]> map_buffer(std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = (size + page - 1) / page * page;
  void* base = MAP_FAILED;
  if (length <= SIZE_MAX - kHugePage) {
    base = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  char* start = nullptr;
  if (base != MAP_FAILED) {
    // Trim the mapping to `length` bytes from the first aligned address.
    const auto raw = reinterpret_cast<std::uintptr_t>(base);
    const std::uintptr_t aligned = (raw + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > raw) ::munmap(base, aligned - raw);
    const std::size_t tail = kHugePage - (aligned - raw);
    if (tail > 0) ::munmap(reinterpret_cast<char*>(aligned) + length, tail);  // NOLINT(performance-no-int-to-ptr)
    start = reinterpret_cast<char*>(aligned);                                 // NOLINT(performance-no-int-to-ptr)
  } else {
    base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    start = static_cast<char*>(base);
  }
  // Only advice: where the system offers no huge pages it says no, and the
  // buffer works as it is.
  (void)::madvise(start, length, MADV_HUGEPAGE);
  try {
    return std::shared_ptr<char[]>(start, [length](char* p) { ::munmap(p, length); });
  } catch (const std::bad_alloc&) {
    return nullptr;  // the shared pointer has unmapped `start`
  }
}

}  // namespace

std::shared_ptr<char[]> File::allocate(std::size_t size) {
  if (size >= kHugePageBuffer) return map_buffer(size);
  try {
    // The buffer and its count of owners in one allocation.
    return std::make_shared_for_overwrite<char[]>(size == 0 ? 1 : size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace posix {

Status<IoError> write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), posix::kMaxChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    if (n == 0) return IoError::write_zero();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace posix

Status<IoError> File::write_all(std::string_view bytes) {
  return posix::write_all_to(static_cast<int>(handle_), bytes);
}

Status<IoError> File::take_permissions_of(const File& other) {
  struct stat st {};
  if (::fstat(static_cast<int>(other.handle_), &st) != 0) return IoError::last_os_error();
  if (::fchmod(static_cast<int>(handle_), st.st_mode & 0777) != 0) return IoError::last_os_error();
  return {};
}

namespace {

// What fdatasync() reports on a file system that cannot force data at all.
// (ENOTSUP and EOPNOTSUPP are one number on Linux, two on other systems.)
bool is_unsupported_sync(int error) {
  constexpr std::array<int, 4> kUnsupported = {EINVAL, ENOTSUP, EOPNOTSUPP, ENOSYS};
  return std::find(kUnsupported.begin(), kUnsupported.end(), error) != kUnsupported.end();
}

}  // namespace

Status<IoError> File::sync_data() {
  for (;;) {
    if (::fdatasync(static_cast<int>(handle_)) == 0) return {};
    if (errno == EINTR) continue;
    if (is_unsupported_sync(errno)) return {};
    return IoError::last_os_error();
  }
}

Status<IoError> File::close_checked() {
  if (handle_ == kClosed) return {};
  const int fd = static_cast<int>(handle_);
  handle_ = kClosed;
  // Never repeated, not even after EINTR: Linux has released the descriptor
  // by then, and its number may already belong to another file.
  if (::close(fd) != 0) return IoError::last_os_error();
  return {};
}

bool path_exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

Status<IoError> replace_file(std::string_view source, std::string_view target, bool /*target_exists*/) {
  if (::rename(std::string(source).c_str(), std::string(target).c_str()) != 0) return IoError::last_os_error();
  return {};
}

std::string replace_backup_name(std::string_view /*target*/) { return {}; }

Status<IoError> sync_folder(std::string_view path) {
  int fd = -1;
  do {
    fd = ::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::last_os_error();
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return IoError::from_os(error);
  return {};
}

Status<IoError> remove_file(std::string_view path) {
  if (::unlink(std::string(path).c_str()) != 0) return IoError::last_os_error();
  return {};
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
