// Jobs done on a small pool of threads and taken back strictly in the order
// in which they were handed in: the one mechanism behind reading files ahead
// of their turn and writing summary files ahead of theirs.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace converter::util {

// One thread (the owner) creates the pool, submits jobs, takes their
// outcomes, pauses, resumes and destroys it; every member function below is
// the owner's to call. The pool's threads (workers) do the jobs meanwhile,
// any number at once, in any order of finishing. take() hands out the
// outcome of the oldest job not yet taken, waiting for it, or doing it on
// the owner's thread when no worker has started it. Everything that shows
// can therefore happen on the owner's thread, in submission order, exactly
// as if the jobs were done there one after the other.
//
// Jobs: at most `max_jobs` are submitted and not yet taken; the owner keeps
// to it through room(). Each is waiting (for a worker or for take()), being
// done, or done (its outcome waits to be taken). The work function may give
// a job back undone (return std::nullopt); it is then waiting again and is
// done again later, by a worker or by take().
//
// Workers: up to `threads`, started one at a time as they are needed: the
// first when a job is submitted and none is there to do it, one more each
// time take() has to wait for a worker while other jobs wait too (jobs that
// are done in microseconds keep one or two busy, slow ones all of them).
// With `threads` 0 there are none and take() does every job. A worker that
// cannot be started (the system refuses the thread) is done without: the
// jobs wait for the workers there are, or for take(), and a later need
// tries again. Threads are started with the pool's lock released.
//
// Pause: pause() stops workers from starting jobs (those in progress go
// on); pause_and_reset() also waits for those and drops chosen outcomes,
// whose jobs are done again; resume() lets the workers go on. While paused,
// take() does the jobs on the owner's thread.
//
// `Job` stays in the pool until its outcome is taken, so that a job can be
// done again; `Outcome` must be movable. The work function is called on a
// worker or on the owner's thread, with no lock held, and must not throw.
template <class Job, class Outcome>
class OrderedPool {
 public:
  // Given to the work function for the job it does.
  class Context {
   public:
    // The job's number: 0 for the first job submitted.
    std::uint64_t number() const { return number_; }
    // Whether the pool is being destroyed: the outcome will not be taken.
    bool stopping() const { return pool_.stopping(); }

   private:
    friend class OrderedPool;
    Context(OrderedPool& pool, std::uint64_t number) : pool_(pool), number_(number) {}
    OrderedPool& pool_;
    std::uint64_t number_;
  };

  // The outcome of a job, or std::nullopt to give the job back undone.
  using Work = std::function<std::optional<Outcome>(Job&, Context&)>;

  struct Settings {
    std::size_t threads = 0;
    std::size_t max_jobs = 1;  // at least 1
    std::size_t stack_size = std::size_t{256} * 1024;
    // For tests: asked before each worker is started; false counts as a
    // start that the system refused.
    std::function<bool()> may_start_worker = nullptr;
  };

  OrderedPool(Settings settings, Work work)
      : settings_(std::move(settings)),
        limit_(settings_.threads),
        work_(std::move(work)),
        slots_(std::max<std::size_t>(settings_.max_jobs, 1)) {
    if (settings_.threads > 0) platform::prepare_for_threads();
    threads_.reserve(settings_.threads);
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
  std::size_t threads() const { return threads_.size(); }
  // Raises or lowers the number of workers that may be started from now on
  // (never beyond `threads` of the settings; workers started already stay).
  void set_thread_limit(std::size_t threads) {
    const std::lock_guard lock(mutex_);
    limit_ = std::min(threads, settings_.threads);
  }

  // Appends `job`. Precondition: room() > 0.
  void submit(Job job) {
    bool start = false;
    {
      const std::lock_guard lock(mutex_);
      Slot& slot = at(submitted_);
      slot.job.emplace(std::move(job));
      slot.state = State::Waiting;
      ++submitted_;
      ++waiting_;
      // A busy worker comes to the job when it is done; more workers are
      // called up as the owner finds that it has to wait (see take()).
      if (running_ > 0) return;
      start = claim_worker_place();
    }
    if (start) start_worker();
    for_workers_.notify_one();
  }

  // The outcome of the oldest job not yet taken, which then leaves the pool
  // (the job is moved to `job` when given). Precondition: size() > 0.
  Outcome take(Job* job = nullptr) {
    std::unique_lock lock(mutex_);
    Slot& head = at(taken_);
    while (head.state != State::Done) {
      if (head.state == State::Waiting) {
        // No worker has come to it: it is done here rather than waited for.
        head.state = State::Running;
        --waiting_;
        lock.unlock();
        Context context(*this, taken_);
        std::optional<Outcome> outcome = work_(*head.job, context);
        lock.lock();
        finish(head, std::move(outcome));
        continue;
      }
      // A worker does it, and the workers are behind: one more takes up jobs.
      if (waiting_ > 0) {
        if (claim_worker_place()) {
          lock.unlock();
          start_worker();
          lock.lock();
        }
        for_workers_.notify_one();
      }
      for_owner_.wait(lock, [&] { return head.state != State::Running; });
    }
    Outcome outcome = std::move(*head.outcome);
    head.outcome.reset();
    if (job != nullptr) *job = std::move(*head.job);
    head.job.reset();
    ++taken_;
    return outcome;
  }

  // Workers start no job from now on until resume(); jobs in progress go on.
  void pause() {
    const std::lock_guard lock(mutex_);
    paused_ = true;
  }

  // pause(), then waits until no worker is busy and drops the outcome of
  // every job not yet taken for which `drop` says so: the job is done again
  // later. `drop` is called with the pool's lock held.
  void pause_and_reset(const std::function<bool(const Outcome&)>& drop) {
    std::unique_lock lock(mutex_);
    paused_ = true;
    for_owner_.wait(lock, [this] { return running_ == 0; });
    for (std::uint64_t number = taken_; number < submitted_; ++number) {
      Slot& slot = at(number);
      if (slot.state != State::Done || !drop(*slot.outcome)) continue;
      slot.outcome.reset();
      slot.state = State::Waiting;
      ++waiting_;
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
  // The slots of jobs submitted and not yet taken hold one of these; the
  // others hold nothing.
  enum class State : std::uint8_t { Waiting, Running, Done };
  struct Slot {
    State state = State::Waiting;
    std::optional<Job> job;
    std::optional<Outcome> outcome;
  };

  Slot& at(std::uint64_t number) { return slots_[number % slots_.size()]; }

  // Whether a worker is to be started: none is idle and the limit allows
  // one more. Its place is counted from here on, so that it counts as idle
  // until it runs. Called with the lock held.
  bool claim_worker_place() {
    if (workers_ > running_ || workers_ >= limit_ || stopping_) return false;
    ++workers_;
    return true;
  }

  // Starts the worker whose place claim_worker_place() has counted, or gives
  // the place back. Called by the owner without the lock.
  void start_worker() {
    if (!settings_.may_start_worker || settings_.may_start_worker()) {
      auto thread = platform::Thread::start([this] { work_loop(); }, settings_.stack_size);
      if (thread.ok()) {
        threads_.push_back(thread.take_value());
        return;
      }
    }
    const std::lock_guard lock(mutex_);
    --workers_;
  }

  // Work functions may ask it as often as they like: read without the lock.
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Records what the work function gave for the job in `slot`. Called with
  // the lock held.
  void finish(Slot& slot, std::optional<Outcome> outcome) {
    if (outcome) {
      slot.outcome.emplace(std::move(*outcome));
      slot.state = State::Done;
    } else {
      slot.state = State::Waiting;
      ++waiting_;
    }
  }

  void work_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      for_workers_.wait(lock, [this] { return stopping_ || (!paused_ && waiting_ > 0); });
      if (stopping_) return;
      std::uint64_t number = taken_;
      while (at(number).state != State::Waiting) ++number;
      Slot& slot = at(number);
      slot.state = State::Running;
      --waiting_;
      ++running_;
      lock.unlock();

      Context context(*this, number);
      std::optional<Outcome> outcome = work_(*slot.job, context);

      lock.lock();
      --running_;
      finish(slot, std::move(outcome));
      if (number == taken_ || (paused_ && running_ == 0)) for_owner_.notify_one();
    }
  }

  const Settings settings_;
  std::size_t limit_;  // workers that may be started
  Work work_;
  std::vector<Slot> slots_;  // job n lives in slot n % size

  mutable std::mutex mutex_;
  std::condition_variable for_workers_;  // a job to do, the end of a pause, stop
  std::condition_variable for_owner_;    // the oldest job done or given back, no worker busy
  // Guarded by the mutex; submitted_ and taken_ are changed by the owner
  // alone, which also reads them without it.
  std::uint64_t submitted_ = 0;
  std::uint64_t taken_ = 0;
  std::size_t waiting_ = 0;  // jobs waiting to be done
  std::size_t running_ = 0;  // workers doing a job
  std::size_t workers_ = 0;  // workers started or being started
  bool paused_ = false;
  // Set under the mutex, so that no waiting worker misses it; atomic so
  // that Context::stopping() may read it without the mutex.
  std::atomic<bool> stopping_{false};
  std::vector<platform::Thread> threads_;  // the owner's alone
};

}  // namespace converter::util
