#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "platform/thread.h"

namespace converter::platform {

struct Thread::Impl {
  std::function<void()> body;
  pthread_t id{};
  bool joinable = false;

  static void* run(void* self) {
    static_cast<Impl*>(self)->body();
    return nullptr;
  }
};

Thread::Thread() = default;
Thread::~Thread() { join(); }
Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Result<Thread, IoError> Thread::start(std::function<void()> body, std::size_t stack_size) {
  Thread thread;
  try {
    thread.impl_ = std::make_unique<Impl>();
  } catch (const std::bad_alloc&) {
    return IoError::from_kind(ErrorKind::OutOfMemory);
  }
  thread.impl_->body = std::move(body);
  pthread_attr_t attributes;
  int error = ::pthread_attr_init(&attributes);
  if (error != 0) return IoError::from_os(error);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = (std::max(stack_size, static_cast<std::size_t>(PTHREAD_STACK_MIN)) + page - 1) / page * page;
  error = ::pthread_attr_setstacksize(&attributes, size);
  if (error == 0) error = ::pthread_create(&thread.impl_->id, &attributes, &Impl::run, thread.impl_.get());
  ::pthread_attr_destroy(&attributes);
  if (error != 0) return IoError::from_os(error);
  thread.impl_->joinable = true;
  return thread;
}

void Thread::join() {
  if (impl_ && impl_->joinable) {
    ::pthread_join(impl_->id, nullptr);
    impl_->joinable = false;
  }
}

std::size_t spare_descriptors(std::size_t enough) {
  // Above this limit nothing is counted: far more descriptors are free than
  // the program ever holds.
  constexpr rlim_t kCounted = 4096;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kCounted) {
    return enough;
  }
  const auto total = static_cast<int>(limit.rlim_cur);
  std::size_t spare = 0;
  for (int fd = 0; fd < total && spare < enough; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ++spare;
  }
  return spare;
}

bool is_too_many_open_files(const IoError& error) {
  const auto code = error.os_code();
  return code && (*code == EMFILE || *code == ENFILE);
}

void prepare_for_threads() {
  // All threads allocate from the arena that exists already. glibc would
  // give each its own, reserving 64 MiB of address space for it and growing
  // it a page at a time with a system call each; the threads here allocate
  // little and seldom, so one shared arena costs them nothing.
  (void)::mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): takes the allocator's own lock
}

}  // namespace converter::platform
