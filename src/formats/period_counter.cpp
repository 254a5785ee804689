/*
 * Counts the periods in record bodies into per-group tables, on a worker thread or, without one,
 * on the caller's. count() gathers jobs in batch_, flush() moves them to handed_, and work() takes
 * them from there and counts them with mutex_ released. finish() flushes the rest and waits for
 * the worker to run dry.
 */
#include "formats/period_counter.h"

#include <new>
#include <utility>

namespace converter::formats {

namespace {

// The counter keeps a few small arrays on its stack.
constexpr std::size_t kStackSize = std::size_t{256} * 1024;

}  // namespace

PeriodCounter::PeriodCounter(Settings settings) : settings_(settings) {}

// Jobs not yet begun are dropped; a body being scanned is finished first.
PeriodCounter::~PeriodCounter() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_now_ = true;
  work_.notify_all();
  thread_.join();
}

PeriodCounter::Group* PeriodCounter::add_group(std::string_view header) {
  groups_.push_back(std::unique_ptr<Group>(new Group(PeriodRules::of_header(header))));
  return groups_.back().get();
}

void PeriodCounter::count(Group* group, std::shared_ptr<const void> owner, std::string_view body,
                          std::string_view place) {
  // Without rules that give any record a period the body has nothing to
  // count.
  if (!group->rules_.any()) return;
  // The job holds the owner beside the view, so that the body can outlive this call.
  batch_.push_back(Job{group, std::move(owner), body, std::string(place)});
  batch_bytes_ += body.size();
  if (batch_bytes_ >= settings_.batch_bytes) flush();
}

bool PeriodCounter::count_now(std::vector<Job>& jobs, const std::atomic<bool>& stop) {
  bool complete = true;
  for (Job& job : jobs) {
    if (stop) break;
    try {
      BodyPeriods periods;
      (void)scan_body(job.body, job.group->rules_, periods);
      job.group->table_.add(periods, job.place);
    } catch (const std::bad_alloc&) {
      // Only this body's count is lost; the remaining jobs still run, and finish() returns false.
      complete = false;
    }
  }
  jobs.clear();
  return complete;
}

void PeriodCounter::flush() {
  if (batch_.empty()) return;
  batch_bytes_ = 0;
  // The start is tried once, at the first non-empty flush; if it fails, every flush counts in
  // place.
  if (!started_) {
    started_ = true;
    if (settings_.thread) {
      auto thread = platform::Thread::start([this] { work(); }, kStackSize);
      if (thread.ok()) {
        thread_ = thread.take_value();
        threaded_ = true;
      }
    }
  }
  if (!threaded_) {
    if (!count_now(batch_, stop_now_)) incomplete_ = true;
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    if (handed_.empty()) {
      handed_.swap(batch_);
    } else {
      handed_.insert(handed_.end(), std::make_move_iterator(batch_.begin()), std::make_move_iterator(batch_.end()));
    }
  }
  batch_.clear();
  work_.notify_one();
}

bool PeriodCounter::finish() {
  flush();
  if (threaded_) {
    std::unique_lock lock(mutex_);
    // An empty handed_ is not enough: work() empties it before it starts counting.
    idle_.wait(lock, [this] { return handed_.empty() && !counting_; });
  }
  return !incomplete_;
}

void PeriodCounter::work() {
  std::vector<Job> jobs;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !handed_.empty(); });
    if (stopping_) return;
    // count_now() left jobs empty, so the swap also empties handed_.
    jobs.swap(handed_);
    counting_ = true;
    lock.unlock();
    const bool complete = count_now(jobs, stop_now_);
    lock.lock();
    if (!complete) incomplete_ = true;
    counting_ = false;
    if (handed_.empty()) idle_.notify_all();
  }
}

}  // namespace converter::formats
