// Threads of the program's own, and the process limits that decide how many
// of them may read files at once. Implemented once per platform.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "common/result.h"
#include "platform/io_error.h"

namespace converter::platform {

// A thread that runs one function. Move-only; the object waits for the
// thread to end when it dies (or on join()).
class Thread {
 public:
  Thread();
  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread whose stack holds about `stack_size`
  // bytes (where the platform lets the program choose; rounded up to what
  // it needs). `body` must not throw. Fails with the system's error, for
  // example when no memory is left for the stack.
  static Result<Thread, IoError> start(std::function<void()> body, std::size_t stack_size);

  // Waits for the thread to end; does nothing when none runs.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How many more files this process may hold open, counted up to `enough`:
// `enough` where the system sets no limit that low.
std::size_t spare_descriptors(std::size_t enough);

// Whether `error` says that the process or the system has too many files
// open.
bool is_too_many_open_files(const IoError& error);

// To be called before the first of several threads starts that allocate
// memory: the threads then share the memory allocator's reserves. (glibc
// otherwise reserves 64 MiB of address space for each thread's own arena,
// which a file could then not get under a limit of the address space, and
// grows it with a system call for every page.)
void prepare_for_threads();

}  // namespace converter::platform
