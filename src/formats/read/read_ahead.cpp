#include "formats/read/read_ahead.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/thread.h"

namespace converter::formats {

namespace {

// How often (in files taken) the owner looks whether files are slow.
constexpr std::uint64_t kLatencyCheck = 16;

}  // namespace

ReadAhead::ReadAhead(Settings settings)
    : settings_(std::move(settings)),
      window_(std::max<std::size_t>(settings_.max_files, 1)),
      budget_(settings_.max_bytes),
      pool_(
          [&] {
            Pool::Settings pool;
            pool.threads = std::max(settings_.readers, settings_.max_readers);
            pool.max_jobs = std::max({settings_.max_files, settings_.max_files_when_slow, std::size_t{1}});
            pool.stack_size = settings_.stack_size;
            return pool;
          }(),
          [this](Job& job, Pool::Context& context) { return read(job, context); }) {
  pool_.set_thread_limit(settings_.readers);
}

ReadAhead::~ReadAhead() {
  // Readers waiting for room give their files back, and none starts another.
  pool_.pause();
  budget_.interrupt();
}

void ReadAhead::submit(std::vector<std::string> paths) {
  for (std::string& path : paths) pool_.submit(Job{std::move(path)});
}

// Reads one file, on a reader or on the owner's thread.
std::optional<ReadAhead::Outcome> ReadAhead::read(Job& job, Pool::Context& context) {
  const auto started = std::chrono::steady_clock::now();
  if (settings_.before_read) settings_.before_read(context.number());
  Outcome outcome;
  std::size_t counted = 0;
  try {
    auto file = platform::File::open_read(job.path);
    if (!file.ok()) {
      // Without a descriptor to spare the file is read again alone.
      if (!platform::is_too_many_open_files(file.error())) outcome.content.emplace(file.take_error());
    } else if (auto hint = file.value().remaining_size_hint(); !hint.ok()) {
      outcome.content.emplace(hint.take_error());
    } else {
      const std::size_t size = hint.value();
      if (size > settings_.small_file) {
        if (!budget_.reserve(context.number(), size)) return std::nullopt;
        counted = size;
      }
      auto read = file.value().read_all(size);
      // Without memory for the buffer the file is read again alone.
      if (read.ok() || read.error().kind() != platform::ErrorKind::OutOfMemory)
        outcome.content.emplace(std::move(read));
    }
  } catch (const std::bad_alloc&) {
    // A small allocation (a path, an error's text) that fails is retried
    // like a buffer that cannot be had. The file is closed by now.
    outcome.content.reset();
  }
  // A file counted against the window stays counted with its real size.
  const std::size_t kept = counted > 0 && outcome.content && outcome.content->ok() ? outcome.content->value().size : 0;
  if (kept != counted) budget_.settle(counted, kept);
  outcome.counted = kept;
  outcome.took = std::chrono::steady_clock::now() - started;
  return outcome;
}

ReadAhead::Content ReadAhead::take() {
  Job job;
  Outcome outcome = pool_.take(&job);
  budget_.taken(outcome.counted);
  ++taken_;
  read_time_ += outcome.took;
  if (!slow_ && settings_.max_readers > settings_.readers && taken_ % kLatencyCheck == 0 &&
      read_time_ / static_cast<std::chrono::steady_clock::rep>(taken_) > settings_.slow_file) {
    // Opening and reading wait on something slow (a file server): more of
    // them at once.
    slow_ = true;
    pool_.set_thread_limit(settings_.max_readers);
    window_ = std::max(window_, settings_.max_files_when_slow);
  }
  if (outcome.content) return std::move(*outcome.content);
  // Read again with nothing else in flight: the readers stop after their
  // current file (those waiting for room give theirs back) and every
  // content read ahead is dropped, to be read again in its turn (errors
  // hold no memory and stay).
  pool_.pause();
  budget_.interrupt();
  std::size_t dropped = 0;
  pool_.pause_and_reset([&dropped](const Outcome& other) {
    if (!other.content || !other.content->ok()) return false;
    dropped += other.counted;
    return true;
  });
  budget_.release(dropped);
  Content content = platform::read_file(job.path);
  budget_.resume();
  pool_.resume();
  return content;
}

}  // namespace converter::formats
