#include "formats/mod/read_ahead.h"

#include <algorithm>
#include <new>
#include <utility>

namespace converter::formats {

ReadAhead::ReadAhead(Settings settings) : settings_(std::move(settings)) {
  settings_.max_files = std::max<std::size_t>(settings_.max_files, 1);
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
  }
  work_.notify_all();
  room_.notify_all();
  threads_.clear();  // joins
}

std::size_t ReadAhead::size() const {
  const std::lock_guard lock(mutex_);
  return queue_.size();
}

void ReadAhead::submit(std::vector<std::string> paths) {
  if (paths.empty()) return;
  {
    const std::lock_guard lock(mutex_);
    for (std::string& path : paths) queue_.push_back(Entry{std::move(path), State::Pending, std::nullopt, 0});
  }
  work_.notify_all();
}

// Moves next_ to the first pending file; false when there is none.
bool ReadAhead::next_pending() {
  next_ = std::max(next_, first_);
  const std::uint64_t end = first_ + queue_.size();
  while (next_ < end && at(next_).state != State::Pending) ++next_;
  return next_ < end;
}

void ReadAhead::read_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || (!paused_ && next_pending()); });
    if (stopping_) return;
    read_ahead(lock, next_++);
  }
}

// Reads file `number` on a reader thread; called and left with the lock held.
void ReadAhead::read_ahead(std::unique_lock<std::mutex>& lock, std::uint64_t number) {
  at(number).state = State::Reading;
  ++busy_;
  // The entry stays where it is while it is being read: it is neither taken
  // nor moved, as the queue only grows at its end.
  const std::string& path = at(number).path;
  lock.unlock();

  if (settings_.before_read) settings_.before_read(number);
  std::optional<Content> content;
  bool retry_alone = false;
  bool given_back = false;
  std::size_t counted = 0;
  try {
    auto file = platform::File::open_read(path);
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
      lock.lock();
      room_.wait(lock, [&] {
        return stopping_ || paused_ || number == first_ ||
               (bytes_ <= settings_.max_bytes && size <= settings_.max_bytes - bytes_);
      });
      if (number != first_ && (stopping_ || paused_)) {
        given_back = true;
      } else {
        bytes_ += size;
        counted = size;
      }
      lock.unlock();
      if (!given_back) {
        auto read = file.value().read_all(size);
        if (!read.ok() && read.error().kind() == platform::ErrorKind::OutOfMemory) {
          retry_alone = true;
        } else {
          content.emplace(std::move(read));
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // A small allocation (a path, an error's text) that fails is retried
    // like a buffer that cannot be had. The file is closed by now.
    retry_alone = !given_back;
    content.reset();
  }

  lock.lock();
  --busy_;
  Entry& entry = at(number);
  const std::size_t kept = content && content->ok() ? content->value().size : 0;
  bytes_ = bytes_ - counted + kept;
  if (given_back) {
    entry.state = State::Pending;
    next_ = std::min(next_, number);
  } else if (retry_alone) {
    entry.state = State::RetryAlone;
  } else {
    entry.content = std::move(content);
    entry.bytes = kept;
    entry.state = State::Done;
  }
  done_.notify_one();
  if (kept < counted) room_.notify_all();
}

ReadAhead::Content ReadAhead::take() {
  std::unique_lock lock(mutex_);
  Entry& head = queue_.front();
  if (head.state == State::Pending) {
    // No reader has come to it yet: read it here rather than wait.
    head.state = State::Reading;
    lock.unlock();
    if (settings_.before_read) settings_.before_read(first_);
    Content content = platform::read_file(head.path);
    lock.lock();
    head.content.emplace(std::move(content));
    head.state = State::Done;
  }
  done_.wait(lock, [&] { return head.state == State::Done || head.state == State::RetryAlone; });
  if (head.state == State::RetryAlone) head.content.emplace(read_alone(lock, head));
  Content content = std::move(*head.content);
  bytes_ -= head.bytes;
  queue_.pop_front();
  ++first_;
  lock.unlock();
  room_.notify_all();  // the next file's turn has come
  return content;
}

// Reads the oldest file again with nothing else in flight: the readers are
// stopped after their current file and every content read ahead is dropped,
// to be read again in its turn. Called and left with the lock held.
ReadAhead::Content ReadAhead::read_alone(std::unique_lock<std::mutex>& lock, Entry& head) {
  paused_ = true;
  room_.notify_all();  // readers waiting for room give their files back
  done_.wait(lock, [this] { return busy_ == 0; });
  for (std::uint64_t number = first_ + 1; number < first_ + queue_.size(); ++number) {
    Entry& entry = at(number);
    if (entry.state != State::Done || !entry.content->ok()) continue;  // errors hold no memory
    entry.content.reset();
    bytes_ -= entry.bytes;
    entry.bytes = 0;
    entry.state = State::Pending;
    next_ = std::min(next_, number);
  }
  const std::string path = head.path;
  lock.unlock();
  Content content = platform::read_file(path);
  lock.lock();
  paused_ = false;
  work_.notify_all();
  return content;
}

}  // namespace converter::formats
