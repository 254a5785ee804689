// Counting the records of the bodies filed by accounting period on a thread
// of its own, beside the read phase, so that neither the read phase nor the
// writing of the summaries waits for it. Only the warning after the
// summaries are in place needs the counts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/checks/accounting_periods.h"
#include "platform/thread.h"

namespace converter::formats {

// One thread (the owner) makes groups, hands in bodies, and finishes; every
// member function is the owner's to call. The bodies are counted in the
// order they were handed in, so that each period's first files are named in
// that order, exactly as if they were counted on the owner's thread.
//
// The first bodies, up to a budget of bytes, are counted on the owner's
// thread as they come: a month's folder of small files costs less to count
// in the pass that finds their line feeds anyway than to hand over. Every
// body after the first that would exceed the budget goes to the thread.
// The owner hands those over in batches (when a batch holds enough bytes,
// on flush() and on finish()), so that thousands of small files cost a few
// handovers. The counting thread starts with the first batch; when it
// cannot be started, every batch is counted on the owner's thread as it is
// handed over. Counting never fails the run: a body that finds no memory
// for its counts is left out, and finish() says so.
class PeriodCounter {
 public:
  // A group's periods: the rules read from its header and the counts of its
  // records. Lives as long as the counter.
  class Group {
   public:
    // The group's records by period. To be read only after finish(), until
    // the next body of the group is handed in.
    const PeriodTable& table() const { return table_; }

   private:
    friend class PeriodCounter;
    Group(std::shared_ptr<const void> owner, std::string_view header)
        : header_owner_(std::move(owner)), header_(header) {}
    // The header until its rules are read, by whichever thread counts the
    // group's first body.
    std::shared_ptr<const void> header_owner_;
    std::string_view header_;
    const PeriodRules* rules_ = nullptr;  // shared by the groups whose rules are equal
    // Where in learnt_ the group's rules were found last: tried first.
    std::size_t learnt_at_ = 0;
    PeriodTable table_;
  };

  struct Settings {
    // Bodies counted on the owner's thread before any goes to the thread,
    // with the headers whose rules are read for them.
    std::size_t here_bytes = std::size_t{64} * 1024 * 1024;
    // A batch is handed over once it holds this many bytes of bodies.
    std::size_t batch_bytes = std::size_t{256} * 1024;
    // Counting on a thread of its own; else on the owner's, at handover.
    bool thread = true;
  };

  PeriodCounter() : PeriodCounter(Settings{}) {}
  explicit PeriodCounter(Settings settings);
  // Stops the counting thread after the body it counts; bodies not yet
  // counted are dropped, with what they keep alive.
  ~PeriodCounter();
  PeriodCounter(const PeriodCounter&) = delete;
  PeriodCounter& operator=(const PeriodCounter&) = delete;

  // A new group whose records take their periods by the rules of `header`,
  // which `owner` keeps alive until they are read (with the group's first
  // body, on the counting thread: a header may be large). The group stays
  // valid as long as the counter.
  Group* add_group(std::shared_ptr<const void> owner, std::string_view header);

  // Adds the records of `body`, read from the file at `place`, to `group`'s
  // table. A share in `owner` keeps the body's bytes alive until they are
  // counted. Returns the number of line feeds in `body`, which counting
  // here finds on the way.
  std::uint64_t count(Group* group, const std::shared_ptr<const void>& owner, std::string_view body,
                      std::string_view place);

  // Hands the bodies batched so far to the counting thread.
  void flush();

  // Waits until every body handed in is counted; then each group's table()
  // may be read. False when a body could not be counted for lack of
  // memory: the tables are then incomplete.
  bool finish();

 private:
  struct Job {
    Group* group = nullptr;
    std::string_view body;
    std::size_t place_at = 0;  // in the batch's `places`
    std::size_t place_size = 0;
  };
  // Bodies handed over together. Emptied batches go back to the owner with
  // their memory, so that handing bodies over allocates nothing once a few
  // batches have been made (all threads share the allocator's lock).
  struct Batch {
    std::vector<Job> jobs;
    std::string places;
    // What keeps the bodies alive: one share for each run of bodies with
    // one owner (small files share the blocks they are copied into), so
    // that the owner's count is not touched for every body by two threads.
    std::vector<std::shared_ptr<const void>> owners;
    std::size_t bytes = 0;  // of the bodies
  };

  // Adds the records of `body` to `group`'s table and returns its line
  // feeds, which the scan finds on the way; none when there was nothing to
  // scan or it found no memory (then false in `complete` too).
  std::optional<std::uint64_t> count_body(Group& group, std::string_view body, std::string_view place, bool& complete);
  // Counts the jobs of `batch` and empties it; false when one could not be
  // counted. Stops early, dropping the rest, once stop_now_ is set.
  bool count_now(Batch& batch);
  void work();

  // What was learnt of the records under one set of rules. The beginnings
  // live apart, so that finding the rules touches a few cache lines.
  struct Learnt {
    const PeriodRules* rules = nullptr;
    std::uint64_t last_used = 0;
    std::unique_ptr<RecordBeginnings> beginnings;
  };
  // What was learnt under the rules of `group`, made (in place of what was
  // used longest ago) when new.
  RecordBeginnings& learnt_under(Group& group);
  // The rules of `group`, read from its header when they are first needed,
  // and shared with the groups whose rules are equal.
  const PeriodRules& rules_of(Group& group);

  const Settings settings_;
  std::vector<std::unique_ptr<Group>> groups_;
  // The distinct rules of the groups, by their hash; whichever thread
  // counts makes them.
  std::vector<std::unique_ptr<PeriodRules>> rules_;
  std::unordered_multimap<std::size_t, const PeriodRules*> rules_by_hash_;
  std::size_t here_left_;      // of settings_.here_bytes
  bool handing_over_ = false;  // a body went to a batch: all later ones do
  Batch batch_;                // the owner's, not yet handed over
  bool started_ = false;       // the thread was tried
  bool threaded_ = false;      // and runs
  // Set when the counter dies: the thread drops the rest of its batch and
  // ends. Atomic, as the thread reads it between bodies without the lock.
  std::atomic<bool> stop_now_{false};
  // What was learnt under the rules counted last, used by whichever thread
  // counts. Equal rules give the records that begin alike the same period
  // in any group, so groups with equal rules share what was learnt.
  std::vector<Learnt> learnt_;
  std::uint64_t uses_ = 0;
  // The places that the groups' tables name.
  PlaceStore places_;

  std::mutex mutex_;
  std::condition_variable work_;  // batches handed over, or stop_now_
  std::condition_variable idle_;  // every batch handed over is counted
  std::vector<Batch> handed_;     // handed over, not yet taken by the thread
  std::vector<Batch> spare_;      // counted, for the owner to fill again
  bool counting_ = false;         // the thread counts batches it took
  bool incomplete_ = false;       // the thread's under the lock, else the owner's
  platform::Thread thread_;       // last: it ends before the members above go
};

}  // namespace converter::formats
