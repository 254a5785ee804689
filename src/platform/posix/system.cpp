/*
 * Provides the process services on POSIX: standard streams, random bytes, local time, stack traces
 * and environment variables. Output goes through the shared write-all helper, which handles short
 * writes. Random bytes come from getrandom, with the urandom device as the fallback where the
 * kernel lacks that call. Both sources shrink the same kind of span until nothing is left to fill.
 */
#include <execinfo.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "platform/dir.h"
#include "platform/posix/native.h"
#include "platform/system.h"

namespace converter::platform {

void harden_process() {}

void prepare_process() {
  // Ascending order matters: with 0 and 2 closed, the first pass fills 0 and the last fills 2.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() returns the lowest free number, which is `fd`.
      const int opened = ::open("/dev/null", O_RDWR);
      // A descriptor with another number does not fill this gap and would only stay open unused.
      if (opened >= 0 && opened != fd) ::close(opened);
    }
  }
  (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal number
}

std::optional<std::string> working_folder_refusal() { return std::nullopt; }

Status<IoError> write_stdout(std::string_view bytes) { return posix::write_all_to(STDOUT_FILENO, bytes); }
Status<IoError> write_stderr(std::string_view bytes) { return posix::write_all_to(STDERR_FILENO, bytes); }

namespace {

// Closes the descriptor on every way out of the scope and skips the negative value of a failed
// open. Copying is deleted because two owners would close one number twice.
struct FdCloser {
  explicit FdCloser(int descriptor) : fd(descriptor) {}
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
};

Status<IoError> read_urandom(std::span<std::byte> out) {
  const FdCloser device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (device.fd < 0) return IoError::last_os_error();
  while (!out.empty()) {
    const ssize_t n = ::read(device.fd, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    // The error is built before the destructor runs close(), which could change errno.
    if (n < 0) return IoError::last_os_error();
    if (n == 0) return IoError::from_kind(ErrorKind::UnexpectedEof);
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status<IoError> random_bytes(std::span<std::byte> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // `out` has already moved past the bytes received, so the fallback fills only the rest.
      if (errno == ENOSYS) return read_urandom(out);  // kernels without getrandom
      return IoError::last_os_error();
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

std::string capture_backtrace() {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  if (n <= 0) return {};
  // backtrace_symbols returns one malloc block that holds the strings too, so a single free
  // releases everything. When it returns null, each frame is still listed, as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string trace;
  for (int i = 0; i < n; ++i) {
    trace += std::to_string(i);
    trace += ": ";
    // A frame names the program file by its path, which may hold any byte.
    trace += symbols ? display_name(symbols.get()[i]) : "?";
    trace += '\n';
  }
  return trace;
}

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read on the main thread only
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace converter::platform
