// A simulated file server for the benchmark: a FUSE file system that mirrors
// a folder and adds a fixed delay to every open (also of a folder and of a
// file it creates), every read and every folder listing, as the round trip
// of a network file system would. Everything else (attributes, writes,
// renames, removals) passes through without delay. It serves requests on
// many threads, so that parallel requests overlap as they do on a real
// server.
//
//   slowfs SOURCE DELAY_US MOUNTPOINT [FUSE options, e.g. -f -o max_threads=64]
//
// Built by bench/run.sh (g++ -std=c++20 slowfs.cpp $(pkg-config --cflags --libs fuse3)).
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int source_fd = -1;
std::chrono::microseconds delay{1000};

// The path below the mirrored folder: "/" is ".", "/a/b" is "a/b".
const char* relative(const char* path) { return path[1] == '\0' ? "." : path + 1; }

void round_trip() { std::this_thread::sleep_for(delay); }

void* slow_init(fuse_conn_info* conn, fuse_config* config) {
  config->use_ino = 1;
  // Every open drops what the kernel cached of the file, so that every run
  // reads through the server, as a client without leases would.
  config->kernel_cache = 0;
  conn->max_background = 64;
  conn->congestion_threshold = 48;
  return nullptr;
}

int slow_getattr(const char* path, struct stat* st, fuse_file_info* /*fi*/) {
  return ::fstatat(source_fd, relative(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int slow_readlink(const char* path, char* buffer, size_t size) {
  const ssize_t n = ::readlinkat(source_fd, relative(path), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int slow_open(const char* path, fuse_file_info* fi) {
  round_trip();
  const int fd = ::openat(source_fd, relative(path), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int slow_create(const char* path, mode_t mode, fuse_file_info* fi) {
  round_trip();
  const int fd = ::openat(source_fd, relative(path), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int slow_write(const char* /*path*/, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int slow_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return ::ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : -errno;
  const int fd = ::openat(source_fd, relative(path), O_WRONLY);
  if (fd < 0) return -errno;
  const int result = ::ftruncate(fd, size) == 0 ? 0 : -errno;
  ::close(fd);
  return result;
}

int slow_fsync(const char* /*path*/, int datasync, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return (datasync != 0 ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : -errno;
}

int slow_unlink(const char* path) { return ::unlinkat(source_fd, relative(path), 0) == 0 ? 0 : -errno; }
int slow_rmdir(const char* path) { return ::unlinkat(source_fd, relative(path), AT_REMOVEDIR) == 0 ? 0 : -errno; }
int slow_mkdir(const char* path, mode_t mode) { return ::mkdirat(source_fd, relative(path), mode) == 0 ? 0 : -errno; }

int slow_rename(const char* from, const char* to, unsigned int flags) {
  return ::renameat2(source_fd, relative(from), source_fd, relative(to), flags) == 0 ? 0 : -errno;
}

int slow_chmod(const char* path, mode_t mode, fuse_file_info* /*fi*/) {
  return ::fchmodat(source_fd, relative(path), mode, 0) == 0 ? 0 : -errno;
}

int slow_utimens(const char* path, const struct timespec times[2], fuse_file_info* /*fi*/) {
  return ::utimensat(source_fd, relative(path), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int slow_read(const char* /*path*/, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  round_trip();
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int slow_release(const char* /*path*/, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int slow_opendir(const char* path, fuse_file_info* fi) {
  round_trip();
  const int fd = ::openat(source_fd, relative(path), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  fi->fh = reinterpret_cast<uint64_t>(dir);
  return 0;
}

// The whole listing in one answer (offset 0): one round trip per listing.
int slow_readdir(const char* /*path*/, void* out, fuse_fill_dir_t fill, off_t /*offset*/, fuse_file_info* fi,
                 fuse_readdir_flags /*flags*/) {
  round_trip();
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(out, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int slow_releasedir(const char* /*path*/, fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SOURCE DELAY_US MOUNTPOINT [FUSE options]\n", argv[0]);
    return 2;
  }
  source_fd = ::open(argv[1], O_RDONLY | O_DIRECTORY);
  if (source_fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 1;
  }
  delay = std::chrono::microseconds(std::strtol(argv[2], nullptr, 10));

  fuse_operations operations{};
  operations.init = slow_init;
  operations.getattr = slow_getattr;
  operations.readlink = slow_readlink;
  operations.open = slow_open;
  operations.create = slow_create;
  operations.read = slow_read;
  operations.write = slow_write;
  operations.truncate = slow_truncate;
  operations.fsync = slow_fsync;
  operations.unlink = slow_unlink;
  operations.rmdir = slow_rmdir;
  operations.mkdir = slow_mkdir;
  operations.rename = slow_rename;
  operations.chmod = slow_chmod;
  operations.utimens = slow_utimens;
  operations.release = slow_release;
  operations.opendir = slow_opendir;
  operations.readdir = slow_readdir;
  operations.releasedir = slow_releasedir;

  std::vector<char*> fuse_args = {argv[0]};
  for (int i = 3; i < argc; ++i) fuse_args.push_back(argv[i]);
  return fuse_main(static_cast<int>(fuse_args.size()), fuse_args.data(), &operations, nullptr);
}
