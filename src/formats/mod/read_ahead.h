// Reading files ahead of their turn, on a small pool of reader threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
// contents read ahead hold at most `max_bytes` bytes (the oldest file is read
// whatever its size). Every reader holds at most one file open.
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
    // Bytes of contents read ahead and not yet taken, at most.
    std::size_t max_bytes = 0;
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
  std::size_t size() const;
  std::size_t max_files() const { return settings_.max_files; }

  // Appends the files at `paths` to the queue, in this order. Precondition:
  // the queue has room for all of them.
  void submit(std::vector<std::string> paths);

  // Waits for the content of the oldest file submitted and not yet taken,
  // and removes it from the queue. Precondition: size() > 0.
  Content take();

 private:
  enum class State : std::uint8_t {
    Pending,     // waiting for a reader
    Reading,     // a reader or the owner has it
    Done,        // `content` is set
    RetryAlone,  // failed for lack of memory or descriptors; read again in its turn
  };
  struct Entry {
    std::string path;
    State state = State::Pending;
    std::optional<Content> content;
    std::size_t bytes = 0;  // counted in bytes_
  };

  Entry& at(std::uint64_t number) { return queue_[number - first_]; }
  bool next_pending();
  void read_loop();
  void read_ahead(std::unique_lock<std::mutex>& lock, std::uint64_t number);
  Content read_alone(std::unique_lock<std::mutex>& lock, Entry& head);

  Settings settings_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // readers: files to read, pause over, stop
  std::condition_variable room_;  // readers: bytes freed, turn come, pause, stop
  std::condition_variable done_;  // owner: oldest file read, readers idle
  std::deque<Entry> queue_;
  std::uint64_t first_ = 0;  // number of queue_.front()
  std::uint64_t next_ = 0;   // no file before this number is pending
  std::size_t bytes_ = 0;    // bytes of contents read ahead and not taken
  std::size_t busy_ = 0;     // readers with a file
  bool paused_ = false;      // readers take no new file
  bool stopping_ = false;
  std::vector<platform::Thread> threads_;
};

}  // namespace converter::formats
