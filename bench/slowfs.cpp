// A simulated file server for the benchmark: a FUSE file system that mirrors
// a folder and adds a fixed delay to every open (also of a folder and of a
// file it creates), every read and every folder listing, as the round trip
// of a network file system would. Everything else (attributes, writes,
// renames, removals) passes through without delay. It serves requests on
// many threads, so that parallel requests overlap as they do on a real
// server.
//
//   slowfs [--counts FILE] SOURCE DELAY_US MOUNTPOINT [FUSE options, e.g. -f -o max_threads=64]
//
// It counts the requests it answers by kind, over all paths and over the
// summary files alone (names in the top folder that begin with
// "Zusammenfassung", which covers their temporary files too), and failed
// ones apart. With --counts, it writes the counts to FILE as JSON when it
// ends, that is after the file system is unmounted (with -f the caller can
// wait for the process to know the file is complete).
//
// Built by bench/run.sh (g++ -std=c++20 slowfs.cpp $(pkg-config --cflags --libs fuse3)).
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int source_fd = -1;
std::chrono::microseconds delay{1000};

// The path below the mirrored folder: "/" is ".", "/a/b" is "a/b".
const char* relative(const char* path) { return path[1] == '\0' ? "." : path + 1; }

void round_trip() { std::this_thread::sleep_for(delay); }

// ---- counting the requests

enum Kind : std::size_t {
  kGetattr,      // a lookup of a name or a stat by name
  kGetattrOpen,  // a stat of an open file
  kReadlink,
  kOpen,
  kCreate,
  kRead,
  kWrite,
  kTruncate,
  kFsync,
  kUnlink,
  kRmdir,
  kMkdir,
  kRename,
  kRenameExchange,
  kRenameNoreplace,
  kChmod,
  kUtimens,
  kRelease,
  kOpendir,
  kReaddir,
  kReleasedir,
  kKinds,
};

constexpr std::array<const char*, kKinds> kKindNames = {
    "getattr",          "getattr_open", "readlink", "open",    "create",  "read",    "write",
    "truncate",         "fsync",        "unlink",   "rmdir",   "mkdir",   "rename",  "rename_exchange",
    "rename_noreplace", "chmod",        "utimens",  "release", "opendir", "readdir", "releasedir",
};

struct Counts {
  std::array<std::atomic<unsigned long long>, kKinds> requests{};
  std::array<std::atomic<unsigned long long>, kKinds> failed{};
};

Counts all_counts;      // every request
Counts summary_counts;  // requests on the summary files
std::string counts_path;

// Whether `path` names an entry of the top folder that begins with
// "Zusammenfassung": a summary or one of its temporary files.
bool is_summary(const char* path) {
  if (path == nullptr) return false;
  const std::string_view p(path);
  return p.starts_with("/Zusammenfassung") && p.find('/', 1) == std::string_view::npos;
}

// libfuse answers a create, mkdir or setattr with the attributes of the
// entry, which it gets by calling getattr on the same thread within the same
// request: that call is no request of its own. `answered` holds the path
// whose next getattr is such a call.
thread_local std::string answered;

// Counts one request of `kind` on `path` (and `other`, the target of a
// rename) with its result; returns the result.
int count(Kind kind, const char* path, int result, const char* other = nullptr) {
  answered.clear();
  all_counts.requests[kind].fetch_add(1, std::memory_order_relaxed);
  if (result < 0) all_counts.failed[kind].fetch_add(1, std::memory_order_relaxed);
  if (is_summary(path) || is_summary(other)) {
    summary_counts.requests[kind].fetch_add(1, std::memory_order_relaxed);
    if (result < 0) summary_counts.failed[kind].fetch_add(1, std::memory_order_relaxed);
  }
  return result;
}

// Counts a request after which libfuse asks for the entry's attributes.
int count_answered(Kind kind, const char* path, int result) {
  count(kind, path, result);
  if (result == 0 && path != nullptr) answered = path;
  return result;
}

void write_counts(std::FILE* out, const char* name, const Counts& counts, bool last) {
  std::fprintf(out, "  \"%s\": {", name);
  for (std::size_t k = 0; k < kKinds; ++k) {
    std::fprintf(out, "%s\n    \"%s\": {\"requests\": %llu, \"failed\": %llu}", k == 0 ? "" : ",", kKindNames[k],
                 counts.requests[k].load(), counts.failed[k].load());
  }
  std::fprintf(out, "\n  }%s\n", last ? "" : ",");
}

void dump_counts() {
  if (counts_path.empty()) return;
  std::FILE* out = std::fopen(counts_path.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "slowfs: cannot write %s: %s\n", counts_path.c_str(), std::strerror(errno));
    return;
  }
  std::fprintf(out, "{\n  \"delay_us\": %lld,\n", static_cast<long long>(delay.count()));
  write_counts(out, "all", all_counts, false);
  write_counts(out, "summary", summary_counts, true);
  std::fprintf(out, "}\n");
  if (std::fclose(out) != 0)
    std::fprintf(stderr, "slowfs: cannot write %s: %s\n", counts_path.c_str(), std::strerror(errno));
}

void* slow_init(fuse_conn_info* conn, fuse_config* config) {
  config->use_ino = 1;
  // Every open drops what the kernel cached of the file, so that every run
  // reads through the server, as a client without leases would.
  config->kernel_cache = 0;
  conn->max_background = 64;
  conn->congestion_threshold = 48;
  return nullptr;
}

int result_of(bool ok) { return ok ? 0 : -errno; }

int slow_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  const int result = result_of(::fstatat(source_fd, relative(path), st, AT_SYMLINK_NOFOLLOW) == 0);
  if (path != nullptr && !answered.empty() && answered == path) {
    answered.clear();
    return result;
  }
  return count(fi != nullptr ? kGetattrOpen : kGetattr, path, result);
}

int slow_readlink(const char* path, char* buffer, size_t size) {
  const ssize_t n = ::readlinkat(source_fd, relative(path), buffer, size - 1);
  if (n < 0) return count(kReadlink, path, -errno);
  buffer[n] = '\0';
  return count(kReadlink, path, 0);
}

int slow_open(const char* path, fuse_file_info* fi) {
  round_trip();
  const int fd = ::openat(source_fd, relative(path), fi->flags);
  if (fd < 0) return count(kOpen, path, -errno);
  fi->fh = static_cast<uint64_t>(fd);
  return count(kOpen, path, 0);
}

int slow_create(const char* path, mode_t mode, fuse_file_info* fi) {
  round_trip();
  const int fd = ::openat(source_fd, relative(path), fi->flags | O_CREAT, mode);
  if (fd < 0) return count_answered(kCreate, path, -errno);
  fi->fh = static_cast<uint64_t>(fd);
  return count_answered(kCreate, path, 0);
}

int slow_write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return count(kWrite, path, n < 0 ? -errno : static_cast<int>(n));
}

int slow_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr)
    return count_answered(kTruncate, path, result_of(::ftruncate(static_cast<int>(fi->fh), size) == 0));
  const int fd = ::openat(source_fd, relative(path), O_WRONLY);
  if (fd < 0) return count_answered(kTruncate, path, -errno);
  const int result = result_of(::ftruncate(fd, size) == 0);
  ::close(fd);
  return count_answered(kTruncate, path, result);
}

int slow_fsync(const char* path, int datasync, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return count(kFsync, path, result_of((datasync != 0 ? ::fdatasync(fd) : ::fsync(fd)) == 0));
}

int slow_unlink(const char* path) {
  return count(kUnlink, path, result_of(::unlinkat(source_fd, relative(path), 0) == 0));
}
int slow_rmdir(const char* path) {
  return count(kRmdir, path, result_of(::unlinkat(source_fd, relative(path), AT_REMOVEDIR) == 0));
}
int slow_mkdir(const char* path, mode_t mode) {
  return count_answered(kMkdir, path, result_of(::mkdirat(source_fd, relative(path), mode) == 0));
}

int slow_rename(const char* from, const char* to, unsigned int flags) {
  const Kind kind = (flags & RENAME_EXCHANGE) != 0    ? kRenameExchange
                    : (flags & RENAME_NOREPLACE) != 0 ? kRenameNoreplace
                                                      : kRename;
  return count(kind, from, result_of(::renameat2(source_fd, relative(from), source_fd, relative(to), flags) == 0), to);
}

int slow_chmod(const char* path, mode_t mode, fuse_file_info* /*fi*/) {
  return count_answered(kChmod, path, result_of(::fchmodat(source_fd, relative(path), mode, 0) == 0));
}

int slow_utimens(const char* path, const struct timespec times[2], fuse_file_info* /*fi*/) {
  return count_answered(kUtimens, path,
                        result_of(::utimensat(source_fd, relative(path), times, AT_SYMLINK_NOFOLLOW) == 0));
}

int slow_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  round_trip();
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return count(kRead, path, n < 0 ? -errno : static_cast<int>(n));
}

int slow_release(const char* path, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return count(kRelease, path, 0);
}

int slow_opendir(const char* path, fuse_file_info* fi) {
  round_trip();
  const int fd = ::openat(source_fd, relative(path), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return count(kOpendir, path, -errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return count(kOpendir, path, -error);
  }
  fi->fh = reinterpret_cast<uint64_t>(dir);
  return count(kOpendir, path, 0);
}

// The whole listing in one answer (offset 0): one round trip per listing.
// libfuse keeps it and answers the kernel's further requests for the same
// listing itself.
int slow_readdir(const char* path, void* out, fuse_fill_dir_t fill, off_t /*offset*/, fuse_file_info* fi,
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
  return count(kReaddir, path, 0);
}

int slow_releasedir(const char* path, fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return count(kReleasedir, path, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--counts") == 0) {
    // An absolute path: the file system runs in / once it has detached.
    char* absolute = ::realpath(argv[2], nullptr);
    if (absolute == nullptr) {
      // The file need not exist yet: its folder must.
      const std::string given(argv[2]);
      const std::size_t slash = given.rfind('/');
      const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
      char* real_folder = ::realpath(folder.c_str(), nullptr);
      if (real_folder == nullptr) {
        std::fprintf(stderr, "%s: no folder for %s: %s\n", argv[0], argv[2], std::strerror(errno));
        return 2;
      }
      counts_path = std::string(real_folder) + "/" + (slash == std::string::npos ? given : given.substr(slash + 1));
      std::free(real_folder);
    } else {
      counts_path = absolute;
      std::free(absolute);
    }
    first = 3;
  }
  if (argc - first < 3) {
    std::fprintf(stderr, "usage: %s [--counts FILE] SOURCE DELAY_US MOUNTPOINT [FUSE options]\n", argv[0]);
    return 2;
  }
  source_fd = ::open(argv[first], O_RDONLY | O_DIRECTORY);
  if (source_fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], argv[first], std::strerror(errno));
    return 1;
  }
  delay = std::chrono::microseconds(std::strtol(argv[first + 1], nullptr, 10));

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
  for (int i = first + 2; i < argc; ++i) fuse_args.push_back(argv[i]);
  const int status = fuse_main(static_cast<int>(fuse_args.size()), fuse_args.data(), &operations, nullptr);
  dump_counts();
  return status;
}
