// OrderedPool with scripted jobs: outcomes come back in submission order
// whatever order the jobs finish in, jobs given back or dropped are done
// again in their turn, and the owner does the jobs no worker has started.
// ByteBudget: a file waits for room or for its turn, the oldest never waits,
// and an interrupt sends the waiting files away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "formats/read/byte_budget.h"
#include "util/ordered_pool.h"

namespace {

using converter::formats::ByteBudget;

// Only a fault makes anything wait this long; the waits are bounded so that
// a fault fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(30);

// A job's outcome: the job and which call of it gave the outcome (1 for the
// first).
struct Outcome {
  std::size_t job = 0;
  int call = 0;
};

using Pool = converter::util::OrderedPool<std::size_t, Outcome>;

std::string text(const Outcome& outcome) { return std::to_string(outcome.job) + "/" + std::to_string(outcome.call); }

struct JobScript {
  // The job finishes only after these (later) jobs have finished.
  std::vector<std::size_t> after;
  // Its first call gives it back undone.
  bool give_back = false;
};

// What the jobs did, seen from every thread.
class Board {
 public:
  explicit Board(std::vector<JobScript> scripts)
      : scripts_(std::move(scripts)),
        calls_(scripts_.size(), 0),
        finished_(scripts_.size(), false),
        last_on_owner_(scripts_.size(), false) {}

  // The work function: follows job `job`'s script.
  std::optional<Outcome> work(std::size_t job) {
    std::unique_lock lock(mutex_);
    const int call = ++calls_[job];
    threads_.insert(std::this_thread::get_id());
    last_on_owner_[job] = std::this_thread::get_id() == owner_;
    const JobScript& script = scripts_[job];
    const bool in_time = changed_.wait_for(lock, kPatience, [&] {
      return std::all_of(script.after.begin(), script.after.end(), [&](std::size_t other) { return finished_[other]; });
    });
    if (!in_time) stuck_ = true;
    if (script.give_back && call == 1) return std::nullopt;
    finished_[job] = true;
    changed_.notify_all();
    return Outcome{job, call};
  }

  int calls(std::size_t job) {
    const std::lock_guard lock(mutex_);
    return calls_[job];
  }
  // Whether the last call of job `job` was on the owner's thread.
  bool last_on_owner(std::size_t job) {
    const std::lock_guard lock(mutex_);
    return last_on_owner_[job];
  }
  // Whether only the owner's thread did jobs.
  bool owner_only() {
    const std::lock_guard lock(mutex_);
    return threads_.size() == 1 && threads_.count(owner_) == 1;
  }
  // Whether a job waited in vain for the jobs it waits for.
  bool stuck() {
    const std::lock_guard lock(mutex_);
    return stuck_;
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  const std::vector<JobScript> scripts_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> calls_;
  std::vector<bool> finished_;
  std::vector<bool> last_on_owner_;
  std::set<std::thread::id> threads_;
  bool stuck_ = false;
};

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

struct PoolCase {
  const char* name;
  std::size_t threads;
  std::size_t max_jobs;
  std::size_t startable;  // workers the system lets the pool start
  std::vector<JobScript> jobs;
  std::vector<std::string> outcomes;  // in the order taken: "job/call"
};

void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

class Scripted : public testing::TestWithParam<PoolCase> {};

// The jobs are submitted as room allows and every outcome is taken.
TEST_P(Scripted, OutcomesComeInSubmissionOrder) {
  const PoolCase& param = GetParam();
  Board board(param.jobs);
  std::size_t asked = 0;
  std::vector<std::string> outcomes;
  {
    Pool pool({.threads = param.threads,
               .max_jobs = param.max_jobs,
               .may_start_worker = [&asked, &param] { return asked++ < param.startable; }},
              [&board](std::size_t& job, Pool::Context&) { return board.work(job); });
    std::size_t submitted = 0;
    while (outcomes.size() < param.jobs.size()) {
      while (submitted < param.jobs.size() && pool.room() > 0) pool.submit(submitted++);
      outcomes.push_back(text(pool.take()));
    }
    EXPECT_EQ(pool.size(), 0U);
    EXPECT_LE(pool.threads(), std::min(param.threads, param.startable));
    if (param.threads > 0 && param.startable > 0) {
      EXPECT_GE(pool.threads(), 1U);
    }
  }
  EXPECT_EQ(outcomes, param.outcomes);
  EXPECT_FALSE(board.stuck()) << "a job waited in vain for later jobs";
  for (std::size_t job = 0; job < param.jobs.size(); ++job) {
    EXPECT_EQ(board.calls(job), param.jobs[job].give_back ? 2 : 1) << "job " << job;
  }
  if (param.threads == 0 || param.startable == 0) {
    EXPECT_TRUE(board.owner_only()) << "a job was done off the owner's thread";
  }
  if (param.threads > 0 && param.startable == 0) {
    EXPECT_GT(asked, 0U) << "the pool never tried to start a worker";
  }
}

// Jobs that wait for later jobs need a thread besides the one that does them:
// rows with such jobs let workers start.
INSTANTIATE_TEST_SUITE_P(
    OrderedPool, Scripted,
    testing::Values(
        PoolCase{"NoThreads", 0, 3, kAll, {{}, {{}, true}, {}, {}, {{}, true}}, {"0/1", "1/2", "2/1", "3/1", "4/2"}},
        // Jobs 1 to 3 finish before job 0, jobs 5 to 7 before job 4.
        PoolCase{"LaterJobsFinishFirst",
                 2,
                 4,
                 kAll,
                 {{{1, 2, 3}}, {}, {}, {}, {{5, 6, 7}}, {}, {{}, true}, {}},
                 {"0/1", "1/1", "2/1", "3/1", "4/1", "5/1", "6/2", "7/1"}},
        // Job 0 is given back while the owner may be waiting for it.
        PoolCase{"GivenBackJobsComeInTheirTurn",
                 3,
                 4,
                 kAll,
                 {{{1, 2}, true}, {{}, true}, {{}, true}, {}, {{5}, true}, {}},
                 {"0/2", "1/2", "2/2", "3/1", "4/2", "5/1"}},
        PoolCase{
            "NoWorkerCanStart", 4, 4, 0, {{}, {}, {{}, true}, {}, {}, {}}, {"0/1", "1/1", "2/2", "3/1", "4/1", "5/1"}},
        PoolCase{"OneWorkerCanStart",
                 4,
                 2,
                 1,
                 {{}, {{}, true}, {}, {}, {{}, true}, {}},
                 {"0/1", "1/2", "2/1", "3/1", "4/2", "5/1"}}),
    [](const testing::TestParamInfo<PoolCase>& test) { return std::string(test.param.name); });

// A pause drops the outcomes chosen (their jobs are done again) and keeps the
// others (not done again); until resume() the owner does the jobs.
TEST(OrderedPool, PauseDropsChosenOutcomes) {
  Board board({{{1, 2, 3, 4, 5}}, {}, {}, {}, {}, {}});
  Pool pool({.threads = 2, .max_jobs = 6}, [&board](std::size_t& job, Pool::Context&) { return board.work(job); });
  for (std::size_t job = 0; job < 6; ++job) pool.submit(job);
  // Job 0 finishes after all the others.
  EXPECT_EQ(text(pool.take()), "0/1");
  pool.pause_and_reset([](const Outcome& outcome) { return outcome.job % 2 == 1; });
  EXPECT_EQ(text(pool.take()), "1/2");
  EXPECT_TRUE(board.last_on_owner(1)) << "a worker did a job during the pause";
  EXPECT_EQ(board.calls(3), 1) << "a worker did a job during the pause";
  EXPECT_EQ(board.calls(5), 1) << "a worker did a job during the pause";
  pool.resume();
  std::vector<std::string> rest(4);
  for (std::string& outcome : rest) outcome = text(pool.take());
  EXPECT_EQ(rest, (std::vector<std::string>{"2/1", "3/2", "4/1", "5/2"}));
  for (std::size_t job = 0; job < 6; ++job) EXPECT_EQ(board.calls(job), job % 2 == 1 ? 2 : 1) << "job " << job;
  EXPECT_FALSE(board.stuck());
}

// Destroying the pool lets the job in progress see Context::stopping(); the
// outcomes not taken are dropped.
TEST(OrderedPool, DestroyedWhileAJobRuns) {
  std::promise<void> started;
  std::atomic<bool> saw_stop{false};
  {
    Pool pool({.threads = 1, .max_jobs = 3}, [&](std::size_t& job, Pool::Context& context) {
      if (job == 1) {
        started.set_value();
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!context.stopping() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        saw_stop = context.stopping();
      }
      return std::optional(Outcome{job, 1});
    });
    for (std::size_t job = 0; job < 3; ++job) pool.submit(job);
    EXPECT_EQ(text(pool.take()), "0/1");
    // Job 1 is done by the worker: the owner takes no more.
    ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
  }
  EXPECT_TRUE(saw_stop);
}

// Runs budget.reserve(number, bytes) on a thread of its own. The result:
// whether it succeeded, and the stage the test had reached when it
// returned.
std::future<std::pair<bool, int>> reserve_on_thread(ByteBudget& budget, std::uint64_t number, std::size_t bytes,
                                                    const std::atomic<int>& stage) {
  return std::async(std::launch::async, [&budget, &stage, number, bytes] {
    const bool reserved = budget.reserve(number, bytes);
    return std::pair{reserved, stage.load()};
  });
}

// Returns once `readers` threads are in budget.reserve(): what the test does
// next happens while they wait.
void await_waiting(const ByteBudget& budget, std::size_t readers) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (budget.waiting() < readers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(budget.waiting(), readers);
}

// The result of reserve_on_thread(); a reserve() that does not return in
// time fails the test and is sent away.
std::pair<bool, int> result(ByteBudget& budget, std::future<std::pair<bool, int>>& reservation) {
  if (reservation.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "reserve() still waits";
    budget.interrupt();
  }
  return reservation.get();
}

// A file waits until its bytes fit or until it is the oldest not taken;
// the oldest file never waits, whatever its size.
TEST(ByteBudget, AFileWaitsForRoomOrItsTurn) {
  ByteBudget budget(100);
  std::atomic<int> stage{0};
  auto oldest = reserve_on_thread(budget, 0, 80, stage);
  EXPECT_EQ(result(budget, oldest), std::pair(true, 0));

  // 80 + 50 do not fit until file 0 keeps only 30 of its 80 bytes.
  auto second = reserve_on_thread(budget, 1, 50, stage);
  await_waiting(budget, 1);
  stage = 1;
  budget.settle(80, 30);
  EXPECT_EQ(result(budget, second), std::pair(true, 1));

  // 500 bytes never fit: file 2 waits for its turn, which comes when file 1
  // is taken (keeping nothing), not with the room made before.
  auto large = reserve_on_thread(budget, 2, 500, stage);
  await_waiting(budget, 1);
  stage = 2;
  budget.settle(50, 0);
  stage = 3;
  budget.taken(30);
  stage = 4;
  budget.taken(0);
  EXPECT_EQ(result(budget, large), std::pair(true, 4));

  // File 2 is the oldest now and holds 500 bytes: file 3 waits until they
  // are dropped.
  auto after_large = reserve_on_thread(budget, 3, 10, stage);
  await_waiting(budget, 1);
  stage = 5;
  budget.release(500);
  EXPECT_EQ(result(budget, after_large), std::pair(true, 5));
}

// While the budget is interrupted, every file but the oldest is sent away,
// those waiting already too; after resume() files wait for room again.
TEST(ByteBudget, AnInterruptSendsWaitingFilesAway) {
  ByteBudget budget(100);
  std::atomic<int> stage{0};
  auto full = reserve_on_thread(budget, 0, 100, stage);
  EXPECT_EQ(result(budget, full), std::pair(true, 0));
  auto waiting = reserve_on_thread(budget, 1, 10, stage);
  await_waiting(budget, 1);
  stage = 1;
  budget.interrupt();
  EXPECT_EQ(result(budget, waiting), std::pair(false, 1));
  // Even bytes that fit are refused, except to the oldest file.
  budget.release(100);
  auto fitting = reserve_on_thread(budget, 1, 10, stage);
  EXPECT_EQ(result(budget, fitting), std::pair(false, 1));
  auto oldest = reserve_on_thread(budget, 0, 200, stage);
  EXPECT_EQ(result(budget, oldest), std::pair(true, 1));
  budget.resume();
  auto after = reserve_on_thread(budget, 1, 10, stage);
  await_waiting(budget, 1);
  stage = 2;
  budget.release(200);
  EXPECT_EQ(result(budget, after), std::pair(true, 2));
}

}  // namespace
