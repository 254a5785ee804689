// Preloaded into the program (LD_PRELOAD) by end-to-end tests on Linux: it
// records what the program forces to the disk and when it puts files in
// place, and it stops the program at a chosen rename.
//
// DATEV_LODAS_CALL_TRACE names a file to which every successful fdatasync,
// fsync, rename, renameat and renameat2 and every close of a file or folder
// is appended, one line per call: the call's name and its paths, separated
// by tabs ("fdatasync\t/tmp/x/log.txt"). A descriptor is named by the path
// it has at the call; relative paths are made absolute. A close is recorded
// before it happens, the others after. Each line is one write in append
// mode, so that the lines of several threads do not mix.
//
// The Nth rename of a ".partial" file (counted from 1) can be made to fail
// or to stall, before anything happens:
// - DATEV_LODAS_FAIL_RENAME=N: it fails with an input/output error.
// - DATEV_LODAS_STALL_RENAME=N: the file DATEV_LODAS_STALL_MARKER is
//   created, the program waits until the file DATEV_LODAS_STALL_RELEASE
//   exists (a minute at most) and then kills itself (SIGKILL), as a machine
//   that loses power ends it, without the rename.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The tests set the variables before the program starts; the program never
// changes them.
const char* setting(const char* name) {
  return std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
}

long number_setting(const char* name) {
  const char* value = setting(name);
  return value == nullptr ? 0 : std::strtol(value, nullptr, 10);
}

template <class Function>
Function* next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// The trace file's descriptor, or -1. Opened before main() by open_trace(),
// while the process has one thread, and never changed after: every thread
// the program starts later sees it through the thread's start. Opened lazily
// by whichever thread came first, ThreadSanitizer (whose interceptors follow
// descriptors, while this library is not instrumented and its static's guard
// is not seen) took a write of it on a reader thread for a race with its
// open on the main thread.
int g_trace_fd = -1;

// At 3 or above, so that the trace never takes the place of a standard
// stream that the program's parent closed: the program opens those again
// itself and would write its output into the trace.
__attribute__((constructor)) void open_trace() {
  const char* path = setting("DATEV_LODAS_CALL_TRACE");
  if (path == nullptr) return;
  const int opened = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (opened < 0 || opened > 2) {
    g_trace_fd = opened;
    return;
  }
  g_trace_fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
  next<int(int)>("close")(opened);  // not through close() below, which would trace it
}

int trace_fd() { return g_trace_fd; }

struct Path {
  char text[PATH_MAX + 1] = {};
};

// The path that `fd` has now; false for a pipe, a socket or the like.
bool path_of_fd(int fd, Path& out) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, out.text, PATH_MAX);
  if (length <= 0) return false;
  out.text[length] = '\0';
  return out.text[0] == '/';
}

Path absolute(int dir_fd, const char* path) {
  Path out;
  if (path[0] == '/') {
    std::strncpy(out.text, path, PATH_MAX);
    return out;
  }
  Path base;
  if (dir_fd == AT_FDCWD) {
    if (::getcwd(base.text, sizeof base.text) == nullptr) base.text[0] = '\0';
  } else if (!path_of_fd(dir_fd, base)) {
    base.text[0] = '\0';
  }
  const int length = std::snprintf(out.text, sizeof out.text, "%s/%s", base.text, path);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof out.text) out.text[0] = '\0';
  return out;
}

void record(const char* call, const char* first, const char* second = nullptr) {
  const int fd = trace_fd();
  if (fd < 0) return;
  const int saved = errno;
  char line[2 * PATH_MAX + 64];
  const int length = second == nullptr ? std::snprintf(line, sizeof line, "%s\t%s\n", call, first)
                                       : std::snprintf(line, sizeof line, "%s\t%s\t%s\n", call, first, second);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof line) {
    (void)::write(fd, line, static_cast<std::size_t>(length));
  }
  errno = saved;
}

void record_fd(const char* call, int fd) {
  if (trace_fd() < 0 || fd == trace_fd()) return;
  Path path;
  const int saved = errno;
  if (path_of_fd(fd, path)) record(call, path.text);
  errno = saved;
}

void record_rename(const char* call, int from_dir, const char* from, int to_dir, const char* to) {
  if (trace_fd() < 0) return;
  const int saved = errno;
  record(call, absolute(from_dir, from).text, absolute(to_dir, to).text);
  errno = saved;
}

void stall() {
  if (const char* marker = setting("DATEV_LODAS_STALL_MARKER")) {
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  const char* release = setting("DATEV_LODAS_STALL_RELEASE");
  for (int waited = 0; waited < 6000; ++waited) {
    if (release != nullptr && ::access(release, F_OK) == 0) break;
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// False, with errno set, when the rename is to fail.
bool before_rename(const char* from) {
  constexpr const char kPartial[] = ".partial";
  const std::size_t length = std::strlen(from);
  if (length < sizeof kPartial - 1 || std::strcmp(from + length - (sizeof kPartial - 1), kPartial) != 0) return true;
  static std::atomic<long> renames{0};
  const long nth = ++renames;
  if (nth == number_setting("DATEV_LODAS_FAIL_RENAME")) {
    errno = EIO;
    return false;
  }
  if (nth == number_setting("DATEV_LODAS_STALL_RENAME")) stall();
  return true;
}

}  // namespace

extern "C" {

int fdatasync(int fd) {
  static const auto call = next<int(int)>("fdatasync");
  const int result = call(fd);
  if (result == 0) record_fd("fdatasync", fd);
  return result;
}

int fsync(int fd) {
  static const auto call = next<int(int)>("fsync");
  const int result = call(fd);
  if (result == 0) record_fd("fsync", fd);
  return result;
}

int close(int fd) {
  static const auto call = next<int(int)>("close");
  record_fd("close", fd);
  return call(fd);
}

int rename(const char* from, const char* to) noexcept {
  static const auto call = next<int(const char*, const char*)>("rename");
  if (!before_rename(from)) return -1;
  const int result = call(from, to);
  if (result == 0) record_rename("rename", AT_FDCWD, from, AT_FDCWD, to);
  return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static const auto call = next<int(int, const char*, int, const char*)>("renameat");
  if (!before_rename(from)) return -1;
  const int result = call(from_dir, from, to_dir, to);
  if (result == 0) record_rename("renameat", from_dir, from, to_dir, to);
  return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  static const auto call = next<int(int, const char*, int, const char*, unsigned int)>("renameat2");
  if (!before_rename(from)) return -1;
  const int result = call(from_dir, from, to_dir, to, flags);
  if (result == 0) record_rename("renameat2", from_dir, from, to_dir, to);
  return result;
}

}  // extern "C"
