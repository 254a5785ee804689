#include "formats/mod/read_ahead.h"

#include <algorithm>
#include <new>
#include <utility>

namespace converter::formats {

namespace {

// A reader claims up to this many consecutive files at once, fewer when
// there are few per reader. Files read in microseconds (from a warm cache)
// then cost fewer trips through the lock.
constexpr std::size_t kMaxRun = 4;

}  // namespace

ReadAhead::ReadAhead(Settings settings)
    : settings_(std::move(settings)), slots_(std::max<std::size_t>(settings_.max_files, 1)) {
  if (settings_.readers == 0) return;
  platform::prepare_for_threads();
  threads_.reserve(settings_.readers);
  for (std::size_t i = 0; i < settings_.readers; ++i) {
    auto thread = platform::Thread::start([this] { read_loop(); }, settings_.stack_size);
    if (!thread.ok()) break;
    threads_.push_back(thread.take_value());
  }
}

ReadAhead::~ReadAhead() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    pausing_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  threads_.clear();  // joins
}

void ReadAhead::submit(std::vector<std::string> paths) {
  if (paths.empty()) return;
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    for (std::string& path : paths) {
      Slot& slot = at(submitted_++);
      slot.path = std::move(path);
      slot.state.store(State::Pending, std::memory_order_relaxed);
    }
    pending_ += paths.size();
    // Readers are woken as the owner finds that it has to wait for them
    // (see take()): files that are read in microseconds keep one or two
    // readers busy, files that take long (a cold cache, a file server) all.
    wake = waiting_ > 0 && busy_.load() == 0;
  }
  if (wake) work_.notify_one();
}

// Claims the next run of pending files for a reader: their count (0 when
// there is nothing to claim) and, in `first`, the number of the first.
// Called with the lock held.
std::size_t ReadAhead::claim(std::uint64_t& first) {
  if (pending_ == 0 || paused_) return 0;
  next_ = std::max(next_, first_.load());
  while (next_ < submitted_ && at(next_).state.load(std::memory_order_relaxed) != State::Pending) ++next_;
  const std::size_t run = std::min(kMaxRun, std::max<std::size_t>(1, pending_ / (busy_.load() + 1)));
  first = next_;
  std::size_t count = 0;
  while (count < run && next_ < submitted_ && at(next_).state.load(std::memory_order_relaxed) == State::Pending) {
    at(next_++).state.store(State::Claimed, std::memory_order_relaxed);
    ++count;
  }
  pending_ -= count;
  if (count > 0) ++busy_;
  return count;
}

void ReadAhead::read_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::uint64_t first = 0;
    std::size_t count = 0;
    ++waiting_;
    work_.wait(lock, [&] { return stopping_ || (count = claim(first)) > 0; });
    --waiting_;
    if (stopping_) return;
    lock.unlock();

    std::size_t read = 0;
    while (read < count && !pausing_.load() && read_one(first + read)) ++read;

    lock.lock();
    for (std::uint64_t number = first + read; number < first + count; ++number) {
      // Given back unread, when the readers are paused or stopped.
      at(number).state.store(State::Pending, std::memory_order_relaxed);
      ++pending_;
      next_ = std::min(next_, number);
    }
    if (--busy_ == 0 && paused_) idle_.notify_one();
  }
}

// Reads file `number` on a reader thread, without the lock. False when it
// had to leave the file unread: the readers are paused or stopped while it
// waited for room.
bool ReadAhead::read_one(std::uint64_t number) {
  Slot& slot = at(number);
  if (settings_.before_read) settings_.before_read(number);
  std::optional<Content> content;
  bool retry_alone = false;
  std::size_t counted = 0;
  try {
    auto file = platform::File::open_read(slot.path);
    if (!file.ok()) {
      if (platform::is_too_many_open_files(file.error())) {
        retry_alone = true;
      } else {
        content.emplace(file.take_error());
      }
    } else if (auto hint = file.value().remaining_size_hint(); !hint.ok()) {
      content.emplace(hint.take_error());
    } else {
      const std::size_t size = hint.value();
      if (size > settings_.small_file) {
        std::unique_lock lock(mutex_);
        ++room_waits_;
        room_.wait(lock, [&] {
          return stopping_ || paused_ || number == first_.load() ||
                 (bytes_ <= settings_.max_bytes && size <= settings_.max_bytes - bytes_);
        });
        --room_waits_;
        if (number != first_.load() && (stopping_ || paused_)) return false;
        bytes_ += size;
        counted = size;
      }
      auto read = file.value().read_all(size);
      if (!read.ok() && read.error().kind() == platform::ErrorKind::OutOfMemory) {
        retry_alone = true;
      } else {
        content.emplace(std::move(read));
      }
    }
  } catch (const std::bad_alloc&) {
    // A small allocation (a path, an error's text) that fails is retried
    // like a buffer that cannot be had. The file is closed by now.
    retry_alone = true;
    content.reset();
  }

  // A file counted against the window stays counted with its real size.
  const std::size_t kept = counted > 0 && content && content->ok() ? content->value().size : 0;
  if (kept != counted) {
    const std::lock_guard lock(mutex_);
    bytes_ = bytes_ - counted + kept;
  }
  if (kept < counted && room_waits_.load() > 0) room_.notify_all();
  if (retry_alone) {
    finish(slot, State::RetryAlone);
  } else {
    slot.content = std::move(content);
    slot.bytes = kept;
    finish(slot, State::Done);
  }
  return true;
}

// Publishes the outcome of a file; the owner may take it from now on.
void ReadAhead::finish(Slot& slot, State state) {
  slot.state.store(state);
  if (owner_waits_.load()) {
    // The owner tests the state and waits under the lock: taking it here
    // makes sure that it is either waiting already or sees the new state.
    { const std::lock_guard lock(mutex_); }
    done_.notify_all();
  }
}

ReadAhead::Content ReadAhead::take() {
  Slot& head = at(taken_);
  bool mine = false;
  if (head.state.load(std::memory_order_acquire) == State::Pending) {
    // No reader has come to it yet: read it here rather than wait.
    const std::lock_guard lock(mutex_);
    if (head.state.load(std::memory_order_relaxed) == State::Pending) {
      head.state.store(State::Claimed, std::memory_order_relaxed);
      --pending_;
      mine = true;
    }
  }
  if (mine) {
    if (settings_.before_read) settings_.before_read(taken_);
    head.content.emplace(platform::read_file(head.path));
    head.state.store(State::Done, std::memory_order_relaxed);
  }
  State state = head.state.load(std::memory_order_acquire);
  if (state == State::Claimed) {
    // The readers are behind: one more of them takes up files.
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      wake = waiting_ > 0 && pending_ > 0;
    }
    if (wake) work_.notify_one();
    // A condition variable, not the atomic's own wait: the standard
    // library's atomic wait can miss a notification where it has no futex
    // (as on Windows), and the run would hang.
    std::unique_lock lock(mutex_);
    owner_waits_ = true;
    done_.wait(lock, [&] { return (state = head.state.load()) != State::Claimed; });
    owner_waits_ = false;
  }
  if (state == State::RetryAlone) head.content.emplace(read_alone(head));

  Content content = std::move(*head.content);
  head.content.reset();
  if (head.bytes > 0) {
    const std::lock_guard lock(mutex_);
    bytes_ -= head.bytes;
    head.bytes = 0;
  }
  head.state.store(State::Empty, std::memory_order_relaxed);
  first_ = ++taken_;
  if (room_waits_.load() > 0) {
    // The next file's turn has come, and maybe room; taking the lock makes
    // sure that no reader is between its test and its wait.
    { const std::lock_guard lock(mutex_); }
    room_.notify_all();
  }
  return content;
}

// Reads the oldest file again with nothing else in flight: the readers are
// stopped after their current file and every content read ahead is dropped,
// to be read again in its turn.
ReadAhead::Content ReadAhead::read_alone(Slot& head) {
  std::unique_lock lock(mutex_);
  paused_ = true;
  pausing_ = true;
  room_.notify_all();  // readers waiting for room give their files back
  idle_.wait(lock, [this] { return busy_.load() == 0; });
  for (std::uint64_t number = taken_ + 1; number < submitted_; ++number) {
    Slot& slot = at(number);
    if (slot.state.load() != State::Done || !slot.content->ok()) continue;  // errors hold no memory
    slot.content.reset();
    bytes_ -= slot.bytes;
    slot.bytes = 0;
    slot.state.store(State::Pending, std::memory_order_relaxed);
    ++pending_;
    next_ = std::min(next_, number);
  }
  lock.unlock();
  Content content = platform::read_file(head.path);
  lock.lock();
  paused_ = false;
  pausing_ = false;
  lock.unlock();
  work_.notify_all();
  return content;
}

}  // namespace converter::formats
