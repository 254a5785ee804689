/*
 * Lists a folder one entry at a time over a POSIX directory stream. Opening hands the stream to
 * the listing, and each call to next() reads until it has an entry other than "." and "..", the
 * end or an error. The stream is closed at the end or on an error, otherwise when its owner is
 * destroyed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/utf8.h"
#include "platform/dir.h"

namespace converter::platform {

struct DirListing::Impl {
  DIR* dir = nullptr;
  ~Impl() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// Defaulted here, after Impl is complete, because destroying the owned Impl needs its full
// definition.
DirListing::DirListing() = default;
DirListing::~DirListing() = default;
DirListing::DirListing(DirListing&&) noexcept = default;
DirListing& DirListing::operator=(DirListing&&) noexcept = default;

Result<DirListing, IoError> DirListing::open(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return IoError::last_os_error();
  DirListing listing;
  listing.impl_ = std::make_unique<Impl>();
  listing.impl_->dir = dir;
  return listing;
}

namespace {

EntryType type_from_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  if (S_ISREG(mode)) return EntryType::RegularFile;
  return EntryType::Other;
}

}  // namespace

Result<std::optional<ListedEntry>, IoError> DirListing::next() {
  // A moved-from or finished listing reports the end, so calling again after the end or an error
  // does no harm.
  if (!impl_ || impl_->dir == nullptr) return std::optional<ListedEntry>();
  for (;;) {
    // readdir() returns null both at the end and on failure; only a changed errno tells them
    // apart.
    errno = 0;
    // Each listing has its own stream, which only one thread reads.
    const dirent* d = ::readdir(impl_->dir);  // NOLINT(concurrency-mt-unsafe)
    if (d == nullptr) {
      // Saved first, since closedir() may overwrite errno.
      const int err = errno;
      ::closedir(impl_->dir);
      // Keeps ~Impl from closing the stream a second time.
      impl_->dir = nullptr;
      if (err != 0) return IoError::from_os(err);
      return std::optional<ListedEntry>();
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    ListedEntry entry;
    // Copied because a later readdir() may overwrite the entry.
    entry.name = std::string(name);
    switch (d->d_type) {
      case DT_DIR: entry.type = EntryType::Directory; break;
      case DT_LNK: entry.type = EntryType::Symlink; break;
      case DT_REG: entry.type = EntryType::RegularFile; break;
      case DT_UNKNOWN: {
        // Some file systems do not report the type in the listing.
        struct stat st {};
        // Looks the name up relative to the open folder and does not follow links, so a link
        // counts as Symlink, as with DT_LNK.
        if (::fstatat(::dirfd(impl_->dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.type = type_from_mode(st.st_mode);
        } else {
          // The entry is still returned when it cannot be examined, for instance because it has
          // just been deleted.
          entry.type = EntryType::Other;
        }
        break;
      }
      default: entry.type = EntryType::Other; break;
    }
    return std::optional<ListedEntry>(std::move(entry));
  }
}

char path_separator() { return '/'; }

std::string name_text(std::string_view native_name) { return utf8_lossy(native_name); }

}  // namespace converter::platform
