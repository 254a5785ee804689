#include "formats/read/byte_budget.h"

namespace converter::formats {

bool ByteBudget::reserve(std::uint64_t number, std::size_t bytes) {
  std::unique_lock lock(mutex_);
  waiting_.fetch_add(1);
  room_.wait(lock, [&] { return interrupted_ || number == oldest_.load() || fits(bytes); });
  waiting_.fetch_sub(1);
  if (interrupted_ && number != oldest_.load()) return false;
  used_ += bytes;
  return true;
}

void ByteBudget::settle(std::size_t reserved, std::size_t kept) {
  {
    const std::lock_guard lock(mutex_);
    used_ = used_ - reserved + kept;
  }
  if (kept < reserved) room_.notify_all();
}

void ByteBudget::taken(std::size_t bytes) {
  // A reader that enters reserve() counts itself in waiting_ before it reads
  // oldest_, and this reads waiting_ after changing oldest_ (both in one
  // total order): either the reader sees the new oldest file, or this sees
  // the reader and wakes it under the mutex.
  oldest_.fetch_add(1);
  if (bytes == 0 && waiting_.load() == 0) return;
  {
    const std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  room_.notify_all();
}

void ByteBudget::release(std::size_t bytes) {
  if (bytes == 0) return;
  {
    const std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  room_.notify_all();
}

void ByteBudget::interrupt() {
  {
    const std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  room_.notify_all();
}

void ByteBudget::resume() {
  const std::lock_guard lock(mutex_);
  interrupted_ = false;
}

}  // namespace converter::formats
