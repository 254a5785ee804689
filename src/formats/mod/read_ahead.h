// Reading files ahead of their turn, on a small pool of reader threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/file.h"
#include "platform/io_error.h"
#include "platform/thread.h"

namespace converter::formats {

// Files are submitted in the order in which they are to be used, and take()
// hands out their contents strictly in that order, whatever order the
// readers finish in. Each content is what platform::read_file gives for the
// file: the whole file, or the error of its open or read.
//
// Bounds: at most `max_files` files are submitted and not yet taken, and the
// contents of more than `small_file` bytes read ahead hold at most
// `max_bytes` bytes (the oldest file is read whatever its size). Every reader
// holds at most one file open.
//
// Read-ahead never costs a file its content: a read that fails for lack of
// memory or of descriptors is repeated when the file's turn has come, after
// the readers have stopped and the contents read ahead have been dropped (to
// be read again later), so that it fails only where reading the files one
// after the other would have failed too; that error is then the content.
//
// One thread (the owner) submits and takes; the readers are internal.
class ReadAhead {
 public:
  using Content = Result<platform::ByteBuffer, platform::IoError>;

  struct Settings {
    // Reader threads. With 0 there is no read-ahead: take() reads each file
    // on the owner's thread when its turn comes.
    std::size_t readers = 0;
    // Files submitted and not yet taken, at most; at least 1.
    std::size_t max_files = 1;
    // Bytes of contents read ahead and not yet taken, at most, counting the
    // files larger than `small_file` bytes; the smaller ones are bounded by
    // `max_files` alone.
    std::size_t max_bytes = 0;
    std::size_t small_file = std::size_t{64} * 1024;
    // Stack of each reader thread.
    std::size_t stack_size = std::size_t{256} * 1024;
    // For tests: called on the thread that reads a file, with the file's
    // number (0 for the first file submitted), before the file is opened.
    std::function<void(std::uint64_t)> before_read;
  };

  // Starts the readers. Readers that cannot be started are done without;
  // with none, every file is read by take().
  explicit ReadAhead(Settings settings);
  // Stops the readers (a file being read is read to its end first) and drops
  // the contents not taken.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Reader threads running.
  std::size_t readers() const { return threads_.size(); }
  // Files submitted and not yet taken, now and at most.
  std::size_t size() const { return submitted_ - taken_; }
  std::size_t max_files() const { return slots_.size(); }

  // Appends the files at `paths` to the queue, in this order. Precondition:
  // the queue has room for all of them.
  void submit(std::vector<std::string> paths);

  // Waits for the content of the oldest file submitted and not yet taken,
  // and removes it from the queue. Precondition: size() > 0.
  Content take();

 private:
  // Where a file stands; changed by readers and the owner, read without the
  // lock by either.
  enum class State : std::uint32_t {
    Empty,       // no file
    Pending,     // waiting for a reader
    Claimed,     // a reader (or the owner) reads it
    Done,        // `content` is set
    RetryAlone,  // failed for lack of memory or descriptors; read again in its turn
  };
  struct Slot {
    std::atomic<State> state{State::Empty};
    std::string path;
    std::optional<Content> content;
    std::size_t bytes = 0;  // counted in bytes_
  };

  Slot& at(std::uint64_t number) { return slots_[number % slots_.size()]; }
  std::size_t claim(std::uint64_t& first);
  void read_loop();
  bool read_one(std::uint64_t number);
  void finish(Slot& slot, State state);
  Content read_alone(Slot& head);

  Settings settings_;
  std::vector<Slot> slots_;  // file n lives in slot n % size
  // The owner's own counts, read by readers under the mutex.
  std::uint64_t submitted_ = 0;
  std::uint64_t taken_ = 0;
  std::atomic<std::uint64_t> first_{0};  // taken_, for the readers' waits for room

  std::mutex mutex_;
  std::condition_variable work_;  // readers: files to read, pause over, stop
  std::condition_variable room_;  // readers: bytes freed, turn come, pause, stop
  std::condition_variable idle_;  // owner: no reader busy
  std::condition_variable done_;  // owner: the oldest file's outcome published
  // Guarded by the mutex:
  std::uint64_t next_ = 0;  // no file before this number is pending
  std::size_t pending_ = 0;
  std::size_t bytes_ = 0;    // bytes counted of contents read ahead and not taken
  std::size_t waiting_ = 0;  // readers waiting for work
  bool paused_ = false;      // readers take no new file
  bool stopping_ = false;
  // Changed by readers without the mutex as well:
  std::atomic<std::size_t> busy_{0};  // readers with files claimed
  std::atomic<std::size_t> room_waits_{0};
  std::atomic<bool> owner_waits_{false};
  std::atomic<bool> pausing_{false};

  std::vector<platform::Thread> threads_;
};

}  // namespace converter::formats
