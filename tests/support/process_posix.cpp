/*
 * Starts a child process with its standard input on the null device, collects its output through
 * two pipes and turns its wait status into a result. Normally the pipes are drained first and the
 * child is reaped afterwards; with a kill time it is reaped first and what the pipes hold is read
 * then. A failure to set up or start the child is reported as a test failure and leaves the exit
 * code at -1. The platform answers at the end say that nothing here enforces sharing modes, so a
 * held file is just an open descriptor.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/platform_caps.h"
#include "support/process.h"

extern char** environ;

namespace test_support {

namespace {

// Reads both pipes in turn as data arrives. Reading one to its end first could hang, with the
// child blocked on the other, full one. Takes over both descriptors and closes each at its end; a
// negative one is skipped.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  int open = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
  if (out_fd < 0) fds[0].fd = -1;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event counts, not just POLLIN: a pipe whose writers are gone may report only POLLHUP,
      // and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // `poll` passes over entries with a negative descriptor.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

RunResult run_process(const std::string& program, const RunOptions& options) {
  RunResult result;
  if (options.input) {
    ADD_FAILURE() << "writing to standard input is not available on POSIX systems";
    return result;
  }
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the child; the copies that `dup2` makes on 1
  // and 2 stay open there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }

  std::vector<std::string> argv_strings = options.wrapper;
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers lead into `argv_strings`, which must not change until the child has been
  // started.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env_map[name] = *value;
    } else {
      env_map.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env_map) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  switch (options.stdout_mode) {
    case StdoutMode::Capture: posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1); break;
    // The output pipe then has no writer once the parent closes its end, so `drain` finds it empty
    // and ended.
    case StdoutMode::Closed: posix_spawn_file_actions_addclose(&actions, 1); break;
    case StdoutMode::ClosedPipe:
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      ::close(out_pipe[0]);
      // Tells `drain` and the error path below that this end is already closed.
      out_pipe[0] = -1;
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The parent's writing ends must be closed as well, or `drain` would never see the end of the
  // pipes.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    // `posix_spawnp` returns the error number itself, so `errno` is not used here.
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  int status = 0;
  bool reaped = false;
  if (options.kill_after) {
    const auto deadline = std::chrono::steady_clock::now() + *options.kill_after;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      reaped = ended == pid;
      // The child is looked at every 20 ms, so an early exit ends the wait soon and a kill may
      // come slightly after the deadline.
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped) {
      result.killed_at = std::chrono::system_clock::now();
      ::kill(pid, SIGKILL);
      // Reaped before its output is read: a write that blocks on the full
      // pipe would otherwise still go through once the reading makes room.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
  }
  // Lasts until every holder of a writing end has closed it, including processes the child started
  // that outlive it.
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed at the deadline gives exit code -1 and signal SIGKILL.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

std::string how_it_ended(const RunResult& result) {
  std::string text = result.signal != 0
                         ? "ended by signal " + std::to_string(result.signal) + " (" + strsignal(result.signal) + ")"
                         : "exit status " + std::to_string(result.exit_code);
  return text + "; standard error:\n" + result.err;
}

RunResult run_command_line(const std::string& /*command_line*/, const RunOptions& /*options*/) {
  ADD_FAILURE() << "Windows command lines are run on Windows only";
  return {};
}

}  // namespace test_support

// platform_caps.h on POSIX systems.
namespace test_support {

bool is_windows() { return false; }
bool enforces_sharing_modes() { return false; }
bool load_library(const std::filesystem::path& /*path*/) { return false; }

// Opens an existing file only, as O_CREAT is not given. On failure the handle is -1, which
// `is_open` reports and the destructor skips.
HeldFile::HeldFile(const std::filesystem::path& path, Sharing /*sharing*/)
    : handle_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}

HeldFile::~HeldFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool HeldFile::is_open() const { return handle_ >= 0; }

}  // namespace test_support
