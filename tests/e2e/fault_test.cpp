// End-to-end: the program under faults of the machine (a full disk, a kill,
// files that vanish, few descriptors, little address space) and under hostile
// input. Each test makes its fault itself and cleans up after it; a fault
// that this machine does not allow is skipped with the reason.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::Block;
using e2e::files_read;
using e2e::good_read;
using e2e::import_file;
using e2e::rejected_read;
using e2e::run_in;
using e2e::sorted;
using e2e::split_run;
using test_support::read_file;
using test_support::run_process;
using test_support::TempDir;
using test_support::write_file;

// A wrapper script exits with this status when it cannot set up its fault;
// the test is then skipped with what the script wrote to standard error.
constexpr int kCannotSetUp = 77;

// The POSIX shell that sets up a fault, or an empty path (on Windows, or
// when there is none).
fs::path posix_shell() { return e2e::is_windows() ? fs::path() : e2e::find_on_path("sh"); }

// Why a run under `ulimit -v` cannot be made here, or nullptr when it can.
const char* why_no_address_limit(const fs::path& sh) {
  if (sh.empty()) return "needs a POSIX shell with ulimit";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read on the test's only thread
  if (std::getenv("DATEV_LODAS_SANITIZER_BUILD") != nullptr) {
    return "the sanitizer build reserves terabytes of address space for its shadow memory and cannot start under "
           "ulimit -v";
  }
  return nullptr;
}

// Movement data of about `size` bytes: whole records, each ending in CR LF.
std::string movement_data(std::size_t size, int client) {
  const std::string record = "10;01.10.2025;" + std::to_string(10000 + client) + ";101;1;151,50;\r\n";
  std::string data;
  data.reserve(size + record.size());
  while (data.size() < size) data += record;
  return data;
}

std::uint64_t line_feeds(std::string_view bytes) {
  return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// The names of the summary files in `folder`, sorted.
std::vector<std::string> summary_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("Zusammenfassung")) names.push_back(name);
  }
  return sorted(std::move(names));
}

// ---- A full disk ------------------------------------------------------------

// A tmpfs of 1 MiB mounted on a folder for the length of a test.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path where) : where_(std::move(where)) {
    fs::create_directories(where_);
    if (e2e::find_on_path("mount").empty() || e2e::find_on_path("umount").empty()) {
      reason_ = "mount and umount are not installed";
      return;
    }
    const auto mounted =
        run_process("mount", {.args = {"-t", "tmpfs", "-o", "size=1m,mode=0777", "tmpfs", where_.string()}});
    if (mounted.exit_code != 0) {
      reason_ = "cannot mount a tmpfs here (needs root): " + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (!mounted_) return;
    const auto unmounted = run_process("umount", {.args = {where_.string()}});
    EXPECT_EQ(unmounted.exit_code, 0) << "cannot unmount " << where_ << ": " << unmounted.err;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string reason_;
};

struct DiskFullCase {
  const char* name;
  bool earlier_summaries;  // every summary name holds a file of an earlier run
};

void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.name; }

class DiskFull : public testing::TestWithParam<DiskFullCase> {};

// The disk fills up while the second summary file is written: the run ends
// with status 1 and the system's storage-full error, every summary keeps the
// content of the earlier run (or does not exist, as before), also the one
// whose new content was complete, the groups after it are not written, and
// no temporary file is left behind.
TEST_P(DiskFull, WhileASummaryIsWritten) {
  if (e2e::is_windows()) GTEST_SKIP() << "needs a tmpfs mount";
  TempDir dir;
  const fs::path work = dir / "disk";
  const SmallDisk disk(work);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();

  // Four clients with 180,000 bytes of movement data each: the import files
  // take 176 of the disk's 256 pages, so one summary (44 pages) fits into
  // what is left and a second does not, whichever group comes first.
  std::map<std::string, std::string> earlier;  // name -> content before the run
  for (int client = 1; client <= 4; ++client) {
    const auto import = import_file("4711", std::to_string(client), movement_data(180000, client));
    write_file(work / ("client" + std::to_string(client) + ".csv"), import.bytes());
    const std::string name = "Zusammenfassung_4711_" + std::to_string(client) + ".csv";
    if (GetParam().earlier_summaries) {
      earlier[name] = "earlier run " + std::to_string(client) + "\r\n";
      write_file(work / name, earlier[name]);
    }
  }

  const auto result = run_process(e2e::program_path(), {.cwd = work});
  EXPECT_EQ(result.exit_code, 1);
  const std::string report = "Error: IoError occurred\n\nCaused by:\n    No space left on device (os error 28)\n";
  ASSERT_TRUE(result.err.ends_with(report)) << result.err;
  // log.txt lies on the same disk: when its last lines found no room, the
  // logging facility has said so before the report, and the file holds a
  // beginning of what the console showed.
  std::string_view before = std::string_view(result.err).substr(0, result.err.size() - report.size());
  while (!before.empty()) {
    const std::string_view line = before.substr(0, before.find('\n'));
    EXPECT_NE(line.find("log.txt"), std::string_view::npos) << result.err;
    before.remove_prefix(std::min(before.size(), line.size() + 1));
  }
  const std::string log = read_file(work / "log.txt");
  EXPECT_EQ(result.out.substr(0, log.size()), log);

  const auto run = split_run(result.out);
  ASSERT_EQ(run.writes.size(), 2U) << result.out;
  const std::string exists_record = "    File already exists, overwriting it";
  // The first summary's temporary file was complete...
  const auto& [complete, complete_records] = run.writes[0];
  std::vector<std::string> written = {"    Wrote " + std::to_string(line_feeds(movement_data(180000, 1))) + " entries"};
  if (GetParam().earlier_summaries) written.insert(written.begin(), exists_record);
  EXPECT_EQ(complete_records, written);
  // ...the second found no room: no "Wrote" record for it, the error record
  // last, and nothing after it.
  std::vector<std::string> failed = {e2e::write_failure(run.writes[1].first, "No space left on device (os error 28)")};
  if (GetParam().earlier_summaries) failed.insert(failed.begin(), exists_record);
  EXPECT_EQ(run.writes[1].second, failed);
  // Every summary name is as it was before the run, the first one too, and
  // no temporary file is left.
  std::vector<std::string> expected_names;
  for (const auto& [name, content] : earlier) {
    EXPECT_EQ(read_file(work / name), content) << name;
    expected_names.push_back(name);
  }
  EXPECT_EQ(summary_names(work), sorted(expected_names));
}

INSTANTIATE_TEST_SUITE_P(Fault, DiskFull,
                         testing::Values(DiskFullCase{"SummariesOfAnEarlierRun", true},
                                         DiskFullCase{"NewSummaries", false}),
                         [](const testing::TestParamInfo<DiskFullCase>& test) { return std::string(test.param.name); });

// ---- A kill during the read phase ------------------------------------------

// Seconds since 1970 of a "YYYY-MM-DD HH:MM:SS" stamp (the calendar of the
// stamp; only differences are used).
std::int64_t stamp_seconds(std::string_view stamp) {
  const auto number = [&](std::size_t pos, std::size_t len) {
    std::int64_t n = 0;
    for (const char c : stamp.substr(pos, len)) n = n * 10 + (c - '0');
    return n;
  };
  std::int64_t y = number(0, 4);
  const std::int64_t m = number(5, 2);
  const std::int64_t d = number(8, 2);
  // Days from civil (proleptic Gregorian calendar).
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = y / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + number(11, 2) * 3600 + number(14, 2) * 60 + number(17, 2);
}

// The program is killed while it reads many large files. No summary file is
// touched (they are written only after the read phase), and log.txt holds
// every record that the console showed, except at most those of the last
// moments: the log file's buffer is flushed every second.
TEST(Fault, KilledDuringALongReadPhase) {
  const fs::path sh = posix_shell();
  if (sh.empty()) GTEST_SKIP() << "needs a POSIX shell and kill";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read on the test's only thread
  if (std::getenv("DATEV_LODAS_THREAD_SANITIZER_BUILD") != nullptr) {
    GTEST_SKIP() << "ThreadSanitizer checks every byte that a read brings into memory, which slows reading by a "
                    "factor the test's few seconds are not made for";
  }
  TempDir dir;
  dir.write("good.csv", import_file("4711", "1", "1;a\r\n").bytes());
  dir.write("sub/good.txt", import_file("4711", "2", "1;a\r\n").bytes());
  dir.write("Zusammenfassung_4711_1.csv", "from an earlier run\r\n");
  // One sparse file of 64 MiB under 5,000 names: each name is read whole
  // and rejected, as it holds no consultant number. Each read is short even
  // on a busy machine, so that records keep coming, and all of them take far
  // longer than the test lets the program run, even on a fast one.
  const fs::path first = dir / "big" / "big0000.csv";
  write_file(first, "");
  fs::resize_file(first, std::uintmax_t{64} << 20);
  for (int i = 1; i < 5000; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, 4 - name.size(), '0');
    fs::create_hard_link(first, dir / "big" / ("big" + name + ".csv"));
  }

  const auto result =
      run_in(dir, {.wrapper = {sh.string(), "-c",
                               "\"$0\" \"$@\" & pid=$!; sleep 6; kill -KILL \"$pid\"; wait \"$pid\" 2>/dev/null"}});
  EXPECT_EQ(result.exit_code, 128 + 9) << "the program was not killed: " << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("Reading file big"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Reading files finished"), std::string::npos) << "the read phase ended before the kill";

  EXPECT_EQ(summary_names(dir.path()), std::vector<std::string>{"Zusammenfassung_4711_1.csv"});
  EXPECT_EQ(dir.read("Zusammenfassung_4711_1.csv"), "from an earlier run\r\n");

  // log.txt is a beginning of standard output, and it reaches at least to
  // the end of the last record stamped three seconds or more before the last
  // record on the console (one second for the flusher, and the rest for the
  // whole-second stamps and a busy machine).
  const std::string log = dir.read("log.txt");
  ASSERT_EQ(result.out.substr(0, log.size()), log);
  const auto messages = e2e::messages_of(result.out);  // checks the stamps
  ASSERT_FALSE(messages.empty());
  ASSERT_TRUE(result.out.ends_with('\n'));
  const std::int64_t last =
      stamp_seconds(std::string_view(result.out).substr(result.out.rfind('\n', result.out.size() - 2) + 1));
  std::size_t must_hold = 0;
  for (std::size_t pos = 0; pos < result.out.size();) {
    const std::size_t end = result.out.find('\n', pos) + 1;
    if (stamp_seconds(std::string_view(result.out).substr(pos, 19)) <= last - 3) must_hold = end;
    pos = end;
  }
  ASSERT_GT(must_hold, 0U) << "the run did not last long enough to show the flushing";
  EXPECT_GE(log.size(), must_hold) << "log.txt lags behind the console by more than the flush interval";
}

// The stamp that a log line shows for `time`.
std::string local_stamp(std::chrono::system_clock::time_point time) {
  std::tm tm{};
  EXPECT_TRUE(converter::platform::local_time(std::chrono::system_clock::to_time_t(time), tm));
  char text[32] = {};
  EXPECT_GT(std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm), 0U);
  return text;
}

// Standard output stalls (a pipe that nobody reads, like a console whose
// output the user has paused by selecting text): the program blocks on a
// console line and is killed seconds later. log.txt still holds every line
// that the console received, except at most those of the last two seconds
// before the kill, as its buffer is flushed every second whatever standard
// output does.
TEST(Fault, LogKeepsUpWhileTheConsoleStalls) {
  TempDir dir;
  // About 4,500 records, several times what a pipe holds.
  for (int i = 0; i < 1500; ++i) {
    dir.write("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".csv",
              import_file("4711", std::to_string(i % 5), "1;a\r\n").bytes());
  }
  const auto result = run_in(dir, {.kill_after = std::chrono::seconds(6)});
  ASSERT_TRUE(result.killed_at.has_value()) << "the run ended on its own; standard output did not stall";
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.find("#### Writing files:"), std::string::npos) << "standard output did not stall";

  // The whole lines that the console received; log.txt is a beginning of
  // them and reaches at least to the end of the last line stamped three
  // seconds or more before the kill (two seconds, and one for the whole-
  // second stamps).
  const std::string shown = result.out.substr(0, result.out.rfind('\n') + 1);
  const std::string log = dir.read("log.txt");
  ASSERT_EQ(shown.substr(0, log.size()), log);
  const std::int64_t killed = stamp_seconds(local_stamp(*result.killed_at));
  std::size_t must_hold = 0;
  for (std::size_t pos = 0; pos < shown.size();) {
    const std::size_t end = shown.find('\n', pos) + 1;
    if (stamp_seconds(std::string_view(shown).substr(pos, 19)) <= killed - 3) must_hold = end;
    pos = end;
  }
  ASSERT_GT(must_hold, 0U) << "no console line is older than three seconds";
  EXPECT_GE(log.size(), must_hold) << "log.txt lags behind the stalled console by " << must_hold - log.size()
                                   << " bytes";
}

// ---- A kill during the write phase -----------------------------------------

// Runs the program in the background and kills it as soon as the file given
// as the first argument holds its first bytes (or when the program ends
// before that).
constexpr const char* kKillOnceFileIsWritten = R"sh(
watched=$1
shift
"$@" &
pid=$!
until [ -s "$watched" ]; do
  kill -0 "$pid" 2>/dev/null || break
done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
)sh";

// The program is killed while it writes a large summary file (128 MiB of
// movement data), at the moment its temporary file has its first bytes:
// every summary holds either its previous content or the whole of its new
// content, never a beginning of it, and while the temporary files are still
// being written every summary holds its previous content. A kill that comes too late for the
// large file (after it is in place) proves nothing, so the run is repeated
// up to three times until the kill finds its temporary file.
TEST(Fault, KilledDuringALongWritePhase) {
  const fs::path sh = posix_shell();
  if (sh.empty()) GTEST_SKIP() << "needs a POSIX shell and kill";
  TempDir dir;
  const auto large = import_file("4711", "1", "");
  dir.write("large.csv", large.bytes());
  fs::resize_file(dir / "large.csv", large.bytes().size() + (std::uintmax_t{128} << 20));  // zeros
  const std::string large_summary = dir.read("large.csv");  // one import file: the same bytes
  std::map<std::string, std::string> new_content = {{"Zusammenfassung_4711_1.csv", large_summary}};
  for (int client = 2; client <= 4; ++client) {
    const auto small = import_file("4711", std::to_string(client), movement_data(1000, client));
    dir.write("small" + std::to_string(client) + ".csv", small.bytes());
    new_content["Zusammenfassung_4711_" + std::to_string(client) + ".csv"] = small.bytes();
  }
  const std::string temporary = "Zusammenfassung_4711_1.csv.partial";

  bool killed_while_writing = false;
  for (int attempt = 1; attempt <= 3 && !killed_while_writing; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    std::map<std::string, std::string> old_content;
    for (const auto& [name, content] : new_content) {
      old_content[name] = "earlier run of " + name + "\r\n";
      dir.write(name, old_content[name]);
    }
    fs::remove(dir / temporary);

    const auto result = run_in(dir, {.wrapper = {sh.string(), "-c", kKillOnceFileIsWritten, "sh", temporary}});
    EXPECT_EQ(result.err, "");
    for (const auto& [name, content] : new_content) {
      const std::string now = dir.read(name);
      // Compared without printing megabytes on a mismatch.
      EXPECT_TRUE(now == old_content[name] || now == content)
          << name << " holds " << now.size() << " bytes, neither its old nor its new content";
    }
    killed_while_writing = dir.exists(temporary);
    if (killed_while_writing) {
      EXPECT_LE(fs::file_size(dir / temporary), large_summary.size());
      // Killed while the temporary files were written (the large one was
      // incomplete): no summary has been replaced yet, whatever the order.
      if (fs::file_size(dir / temporary) < large_summary.size()) {
        for (const auto& [name, content] : old_content) EXPECT_EQ(dir.read(name), content) << name;
      }
    }
  }
  EXPECT_TRUE(killed_while_writing) << "the kill never came while the large summary was written";
}

// ---- A file that vanishes between the listing and the open ------------------

// Runs the program with its standard output on a pipe that is already full
// up to the room for its first two records (the banner and "#### Reading
// files:", 113 bytes). The program then blocks on its third record, the
// "Reading file" record of its first candidate, which is logged before that
// file is opened; by then the listing of the working folder has been read
// from the system. While it blocks, the script runs the action given as its
// first argument, then empties the pipe (dropping the filler) and waits for
// the program.
constexpr const char* kBlockOnFirstCandidate = R"sh(
action=$1
shift
fail() { echo "$1" >&2; exit 77; }
[ "$(getconf PAGESIZE)" = 4096 ] || fail "the pipe filler assumes pages of 4096 bytes"
fifo=$(mktemp -u) && mkfifo "$fifo" || fail "cannot make a FIFO"
exec 3<>"$fifo" 4<"$fifo"
rm -f "$fifo"
# 15 full pages and 3,976 bytes of the 16th: 120 bytes of room.
timeout 10 head -c 65416 /dev/zero >&3 || fail "cannot fill a pipe of 64 KiB"
"$@" >&3 &
pid=$!
exec 3>&-
tries=0
until case "$(cat "/proc/$pid/wchan" 2>/dev/null)" in *pipe_write) true ;; *) false ;; esac; do
  tries=$((tries + 1))
  if [ "$tries" -gt 600 ]; then
    kill -KILL "$pid"
    fail "the program did not block on its full standard output (/proc/PID/wchan)"
  fi
  sleep 0.05
done
eval "$action"
tail -c +65417 <&4 &
exec 4<&-
wait "$pid"
status=$?
wait
exit "$status"
)sh";

struct BetweenListingAndOpenCase {
  const char* name;
  const char* action;  // shell command run while the program blocks
  bool unprivileged;   // the action needs a user that permissions apply to
  const char* warning;
};

// Whether this process may read a file that nobody may read (root may).
bool permissions_do_not_apply(const TempDir& dir) {
  const fs::path probe = dir / "probe";
  write_file(probe, "x");
  fs::permissions(probe, fs::perms::none);
  const bool readable = std::ifstream(probe).is_open();
  fs::remove(probe);
  return readable;
}

void PrintTo(const BetweenListingAndOpenCase& c, std::ostream* os) { *os << c.name; }

class BetweenListingAndOpen : public testing::TestWithParam<BetweenListingAndOpenCase> {};

// The files gone*.* are listed by the walk and then removed or made
// unreadable before the program opens them: each is announced, warned about
// with the system's error and skipped; the rest is merged.
TEST_P(BetweenListingAndOpen, FileIsWarnedAboutAndSkipped) {
  const auto& param = GetParam();
  const fs::path sh = posix_shell();
  if (sh.empty()) GTEST_SKIP() << "needs a POSIX shell, FIFOs and /proc";
  TempDir dir;
  std::vector<std::string> wrapper = {sh.string(), "-c", kBlockOnFirstCandidate, "sh", param.action};
  if (param.unprivileged && permissions_do_not_apply(dir)) {
    const auto user = e2e::unprivileged(dir);
    if (!user.skip_reason.empty()) GTEST_SKIP() << user.skip_reason;
    wrapper.insert(wrapper.end(), user.wrapper.begin(), user.wrapper.end());
  }
  dir.write("gone1.csv", import_file("4711", "1", "1;a\r\n").bytes());
  dir.write("gone2.txt", import_file("4711", "2", "1;a\r\n").bytes());
  const auto kept = import_file("4711", "3", "1;a\r\n2;b\r\n");
  dir.write("keep/kept.csv", kept.bytes());

  // Read-ahead off: readers would have opened the files before the first
  // "Reading file" record, while this test needs the moment between the
  // walk's listing and the open, which only a run that reads each file in
  // its turn has.
  const auto result = run_in(dir, {.env = {{"DATEV_LODAS_READERS", "1"}}, .wrapper = wrapper});
  if (result.exit_code == kCannotSetUp) GTEST_SKIP() << result.err;
  e2e::expect_ok(dir, result);
  const auto run = split_run(result.out);
  EXPECT_EQ(sorted(run.reads), sorted(std::vector<Block>{e2e::log_txt_block(), good_read("kept.csv", 2, "csv"),
                                                         rejected_read("gone1.csv", param.warning),
                                                         rejected_read("gone2.txt", param.warning)}));
  EXPECT_EQ(run.statistics.at(0), files_read(4));
  EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{"Zusammenfassung_4711_3.csv"});
  EXPECT_EQ(dir.read("Zusammenfassung_4711_3.csv"), kept.bytes());
}

INSTANTIATE_TEST_SUITE_P(
    Fault, BetweenListingAndOpen,
    testing::Values(BetweenListingAndOpenCase{"Removed", "rm -f -- gone*", false,
                                              "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
                    BetweenListingAndOpenCase{
                        "MadeUnreadable", "chmod 000 gone*", true,
                        "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }"}),
    [](const testing::TestParamInfo<BetweenListingAndOpenCase>& test) { return std::string(test.param.name); });

// log.txt cannot be opened as the run starts (a FIFO without a reader takes
// no writer) and can be from the third record on (the FIFO is removed while
// the program blocks on that record): the two records before it were kept
// and come first, so that log.txt holds the whole run; each failed open was
// reported.
TEST(Fault, LogFileThatOpensLateHoldsTheWholeRun) {
  const fs::path sh = posix_shell();
  if (sh.empty()) GTEST_SKIP() << "needs a POSIX shell, FIFOs and /proc";
  TempDir dir;
  const auto a = import_file("4711", "12", "1;x\r\n");
  dir.write("a.csv", a.bytes());
  const auto made = run_process(sh.string(), {.cwd = dir.path(), .args = {"-c", "mkfifo log.txt"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  const auto result = run_in(dir, {.wrapper = {sh.string(), "-c", kBlockOnFirstCandidate, "sh", "rm -f log.txt"}});
  if (result.exit_code == kCannotSetUp) GTEST_SKIP() << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string report = "datev_lodas: cannot open log.txt: No such device or address (os error 6)\n";
  EXPECT_EQ(result.err, report + report);
  ASSERT_TRUE(fs::is_regular_file(dir / "log.txt"));
  EXPECT_EQ(dir.read("log.txt"), result.out);
  // The FIFO was no candidate, and the new log.txt came after the listing.
  const auto run = split_run(result.out);
  EXPECT_EQ(run.prologue, e2e::kPrologue);
  EXPECT_EQ(run.reads, std::vector<Block>{good_read("a.csv", 1, "csv")});
  EXPECT_EQ(run.finished, e2e::finished(1));
  EXPECT_EQ(dir.read("Zusammenfassung_4711_12.csv"), a.bytes());
}

// A FIFO named like an import file would block a reader until someone
// writes to it, and a device may never end; only regular files are read, so
// both are passed over without a trace. (Run under a time limit, so that a
// regression fails instead of hanging.)
TEST(Fault, FifoAndDeviceNamedLikeImportsAreNotOpened) {
  const fs::path sh = posix_shell();
  if (sh.empty()) GTEST_SKIP() << "needs a POSIX shell, mkfifo and mknod";
  TempDir dir;
  const auto good = import_file("4711", "1", "1;a\r\n");
  dir.write("good.csv", good.bytes());
  const auto made = run_process(
      sh.string(), {.cwd = dir.path(), .args = {"-c", "mkfifo pipe.csv && mkdir sub && mkfifo sub/pipe.txt"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // A character device that never ends (like /dev/zero), where mknod is
  // allowed (as root); the expectations are the same without it.
  (void)run_process(sh.string(), {.cwd = dir.path(), .args = {"-c", "mknod zero.csv c 1 5 2>/dev/null; true"}});

  const auto result = run_in(dir, {.wrapper = {sh.string(), "-c", "exec timeout 60 \"$0\" \"$@\""}});
  e2e::expect_ok(dir, result);
  const auto run = split_run(result.out);
  EXPECT_EQ(sorted(run.reads), sorted(std::vector<Block>{e2e::log_txt_block(), good_read("good.csv", 1, "csv")}));
  EXPECT_EQ(run.statistics.at(0), files_read(2));
  EXPECT_EQ(dir.read("Zusammenfassung_4711_1.csv"), good.bytes());
}

struct OutputNameCase {
  const char* name;
  bool at_log;          // the object is at log.txt, else at the summary name
  const char* make;     // shell command that puts the object in place
  const char* wrapper;  // shell command that runs the program ("$0" "$@")
  int status;
  const char* cause;  // the error of the open, as displayed
};

void PrintTo(const OutputNameCase& c, std::ostream* os) { *os << c.name; }

class OutputName : public testing::TestWithParam<OutputNameCase> {};

// A FIFO or a device at log.txt or at a summary name: the open for writing
// never waits for a reader, and only a regular file is written to. At
// log.txt the failed open is reported for every record and the run goes on
// with its console copy; at a summary name the run ends with the I/O error
// before anything is written. (Run under a time limit, so that a regression
// fails instead of hanging.)
TEST_P(OutputName, TakenByAFifoOrADevice) {
  const auto& param = GetParam();
  const fs::path sh = posix_shell();
  if (sh.empty()) GTEST_SKIP() << "needs a POSIX shell, mkfifo and mknod";
  TempDir dir;
  const auto good = import_file("4711", "1", "1;a\r\n");
  dir.write("a.csv", good.bytes());
  const auto made = run_process(sh.string(), {.cwd = dir.path(), .args = {"-c", param.make}});
  if (made.exit_code != 0) GTEST_SKIP() << "cannot make the object here (mknod needs root): " << made.err;

  const auto result = run_in(dir, {.env = {{"DATEV_LODAS_BACKTRACE", std::nullopt}},
                                   .wrapper = {sh.string(), "-c", std::string("exec timeout 60 ") + param.wrapper}});
  EXPECT_EQ(result.exit_code, param.status) << result.err;
  const auto messages = e2e::messages_of(result.out);
  if (param.at_log) {
    EXPECT_FALSE(fs::is_regular_file(dir / "log.txt"));
    std::string reports;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      reports += "datev_lodas: cannot open log.txt: " + std::string(param.cause) + "\n";
    }
    EXPECT_EQ(result.err, reports);
    EXPECT_EQ(dir.read("Zusammenfassung_4711_1.csv"), good.bytes());
  } else {
    EXPECT_EQ(result.err, "Error: IoError occurred\n\nCaused by:\n    " + std::string(param.cause) + "\n");
    EXPECT_EQ(dir.read("log.txt"), result.out);
    const auto run = split_run(result.out);
    EXPECT_EQ(run.writes, (std::vector<Block>{{"Zusammenfassung_4711_1.csv",
                                               {"    File already exists, overwriting it",
                                                e2e::write_failure("Zusammenfassung_4711_1.csv", param.cause)}}}));
    EXPECT_FALSE(fs::is_regular_file(dir / "Zusammenfassung_4711_1.csv"));
    EXPECT_EQ(summary_names(dir.path()), std::vector<std::string>{"Zusammenfassung_4711_1.csv"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fault, OutputName,
    testing::Values(OutputNameCase{"FifoAtLogFile", true, "mkfifo log.txt", "\"$0\" \"$@\"", 0,
                                   "No such device or address (os error 6)"},
                    OutputNameCase{"FifoWithAReaderAtLogFile", true, "mkfifo log.txt", "\"$0\" \"$@\" 3<>log.txt", 0,
                                   "not a regular file"},
                    OutputNameCase{"DeviceAtLogFile", true, "mknod log.txt c 1 3", "\"$0\" \"$@\"", 0,
                                   "not a regular file"},
                    OutputNameCase{"FifoAtSummaryName", false, "mkfifo Zusammenfassung_4711_1.csv", "\"$0\" \"$@\"", 1,
                                   "No such device or address (os error 6)"},
                    OutputNameCase{"FifoWithAReaderAtSummaryName", false, "mkfifo Zusammenfassung_4711_1.csv",
                                   "\"$0\" \"$@\" 3<>Zusammenfassung_4711_1.csv", 1, "not a regular file"},
                    OutputNameCase{"DeviceAtSummaryName", false, "mknod Zusammenfassung_4711_1.csv c 1 3",
                                   "\"$0\" \"$@\"", 1, "not a regular file"}),
    [](const testing::TestParamInfo<OutputNameCase>& test) { return std::string(test.param.name); });

// ---- Few descriptors, long paths and little address space --------------------

// A tree whose deepest paths are longer than the system accepts (4,096
// bytes), walked with at most 32 descriptors: folder names of 200 bytes, 21
// levels. A file whose path is too long to open is announced, warned about
// and skipped; the folder whose path is too long to list is warned about and
// passed over; everything else is read and merged.
TEST(Fault, PathsLongerThanTheSystemAcceptsUnderFewDescriptors) {
  const fs::path sh = posix_shell();
  if (sh.empty()) GTEST_SKIP() << "needs a POSIX shell with ulimit and the POSIX path limit";
  TempDir dir;
  const auto top = import_file("1", "1", "1;a\r\n");
  const auto mid = import_file("1", "2", "1;a\r\n2;b\r\n");
  const auto deep = import_file("1", "3", "1;a\r\n2;b\r\n3;c\r\n");
  dir.write("top.csv", top.bytes());
  dir.write("mid.src", mid.bytes());
  dir.write("deep.src", deep.bytes());
  const std::string long_name = std::string(100, 'l') + ".csv";
  // Built with relative steps, as no absolute path may be that long.
  const auto built = run_process(sh.string(), {.cwd = dir.path(),
                                               .args = {"-c", R"sh(
set -e
name=$(printf '%200s' '' | tr ' ' d)
top=$(pwd)
i=0
while [ "$i" -lt 20 ]; do
  mkdir "$name"
  cd "$name"
  i=$((i + 1))
done
# Level 20: the folder's path has 4,021 bytes.
cp "$top/deep.src" deep.csv
cp "$top/deep.src" "$1"
mkdir "$name"
cp "$top/deep.src" "$name/lost.csv"
cd "$top"
for i in 1 2 3 4 5 6 7 8 9 10; do cd "$name"; done
cp "$top/mid.src" mid.csv
rm "$top/mid.src" "$top/deep.src"
)sh",
                                                        "sh", long_name}});
  // TempDir cannot remove paths that long; rm can.
  struct Cleanup {
    fs::path tree;
    ~Cleanup() { (void)run_process("rm", {.args = {"-rf", tree.string()}}); }
  } cleanup{dir / std::string(200, 'd')};
  ASSERT_EQ(built.exit_code, 0) << built.err;

  const auto result = run_in(dir, {.wrapper = {sh.string(), "-c", "ulimit -n 32 && exec \"$0\" \"$@\""}});
  e2e::expect_ok(dir, result);
  auto run = split_run(result.out);
  // The folder too long to list is warned about in its place in the walk,
  // after the record of whichever file came before it.
  std::vector<std::string> folder_warnings;
  for (auto& [name, lines] : run.reads) {
    for (auto line = lines.begin(); line != lines.end();) {
      if (line->starts_with("Error while reading folder ")) {
        folder_warnings.push_back(*line);
        line = lines.erase(line);
      } else {
        ++line;
      }
    }
  }
  std::string too_long = ".";
  for (int level = 0; level <= 20; ++level) too_long += "/" + std::string(200, 'd');
  EXPECT_EQ(folder_warnings,
            std::vector<std::string>{"Error while reading folder " + too_long +
                                     ", skipping it: Os { code: 36, kind: InvalidFilename, message: \"File name too "
                                     "long\" }"});
  EXPECT_EQ(sorted(run.reads),
            sorted(std::vector<Block>{
                e2e::log_txt_block(), good_read("top.csv", 1, "csv"), good_read("mid.csv", 2, "csv"),
                good_read("deep.csv", 3, "csv"),
                rejected_read(long_name, "Os { code: 36, kind: InvalidFilename, message: \"File name too long\" }")}));
  EXPECT_EQ(run.statistics.at(0), files_read(5));
  EXPECT_EQ(e2e::summary_files(dir), (std::vector<std::string>{"Zusammenfassung_1_1.csv", "Zusammenfassung_1_2.csv",
                                                               "Zusammenfassung_1_3.csv"}));
  EXPECT_EQ(dir.read("Zusammenfassung_1_1.csv"), top.bytes());
  EXPECT_EQ(dir.read("Zusammenfassung_1_2.csv"), mid.bytes());
  EXPECT_EQ(dir.read("Zusammenfassung_1_3.csv"), deep.bytes());
}

// Under a limit of 256 MiB of address space a file of 1 GiB cannot be held in
// memory: it is skipped with an OutOfMemory warning and the rest is merged.
TEST(Fault, LargeFileUnderLittleAddressSpace) {
  const fs::path sh = posix_shell();
  if (const char* reason = why_no_address_limit(sh)) GTEST_SKIP() << reason;
  TempDir dir;
  // A usable import file, made large by zeros at its end (a sparse file).
  dir.write("huge.csv", import_file("5", "6", "1;a\r\n").bytes());
  fs::resize_file(dir / "huge.csv", std::uintmax_t{1} << 30);
  const auto small = import_file("5", "7", "1;a\r\n2;b\r\n");
  dir.write("sub/small.txt", small.bytes());

  const auto result = run_in(dir, {.wrapper = {sh.string(), "-c", "ulimit -v 262144 && exec \"$0\" \"$@\""}});
  e2e::expect_ok(dir, result);
  const auto run = split_run(result.out);
  EXPECT_EQ(sorted(run.reads), sorted(std::vector<Block>{e2e::log_txt_block(), good_read("small.txt", 2, "txt"),
                                                         rejected_read("huge.csv", "Kind(OutOfMemory)")}));
  EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{"Zusammenfassung_5_7.txt"});
  EXPECT_EQ(dir.read("Zusammenfassung_5_7.txt"), small.bytes());
}

// A file that fits into the address space once but not twice: 150 MiB of
// header before a short body, under a limit of 256 MiB. Its header and body
// are kept as parts of the buffer it was read into, so it is merged like any
// other file.
TEST(Fault, FileThatFitsOnceButNotTwiceUnderLittleAddressSpace) {
  const fs::path sh = posix_shell();
  if (const char* reason = why_no_address_limit(sh)) GTEST_SKIP() << reason;
  TempDir dir;
  const std::string head = "[Allgemein]\r\nBeraterNr=5\r\nMandantenNr=6\r\n* ";
  const std::string tail = "\r\n[Bewegungsdaten]\r\n1;a\r\n";
  const std::uintmax_t size = std::uintmax_t{150} << 20;
  dir.write("large_header.csv", head);
  fs::resize_file(dir / "large_header.csv", size - tail.size());  // zeros, without taking disk space
  {
    std::ofstream out(dir / "large_header.csv", std::ios::binary | std::ios::app);
    out << tail;
  }
  ASSERT_EQ(fs::file_size(dir / "large_header.csv"), size);
  const auto small = import_file("5", "7", "1;a\r\n2;b\r\n");
  dir.write("sub/small.txt", small.bytes());

  const auto result = run_in(dir, {.wrapper = {sh.string(), "-c", "ulimit -v 262144 && exec \"$0\" \"$@\""}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto run = split_run(result.out);
  const auto large = std::find_if(run.reads.begin(), run.reads.end(),
                                  [](const Block& block) { return block.first == "large_header.csv"; });
  ASSERT_NE(large, run.reads.end()) << result.out;
  EXPECT_EQ(large->second, (std::vector<std::string>{"    Found 1 entries", "EXT: csv"}));
  ASSERT_EQ(e2e::summary_files(dir).size(), 2U);
  // The extension is that of whichever file the walk met last.
  const std::string ext = dir.exists("Zusammenfassung_5_7.txt") ? "txt" : "csv";
  EXPECT_EQ(dir.read("Zusammenfassung_5_7." + ext), small.bytes());
  EXPECT_EQ(fs::file_size(dir / ("Zusammenfassung_5_6." + ext)), size);
}

// Files read ahead never cost another file its memory: under a limit of 256
// MiB of address space, a file of 160 MiB among files of 120 MiB (that hold
// no consultant number) gives the same records with reader threads as when
// each file is read in its turn. Files of 120 MiB that come after the large
// one in the walk find no room beside it and are skipped with OutOfMemory
// in both runs; those before it are rejected as usual, and their memory is
// free again when the large one is read.
TEST(Fault, ReadAheadUnderLittleAddressSpaceReadsLikeOneFileAtATime) {
  const fs::path sh = posix_shell();
  if (const char* reason = why_no_address_limit(sh)) GTEST_SKIP() << reason;
  TempDir dir;
  const std::string head = "[Allgemein]\r\nBeraterNr=5\r\nMandantenNr=6\r\n* ";
  const std::string tail = "\r\n[Bewegungsdaten]\r\n1;a\r\n";
  dir.write("large.csv", head);
  fs::resize_file(dir / "large.csv", (std::uintmax_t{160} << 20) - tail.size());  // zeros, without taking disk space
  {
    std::ofstream out(dir / "large.csv", std::ios::binary | std::ios::app);
    out << tail;
  }
  for (const char* name : {"zeros1.csv", "zeros2.csv", "sub/zeros3.csv", "sub/zeros4.txt"}) {
    dir.write(name, "");
    fs::resize_file(dir / name, std::uintmax_t{120} << 20);
  }
  dir.write("sub/small.txt", import_file("5", "7", "1;a\r\n").bytes());
  dir.write("log.txt", "");  // so that no run adds an entry to the folder before its walk is over

  std::vector<std::vector<Block>> reads;
  for (const char* readers : {"1", "16"}) {
    SCOPED_TRACE(std::string("DATEV_LODAS_READERS=") + readers);
    const auto result = run_in(dir, {.env = {{"DATEV_LODAS_READERS", readers}},
                                     .wrapper = {sh.string(), "-c", "ulimit -v 262144 && exec \"$0\" \"$@\""}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto run = split_run(result.out);
    EXPECT_EQ(run.statistics.at(0), files_read(7));
    EXPECT_NE(std::find(run.reads.begin(), run.reads.end(), good_read("large.csv", 1, "csv")), run.reads.end())
        << result.out;
    reads.push_back(run.reads);
  }
  EXPECT_EQ(reads[1], reads[0]);
}

// ---- Hostile input ---------------------------------------------------------

struct HostileFile {
  const char* name;
  std::string content;
  std::vector<std::string> records;  // after "Reading file {name}"
  std::string summary;               // Zusammenfassung_7_8.csv, empty when none
};

HostileFile without_line_feeds() {
  // 100 MB of near misses for all three searches, without a single line
  // feed; the numbers stand only at the very end.
  const std::string near_misses = "BeraterNr=;MandantenNr=x;[Bewegungsdaten;[Bewegungsdaten ";
  std::string body;
  body.reserve(100'000'000 + 64);
  while (body.size() < 100'000'000) body += near_misses;
  body += "BeraterNr=7;MandantenNr=8\r";
  // The only marker is at the start, followed by CR: empty header, and the
  // body is everything after the CR.
  return {"no_line_feed.csv",
          "[Bewegungsdaten]\r" + body,
          {"    Found 0 entries", "EXT: csv"},
          "[Bewegungsdaten]\r\n" + body};
}

HostileFile million_markers_on_lines() {
  // The header runs up to the first marker; the others stay in the body.
  const std::string head = "BeraterNr=7\nMandantenNr=8\n";
  std::string markers;
  markers.reserve(17'000'000);
  for (int i = 0; i < 1'000'000; ++i) markers += "[Bewegungsdaten]\n";
  const std::string_view all(markers);
  const std::string_view all_but_one = all.substr(17);
  return {"markers.csv",
          head + markers,
          {"    Found 999999 entries", "EXT: csv"},
          head + "[Bewegungsdaten]\r\n" + std::string(all_but_one)};
}

HostileFile million_markers_glued() {
  std::string content = "BeraterNr=7\nMandantenNr=8\n";
  content.reserve(16'000'100);
  for (int i = 0; i < 1'000'000; ++i) content += "[Bewegungsdaten]";
  return {"glued.csv", content, {"    Error while reading file, skipping it: Bewegungsdaten not found"}, ""};
}

struct HostileCase {
  const char* name;
  HostileFile (*make)();
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class Hostile : public testing::TestWithParam<HostileCase> {};

// Each file alone in the working folder: read, matched and written (or
// rejected) exactly by the rules, in one normal run.
TEST_P(Hostile, FileIsHandledByTheRules) {
  const HostileFile file = GetParam().make();
  TempDir dir;
  dir.write(file.name, file.content);
  const auto result = run_in(dir);
  e2e::expect_ok(dir, result);
  const auto run = split_run(result.out);
  EXPECT_EQ(sorted(run.reads), sorted(std::vector<Block>{e2e::log_txt_block(), {file.name, file.records}}));
  if (file.summary.empty()) {
    EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{});
  } else {
    EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{"Zusammenfassung_7_8.csv"});
    // Compared without printing megabytes on a mismatch.
    const std::string written = dir.read("Zusammenfassung_7_8.csv");
    EXPECT_EQ(written.size(), file.summary.size());
    EXPECT_TRUE(written == file.summary) << "the summary file differs from the expected bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Fault, Hostile,
                         testing::Values(HostileCase{"HundredMegabytesWithoutLineFeed", &without_line_feeds},
                                         HostileCase{"MillionMarkersOnLines", &million_markers_on_lines},
                                         HostileCase{"MillionMarkersGlued", &million_markers_glued}),
                         [](const testing::TestParamInfo<HostileCase>& test) { return std::string(test.param.name); });

// Names with line feeds and bytes that are not UTF-8: the "Reading file"
// record shows the name with U+FFFD for each bad part and for each line feed
// (so that the record stays one line), and the file is read through its real
// name.
TEST(Fault, NamesWithLineFeedsAndInvalidBytes) {
  if (e2e::is_windows()) GTEST_SKIP() << "file names are raw bytes on POSIX only";
  TempDir dir;
  const auto one = import_file("9", "1", "1;a\r\n");
  const auto two = import_file("9", "2", "1;a\r\n2;b\r\n");
  const auto three = import_file("9", "3", "");
  dir.write("Zeilen\numbruch.csv", one.bytes());
  dir.write("sub/\n.txt", two.bytes());
  dir.write("a\n\xE4\xFF\n.csv", three.bytes());
  const auto result = run_in(dir);
  e2e::expect_ok(dir, result);
  const auto reads = split_run(result.out).read_order();
  for (const std::string record :
       {"Zeilen\xEF\xBF\xBDumbruch.csv", "\xEF\xBF\xBD.txt", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.csv"}) {
    EXPECT_EQ(std::count(reads.begin(), reads.end(), record), 1) << record;
  }
  EXPECT_NE(result.out.find(files_read(4)), std::string::npos);
  // Every summary takes the extension of the last file read, which depends
  // on the order of the walk.
  const std::string ext = dir.exists("Zusammenfassung_9_1.csv") ? "csv" : "txt";
  EXPECT_EQ(dir.read("Zusammenfassung_9_1." + ext), one.bytes());
  EXPECT_EQ(dir.read("Zusammenfassung_9_2." + ext), two.bytes());
  EXPECT_EQ(dir.read("Zusammenfassung_9_3." + ext), three.bytes());
}

// A file whose whole name is ".csv" (or ".txt") is read; its extension is
// none, so it is announced with the fallback text, and as the last file read
// it leaves the summary files at the default extension.
TEST(Fault, NameThatIsOnlyTheSuffix) {
  for (const char* name : {".csv", ".txt"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto import = import_file("3", "4", "1;a\r\n");
    dir.write(name, import.bytes());
    const auto result = run_in(dir);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto run = split_run(result.out);
    EXPECT_EQ(sorted(run.reads),
              sorted(std::vector<Block>{e2e::log_txt_block(), {name, {"    Found 1 entries", "EXT: BKFSDFJSDLF"}}}));
    EXPECT_EQ(e2e::summary_files(dir), std::vector<std::string>{"Zusammenfassung_3_4.csv"});
    EXPECT_EQ(dir.read("Zusammenfassung_3_4.csv"), import.bytes());
  }
}

}  // namespace
