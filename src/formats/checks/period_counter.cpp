/*
 * Counts record periods either inline or on one background thread, with count_body() doing the
 * work in both cases. count() first spends a byte budget inline; later bodies gather in batch_,
 * which flush() moves to handed_ for work() to swap out and count. The rules, learnt beginnings,
 * tables and places have no lock of their own: the owner uses them until the first handover, and a
 * running thread has them to itself until finish() returns. The mutex covers the two batch queues,
 * counting_ and the thread's writes to incomplete_.
 */
#include "formats/checks/period_counter.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/byte_scan.h"

namespace converter::formats {

namespace {

// The counter keeps a few small arrays on its stack.
constexpr std::size_t kStackSize = std::size_t{256} * 1024;
// Emptied batches kept for the owner to fill again.
constexpr std::size_t kSpareBatches = 4;
// Sets of rules whose learnt beginnings are kept at once.
constexpr std::size_t kLearntRules = 32;

}  // namespace

PeriodCounter::PeriodCounter(Settings settings) : settings_(settings), here_left_(settings.here_bytes) {
  // Room made before the thread starts: for the batches that come back,
  // and for what is learnt under a few sets of rules.
  spare_.reserve(kSpareBatches);
  learnt_.reserve(kLearntRules);
}

PeriodCounter::~PeriodCounter() {
  {
    // Set under the lock, so that the thread cannot miss it between its
    // test and its wait.
    const std::lock_guard lock(mutex_);
    stop_now_ = true;
  }
  work_.notify_all();
  thread_.join();
}

PeriodCounter::Group* PeriodCounter::add_group(std::shared_ptr<const void> owner, std::string_view header) {
  // make_unique cannot reach the private constructor, hence the plain new. Each group has its own
  // allocation, so growth of groups_ leaves earlier pointers valid.
  groups_.push_back(std::unique_ptr<Group>(new Group(std::move(owner), header)));
  return groups_.back().get();
}

const PeriodRules& PeriodCounter::rules_of(Group& group) {
  if (group.rules_ != nullptr) return *group.rules_;
  PeriodRules rules = PeriodRules::of_header(group.header_);
  const std::size_t hash = rules.hash();
  // Equal hashes do not prove equal rules, so each candidate is compared in full until one
  // matches.
  for (auto [it, end] = rules_by_hash_.equal_range(hash); it != end && group.rules_ == nullptr; ++it) {
    if (*it->second == rules) group.rules_ = it->second;
  }
  if (group.rules_ == nullptr) {
    rules_.push_back(std::make_unique<PeriodRules>(std::move(rules)));
    group.rules_ = rules_.back().get();
    rules_by_hash_.emplace(hash, group.rules_);
  }
  // Released only once the rules are held: if reading them runs out of memory, the header is still
  // there for the group's next body to try again.
  group.header_owner_.reset();
  group.header_ = {};
  return *group.rules_;
}

// Needs rules_of() to have run for the group. learnt_at_ is only a hint, since its slot may have
// been given to other rules since, so the pointer stored there is checked before use.
RecordBeginnings& PeriodCounter::learnt_under(Group& group) {
  const PeriodRules* const rules = group.rules_;
  ++uses_;
  const auto found = [&](std::size_t at) -> RecordBeginnings& {
    group.learnt_at_ = at;
    learnt_[at].last_used = uses_;
    return *learnt_[at].beginnings;
  };
  if (group.learnt_at_ < learnt_.size() && learnt_[group.learnt_at_].rules == rules) return found(group.learnt_at_);
  for (std::size_t at = 0; at < learnt_.size(); ++at) {
    if (learnt_[at].rules == rules) return found(at);
  }
  if (learnt_.size() < kLearntRules) {
    learnt_.push_back(Learnt{rules, uses_, std::make_unique<RecordBeginnings>()});
    return found(learnt_.size() - 1);
  }
  const auto oldest = std::min_element(learnt_.begin(), learnt_.end(),
                                       [](const Learnt& a, const Learnt& b) { return a.last_used < b.last_used; });
  oldest->rules = rules;
  // Beginnings learnt under the evicted rules could give wrong periods under the new ones, so they
  // go before the slot is used again.
  oldest->beginnings->clear();
  return found(static_cast<std::size_t>(oldest - learnt_.begin()));
}

std::uint64_t PeriodCounter::count(Group* group, const std::shared_ptr<const void>& owner, std::string_view body,
                                   std::string_view place) {
  if (!handing_over_) {
    // The header is read only once, for the group's first body.
    const std::size_t cost = body.size() + (group->rules_ == nullptr ? group->header_.size() : 0);
    if (cost <= here_left_) {
      here_left_ -= cost;
      bool complete = true;
      const std::optional<std::uint64_t> lines = count_body(*group, body, place, complete);
      if (!complete) incomplete_ = true;
      if (lines) return *lines;
      return count_byte(body, '\n');
    }
    // Never reset. With 100 bytes left, a body of 150 goes to a batch, and so does a later one of
    // 10: counting that here would overtake queued bodies and touch tables the thread may be
    // using.
    handing_over_ = true;
  }
  // Owners that order neither way share one control block, whatever pointer they hold. Bodies
  // owned by A, A, B, A therefore add three shares.
  if (batch_.owners.empty() || batch_.owners.back().owner_before(owner) || owner.owner_before(batch_.owners.back())) {
    batch_.owners.push_back(owner);
  }
  // The place is stored as an offset because appending may move the characters. After "a.txt", a
  // second place "b.txt" gets place_at 5 and place_size 5.
  batch_.jobs.push_back(Job{group, body, batch_.places.size(), place.size()});
  batch_.places.append(place);
  batch_.bytes += body.size();
  if (batch_.bytes >= settings_.batch_bytes) flush();
  // The thread may already have counted the body and dropped the batch's share; the caller's own
  // share keeps the bytes readable here.
  return count_byte(body, '\n');
}

std::optional<std::uint64_t> PeriodCounter::count_body(Group& group, std::string_view body, std::string_view place,
                                                       bool& complete) {
  try {
    const PeriodRules& rules = rules_of(group);
    // Without rules that give any record a period the body has nothing
    // to count.
    if (!rules.any()) return std::nullopt;
    RecordBeginnings& learnt = learnt_under(group);
    learnt.prefetch();
    group.table_.prefetch();
    // Collected apart from the table, so a scan that runs out of memory adds none of the body's
    // records.
    BodyPeriods periods;
    const std::uint64_t lines = scan_body(body, rules, periods, learnt);
    group.table_.add(periods, place, places_);
    return lines;
  } catch (const std::bad_alloc&) {
    complete = false;
    return std::nullopt;
  }
}

bool PeriodCounter::count_now(Batch& batch) {
  bool complete = true;
  for (Job& job : batch.jobs) {
    if (stop_now_) break;
    (void)count_body(*job.group, job.body, std::string_view(batch.places).substr(job.place_at, job.place_size),
                     complete);
  }
  batch.jobs.clear();
  batch.places.clear();
  batch.owners.clear();
  batch.bytes = 0;
  return complete;
}

void PeriodCounter::flush() {
  if (batch_.jobs.empty()) return;
  if (!started_) {
    // Set before the attempt, so a thread that failed to start is not tried again.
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
    if (!count_now(batch_)) incomplete_ = true;
    return;
  }
  Batch next;
  {
    const std::lock_guard lock(mutex_);
    handed_.push_back(std::move(batch_));
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // A moved-from batch still holds its old byte count; the replacement brings a count of 0.
  batch_ = std::move(next);
  work_.notify_one();
}

bool PeriodCounter::finish() {
  flush();
  if (threaded_) {
    std::unique_lock lock(mutex_);
    // Both tests are needed: handed_ is already empty while the thread counts the batches it
    // swapped out.
    idle_.wait(lock, [this] { return handed_.empty() && !counting_; });
  }
  return !incomplete_;
}

void PeriodCounter::work() {
  std::vector<Batch> batches;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stop_now_ || !handed_.empty(); });
    if (stop_now_) return;
    batches.swap(handed_);
    // Set under the same lock as the swap, so finish() cannot see an empty queue and an idle
    // thread in between.
    counting_ = true;
    lock.unlock();
    bool complete = true;
    for (Batch& batch : batches) {
      if (!count_now(batch)) complete = false;
    }
    lock.lock();
    if (!complete) incomplete_ = true;
    // Kept with their memory for the owner, unless that would take memory.
    for (Batch& batch : batches) {
      if (spare_.size() < spare_.capacity()) spare_.push_back(std::move(batch));
    }
    batches.clear();
    counting_ = false;
    if (handed_.empty()) idle_.notify_all();
  }
}

}  // namespace converter::formats
