/*
 * Takes the lock through fcntl on a descriptor of its own. Such a lock belongs to the open file,
 * not to the process, so two HeldRange objects in one process exclude each other as well.
 */
#include <fcntl.h>
#include <unistd.h>

#include "support/held_range.h"

namespace test_support {

namespace {

struct flock range(int type, std::uint64_t offset, std::uint64_t length) {
  // Zeroed because the F_OFD commands require l_pid to be 0.
  struct flock lock {};
  lock.l_type = static_cast<short>(type);
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  return lock;
}

}  // namespace

HeldRange::HeldRange(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length)
    : handle_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)), offset_(offset), length_(length) {
  // locked_ stays false, so a failed open looks like a lock held elsewhere.
  if (handle_ < 0) return;
  struct flock lock = range(F_WRLCK, offset_, length_);
  locked_ = ::fcntl(static_cast<int>(handle_), F_OFD_SETLK, &lock) == 0;
}

HeldRange::~HeldRange() {
  if (handle_ < 0) return;
  if (locked_) {
    struct flock lock = range(F_UNLCK, offset_, length_);
    (void)::fcntl(static_cast<int>(handle_), F_OFD_SETLK, &lock);
  }
  ::close(static_cast<int>(handle_));
}

}  // namespace test_support
