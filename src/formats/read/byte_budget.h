// The bound on the bytes of file contents read ahead of their turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace converter::formats {

// Counts the bytes that the readers of a ReadAhead hold for files not yet
// taken, and keeps them within `max_bytes` by making readers wait for room.
// The oldest file not yet taken never waits: it is the one the owner needs
// next, and its content may be larger than the whole bound.
//
// Files are numbered in submission order from 0; taken() must be called once
// for every file taken, in that order, so that the budget knows which file
// is the oldest. reserve() is called by readers (any thread); the other
// calls by the ReadAhead's owner, except settle(), which the reader of the
// file calls.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Waits until `bytes` more fit within the bound, or until file `number`
  // is the oldest not yet taken, then counts them. False, counting nothing,
  // when the budget is interrupted (before or meanwhile) and the file is not
  // the oldest: its reader must then give the file back without keeping
  // anything.
  bool reserve(std::uint64_t number, std::size_t bytes);
  // A file that reserved `reserved` bytes keeps `kept` of them.
  void settle(std::size_t reserved, std::size_t kept);
  // The oldest file has been taken, with `bytes` counted for it: they are
  // free, and the next file is the oldest.
  void taken(std::size_t bytes);
  // `bytes` counted for contents that were dropped are free.
  void release(std::size_t bytes);
  // From interrupt() until resume(), reserve() waits for nothing: it fails
  // for every file but the oldest, also for the readers waiting already.
  void interrupt();
  void resume();

  // For tests: readers in reserve() now (waiting, or about to).
  std::size_t waiting() const { return waiting_.load(); }

 private:
  bool fits(std::size_t bytes) const { return used_ <= max_bytes_ && bytes <= max_bytes_ - used_; }

  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t used_ = 0;  // guarded by the mutex, like interrupted_
  bool interrupted_ = false;
  // Atomic so that taken(), once for every file, need not lock the mutex
  // when it frees nothing and nobody waits.
  std::atomic<std::uint64_t> oldest_{0};
  std::atomic<std::size_t> waiting_{0};  // readers in reserve()
};

}  // namespace converter::formats
