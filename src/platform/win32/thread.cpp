#include <windows.h>

#include <system_error>
#include <thread>

#include "platform/thread.h"

namespace converter::platform {

// The C++ library's threads (on the mingw-w64 runtime's POSIX threads), so
// that its mutexes and condition variables meet threads they know. Windows
// only reserves a thread's stack, so its size is left to the system.
struct Thread::Impl {
  std::thread thread;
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

Result<Thread, IoError> Thread::start(std::function<void()> body, std::size_t /*stack_size*/) {
  Thread thread;
  try {
    thread.impl_ = std::make_unique<Impl>();
    thread.impl_->thread = std::thread(std::move(body));
  } catch (const std::system_error& error) {
    return IoError::with_message(ErrorKind::Other, error.what());
  } catch (const std::bad_alloc&) {
    return IoError::from_kind(ErrorKind::OutOfMemory);
  }
  return thread;
}

void Thread::join() {
  if (impl_ && impl_->thread.joinable()) impl_->thread.join();
}

// Windows counts no descriptors for files opened through handles.
std::size_t spare_descriptors(std::size_t enough) { return enough; }

bool is_too_many_open_files(const IoError& error) {
  const auto code = error.os_code();
  return code && *code == static_cast<std::int32_t>(ERROR_TOO_MANY_OPEN_FILES);
}

void prepare_for_threads() {}

}  // namespace converter::platform
