// Jobs done on a small pool of threads and taken back strictly in the order
// in which they were handed in: the one mechanism behind reading files ahead
// of their turn and writing summary files ahead of theirs.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace converter::util {

// One thread (the owner) submits jobs and takes their outcomes; the pool's
// threads (workers) do the jobs meanwhile, any number at once, in any order
// of finishing. take() hands out the outcome of the oldest job not yet
// taken, waiting for it, or doing it on the owner's thread when no worker
// has started it. Everything that shows can therefore happen on the owner's
// thread, in submission order, exactly as if the jobs were done there one
// after the other.
//
// Bounds: at most `max_jobs` jobs are submitted and not yet taken (the
// submitter keeps to it through room()), and the bytes that jobs reserve
// (reserve()) for outcomes not yet taken stay within `max_bytes`, except for
// the oldest job, which never waits for room.
//
// Threads: up to `threads` workers, started as the owner finds that it must
// wait for them (files that are done in microseconds keep one or two busy,
// slow ones all of them); with `threads` 0 there are none and take() does
// every job. A worker that cannot be started is done without.
//
// One mutex guards everything; workers wait on one condition variable (for
// work, for room, for a pause to end) and the owner on the other (for the
// oldest outcome, for idle workers).
//
// `Job` is kept in its slot until its outcome is taken, so that a job can be
// done again after reset(); `Outcome` must be movable. The work function is
// called on a worker or on the owner's thread and must not throw.
template <class Job, class Outcome>
class OrderedPool {
 public:
  // Given to the work function for the job it does.
  class Context {
   public:
    // The job's number: 0 for the first job submitted.
    std::uint64_t number() const { return number_; }
    // Waits until `bytes` more fit within `max_bytes` (or this job is the
    // oldest), then counts them against the bound until the outcome is
    // taken. False when the pool is paused or stopping meanwhile and this
    // is not the oldest job: the work function must then give the job back
    // (return std::nullopt) without keeping anything.
    bool reserve(std::size_t bytes) { return pool_.reserve(number_, bytes); }
    // Changes what this job has reserved to `bytes` (what it keeps).
    void settle(std::size_t bytes) { pool_.settle(number_, bytes); }
    // Whether the pool is being stopped: the outcome will not be taken.
    bool stopping() const { return pool_.stopping(); }

   private:
    friend class OrderedPool;
    Context(OrderedPool& pool, std::uint64_t number) : pool_(pool), number_(number) {}
    OrderedPool& pool_;
    std::uint64_t number_;
  };

  // The outcome of a job, or std::nullopt to give the job back undone (only
  // after reserve() has returned false).
  using Work = std::function<std::optional<Outcome>(Job&, Context&)>;

  struct Settings {
    std::size_t threads = 0;
    std::size_t max_jobs = 1;  // at least 1
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    std::size_t stack_size = std::size_t{256} * 1024;
  };

  OrderedPool(Settings settings, Work work)
      : settings_(settings),
        max_threads_(settings.threads),
        work_(std::move(work)),
        slots_(std::max<std::size_t>(settings.max_jobs, 1)) {
    if (settings_.threads > 0) platform::prepare_for_threads();
    threads_.reserve(max_threads_);
  }

  // Stops the workers (a job in progress is finished first; it may watch
  // Context::stopping()) and drops the jobs and outcomes not taken.
  ~OrderedPool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    for_workers_.notify_all();
    threads_.clear();  // joins
  }

  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Jobs submitted and not yet taken.
  std::size_t size() const { return submitted_ - taken_; }
  std::size_t max_jobs() const { return slots_.size(); }
  // How many more jobs may be submitted now.
  std::size_t room() const { return max_jobs() - size(); }
  // Workers started so far.
  std::size_t threads() const {
    const std::lock_guard lock(mutex_);
    return threads_.size();
  }
  // The mean time a job took on a worker so far (zero before the first).
  std::chrono::nanoseconds mean_job_time() const {
    const std::lock_guard lock(mutex_);
    if (timed_jobs_ == 0) return std::chrono::nanoseconds(0);
    return job_time_ / static_cast<std::int64_t>(timed_jobs_);
  }
  // Raises or lowers the number of workers that may be started from now on
  // (never beyond what the settings allowed at construction; workers
  // started already stay).
  void set_thread_limit(std::size_t threads) {
    const std::lock_guard lock(mutex_);
    settings_.threads = std::min(threads, max_threads_);
  }

  // Appends `job`. Precondition: room() > 0.
  void submit(Job job) {
    bool wake = false;
    bool wake_all = false;
    {
      const std::lock_guard lock(mutex_);
      Slot& slot = at(submitted_++);
      slot.job.emplace(std::move(job));
      slot.state = State::Pending;
      ++pending_;
      // The first worker is woken here; more of them as the owner finds
      // that it has to wait (see take()).
      wake = running_ == 0;
      if (wake && waiting_ == 0) start_worker();
      wake_all = room_waits_ > 0;
    }
    if (wake) wake_workers(wake_all);
  }

  // The outcome of the oldest job not yet taken, which then leaves the pool
  // (moved to `job` when given). Precondition: size() > 0.
  Outcome take(Job* job = nullptr) {
    std::unique_lock lock(mutex_);
    Slot& head = at(taken_);
    if (head.state == State::Pending) {
      // No worker has come to it yet: do it here rather than wait.
      head.state = State::Running;
      --pending_;
      lock.unlock();
      Context context(*this, taken_);
      std::optional<Outcome> outcome = work_(*head.job, context);
      lock.lock();
      head.outcome.emplace(std::move(*outcome));  // the oldest job is never given back
      head.state = State::Done;
    }
    if (head.state == State::Running) {
      // The workers are behind: one more of them takes up jobs.
      if (pending_ > 0) {
        if (waiting_ == 0) start_worker();
        wake_workers(room_waits_ > 0);
      }
      owner_waits_ = true;
      for_owner_.wait(lock, [&] { return head.state == State::Done; });
      owner_waits_ = false;
    }
    Outcome outcome = std::move(*head.outcome);
    head.outcome.reset();
    if (job != nullptr) *job = std::move(*head.job);
    head.job.reset();
    head.state = State::Empty;
    bytes_ -= head.bytes;
    head.bytes = 0;
    ++taken_;
    // The next job's turn has come, and maybe room.
    const bool wake = room_waits_ > 0;
    lock.unlock();
    if (wake) for_workers_.notify_all();
    return outcome;
  }

  // Stops handing out jobs and waits until no worker is busy; then drops
  // the outcome of every job not yet taken for which `drop` says so (the
  // job is done again later) and gives back what it reserved. Until
  // resume(), take() does the jobs on the owner's thread.
  void pause_and_reset(const std::function<bool(const Outcome&)>& drop) {
    std::unique_lock lock(mutex_);
    paused_ = true;
    for_workers_.notify_all();  // workers waiting for room give their jobs back
    for_owner_.wait(lock, [this] { return running_ == 0; });
    for (std::uint64_t number = taken_; number < submitted_; ++number) {
      Slot& slot = at(number);
      if (slot.state != State::Done || !drop(*slot.outcome)) continue;
      slot.outcome.reset();
      bytes_ -= slot.bytes;
      slot.bytes = 0;
      slot.state = State::Pending;
      ++pending_;
    }
  }

  void resume() {
    {
      const std::lock_guard lock(mutex_);
      paused_ = false;
    }
    for_workers_.notify_all();
  }

 private:
  enum class State : std::uint8_t { Empty, Pending, Running, Done };
  struct Slot {
    State state = State::Empty;
    std::optional<Job> job;
    std::optional<Outcome> outcome;
    std::size_t bytes = 0;  // reserved, counted in bytes_
  };

  Slot& at(std::uint64_t number) { return slots_[number % slots_.size()]; }

  // Workers waiting for room share the condition variable with those
  // waiting for work: while any waits for room, one notification could
  // reach it instead of an idle worker, so all are woken.
  void wake_workers(bool all) {
    if (all) {
      for_workers_.notify_all();
    } else {
      for_workers_.notify_one();
    }
  }

  // Called with the lock held.
  void start_worker() {
    if (threads_.size() >= settings_.threads || stopping_) return;
    auto thread = platform::Thread::start([this] { work_loop(); }, settings_.stack_size);
    if (thread.ok()) threads_.push_back(thread.take_value());
  }

  bool stopping() const {
    const std::lock_guard lock(mutex_);
    return stopping_;
  }

  bool reserve(std::uint64_t number, std::size_t bytes) {
    std::unique_lock lock(mutex_);
    ++room_waits_;
    for_workers_.wait(lock, [&] {
      return stopping_ || paused_ || number == taken_ ||
             (bytes_ <= settings_.max_bytes && bytes <= settings_.max_bytes - bytes_);
    });
    --room_waits_;
    if (number != taken_ && (stopping_ || paused_)) return false;
    bytes_ += bytes;
    at(number).bytes += bytes;
    return true;
  }

  void settle(std::uint64_t number, std::size_t bytes) {
    bool freed = false;
    {
      const std::lock_guard lock(mutex_);
      Slot& slot = at(number);
      freed = bytes < slot.bytes;
      bytes_ = bytes_ - slot.bytes + bytes;
      slot.bytes = bytes;
      freed = freed && room_waits_ > 0;
    }
    if (freed) for_workers_.notify_all();
  }

  // The first pending job, claimed; called with the lock held and pending_ > 0.
  std::uint64_t claim() {
    std::uint64_t number = taken_;
    while (at(number).state != State::Pending) ++number;
    at(number).state = State::Running;
    --pending_;
    ++running_;
    return number;
  }

  void work_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++waiting_;
      for_workers_.wait(lock, [this] { return stopping_ || (!paused_ && pending_ > 0); });
      --waiting_;
      if (stopping_) return;
      const std::uint64_t number = claim();
      Slot& slot = at(number);
      lock.unlock();

      Context context(*this, number);
      const auto started = std::chrono::steady_clock::now();
      std::optional<Outcome> outcome = work_(*slot.job, context);
      const auto took = std::chrono::steady_clock::now() - started;

      lock.lock();
      --running_;
      if (outcome) {
        slot.outcome.emplace(std::move(*outcome));
        slot.state = State::Done;
        job_time_ += std::chrono::duration_cast<std::chrono::nanoseconds>(took);
        ++timed_jobs_;
      } else {
        slot.state = State::Pending;  // given back undone
        ++pending_;
      }
      if (owner_waits_ && (number == taken_ || running_ == 0)) for_owner_.notify_one();
      if (paused_ && running_ == 0) for_owner_.notify_one();
    }
  }

  Settings settings_;
  const std::size_t max_threads_;
  Work work_;
  std::vector<Slot> slots_;  // job n lives in slot n % size

  mutable std::mutex mutex_;
  std::condition_variable for_workers_;  // work, room, the end of a pause, stop
  std::condition_variable for_owner_;    // the oldest outcome, idle workers
  // Guarded by the mutex (submitted_ and taken_ are changed by the owner
  // alone, which also reads them without it):
  std::uint64_t submitted_ = 0;
  std::uint64_t taken_ = 0;
  std::size_t pending_ = 0;     // jobs waiting for a worker
  std::size_t running_ = 0;     // workers doing a job
  std::size_t waiting_ = 0;     // workers waiting for work
  std::size_t room_waits_ = 0;  // workers waiting for room
  std::size_t bytes_ = 0;       // reserved by jobs not yet taken
  bool owner_waits_ = false;
  bool paused_ = false;
  bool stopping_ = false;
  std::chrono::nanoseconds job_time_{0};
  std::uint64_t timed_jobs_ = 0;
  std::vector<platform::Thread> threads_;
};

}  // namespace converter::util
