// Reading files ahead of their turn, on a small pool of reader threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "formats/read/byte_budget.h"
#include "platform/file.h"
#include "platform/io_error.h"
#include "util/ordered_pool.h"

namespace converter::formats {

// Files are submitted in the order in which they are to be used, and take()
// hands out their contents strictly in that order, whatever order the
// readers finish in. Each content is what platform::read_file gives for the
// file: the whole file, or the error of its open or read. The readers are the
// workers of an OrderedPool (ordered_pool.h); the bytes they hold are counted
// by a ByteBudget (byte_budget.h).
//
// Bounds: at most max_files() files are submitted and not yet taken, and the
// contents of more than `small_file` bytes read ahead hold at most
// `max_bytes` bytes (the oldest file is read whatever its size). Every reader
// holds at most one file open.
//
// Readers follow the latency: they start as the owner finds that it waits
// for them, up to `readers`; when a file takes longer than `slow_file` on
// average (a file server rather than a local disk), up to `max_readers`, and
// the window of files grows from `max_files` to `max_files_when_slow`. The
// average is that of the files taken so far, each by the time its read took
// (on a reader or on the owner's thread).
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
    // Reader threads at most while files are quick. With 0 there is no
    // read-ahead: take() reads each file on the owner's thread when its
    // turn comes.
    std::size_t readers = 0;
    // Files submitted and not yet taken, at most; at least 1.
    std::size_t max_files = 1;
    // Bytes of contents read ahead and not yet taken, at most, counting the
    // files larger than `small_file` bytes; the smaller ones are bounded by
    // `max_files` alone.
    std::size_t max_bytes = 0;
    std::size_t small_file = std::size_t{64} * 1024;
    // Reader threads and files in flight at most while files are slow;
    // below `readers` and `max_files` they count as those.
    std::size_t max_readers = 0;
    std::size_t max_files_when_slow = 0;
    std::chrono::microseconds slow_file{2000};
    // Stack of each reader thread.
    std::size_t stack_size = std::size_t{256} * 1024;
    // For tests: called on the thread that reads a file, with the file's
    // number (0 for the first file submitted), before the file is opened.
    std::function<void(std::uint64_t)> before_read;
  };

  // Readers are started as they are needed; readers that cannot be started
  // are done without, and with none every file is read by take().
  explicit ReadAhead(Settings settings);
  // Stops the readers (a file being read is read to its end first) and drops
  // the contents not taken.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Reader threads started so far.
  std::size_t readers() const { return pool_.threads(); }
  // Files submitted and not yet taken, now and at most.
  std::size_t size() const { return pool_.size(); }
  std::size_t max_files() const { return window_; }

  // Appends the files at `paths` to the queue, in this order. Precondition:
  // the queue has room for all of them.
  void submit(std::vector<std::string> paths);

  // Waits for the content of the oldest file submitted and not yet taken,
  // and removes it from the queue. Precondition: size() > 0.
  Content take();

 private:
  struct Job {
    std::string path;
  };
  struct Outcome {
    std::optional<Content> content;  // none: read again alone, in its turn
    std::size_t counted = 0;         // bytes counted in the budget
    std::chrono::steady_clock::duration took{0};
  };
  using Pool = util::OrderedPool<Job, Outcome>;

  std::optional<Outcome> read(Job& job, Pool::Context& context);

  Settings settings_;
  std::size_t window_;
  bool slow_ = false;
  std::uint64_t taken_ = 0;
  std::chrono::steady_clock::duration read_time_{0};  // of the files taken
  ByteBudget budget_;
  Pool pool_;  // after budget_: its readers use it until they end
};

}  // namespace converter::formats
