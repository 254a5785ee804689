#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "support/loop_disk.h"
#include "support/process.h"

namespace test_support {

namespace {

namespace fs = std::filesystem;

// EXT4_IOC_SHUTDOWN and XFS_IOC_GOINGDOWN are one request; the headers that
// name them are not installed everywhere.
constexpr unsigned long kShutdown = _IOR('X', 125, std::uint32_t);  // NOLINT
// EXT4_GOING_FLAGS_NOLOGFLUSH and XFS_FSOP_GOING_FLAGS_NOLOGFLUSH: the
// journal's tail in memory is dropped, not written.
constexpr std::uint32_t kNoLogFlush = 2;

// The full path of a system tool: on PATH, else in the usual places of
// tools for root (which an unprivileged PATH lacks).
fs::path tool(const std::string& name) {
  std::vector<fs::path> folders;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): tests read it on one thread
  for (std::string_view rest = std::getenv("PATH") != nullptr ? std::getenv("PATH") : ""; !rest.empty();) {
    const std::size_t end = rest.find(':');
    folders.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) folders.emplace_back(folder);
  for (const auto& folder : folders) {
    std::error_code ec;
    if (fs::is_regular_file(folder / name, ec)) return folder / name;
  }
  return {};
}

// Runs a system tool; an empty string when it succeeded, else what it said.
std::string run_tool(const std::string& name, std::vector<std::string> args) {
  const fs::path path = tool(name);
  if (path.empty()) return name + " is not installed";
  const RunResult result = run_process(path.string(), {.args = std::move(args)});
  if (result.exit_code == 0) return {};
  return name + " failed (status " + std::to_string(result.exit_code) + "): " + result.err + result.out;
}

}  // namespace

LoopDisk::LoopDisk(std::string_view type) : type_(type) {
  if (::geteuid() != 0) {
    skip_reason_ = "mounting a file system image needs root";
    return;
  }
  if (!fs::exists("/dev/loop-control")) {
    skip_reason_ = "no loop devices here (/dev/loop-control is missing)";
    return;
  }
  if (tool("mkfs." + type_).empty()) {
    skip_reason_ = "mkfs." + type_ + " is not installed";
    return;
  }
  image_ = base_ / "disk.img";
  root_ = base_ / "mnt";
  std::error_code ec;
  fs::create_directory(root_, ec);
  // Sparse; XFS needs at least 300 MB.
  write_file(image_, "");
  fs::resize_file(image_, (type_ == "xfs" ? 320U : 64U) << 20U, ec);
  if (ec) {
    skip_reason_ = "cannot make the image: " + ec.message();
    return;
  }
  if (std::string error = run_tool("mkfs." + type_, {"-q", type_ == "xfs" ? "-f" : "-F", image_.string()});
      !error.empty()) {
    skip_reason_ = error;
    return;
  }
  if (std::string error = mount(); !error.empty()) skip_reason_ = "cannot mount the image: " + error;
}

LoopDisk::~LoopDisk() {
  if (!mounted_) return;
  // Retried a moment later, in case a process that used it has just ended;
  // a lazy unmount as the last resort still frees the loop device.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (run_tool("umount", {root_.string()}).empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  (void)run_tool("umount", {"-l", root_.string()});
}

std::string LoopDisk::mount() {
  std::string error = run_tool("mount", {"-t", type_, "-o", "loop", image_.string(), root_.string()});
  mounted_ = error.empty();
  return error;
}

void LoopDisk::sync() const { ::sync(); }

std::string LoopDisk::commit_journal() const {
  const fs::path path = root_ / "journal-commit";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + path.string() + ": " + std::strerror(errno);
  const bool forced = ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!forced) return "cannot force " + path.string() + ": " + std::strerror(error);
  return {};
}

std::string LoopDisk::cut_power() const {
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + root_.string() + ": " + std::strerror(errno);
  std::uint32_t flags = kNoLogFlush;
  const int cut = ::ioctl(fd, kShutdown, &flags);
  const int error = errno;
  ::close(fd);
  if (cut != 0) return "the shutdown ioctl failed: " + std::string(std::strerror(error));
  return {};
}

std::string LoopDisk::remount() {
  if (std::string error = run_tool("umount", {root_.string()}); !error.empty()) return error;
  mounted_ = false;
  return mount();
}

}  // namespace test_support
