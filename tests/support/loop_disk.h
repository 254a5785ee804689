// A file system of its own for tests that cut the power: a sparse image
// file formatted as ext4 or XFS and mounted through a loop device (Linux,
// as root). The power is cut as the file-system test suites do it, with the
// shutdown ioctl and its "no log flush" flag: from then on every access
// fails, and whatever had not reached the device is lost, as in a power
// cut; mounting it again shows what a restarted machine finds.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace test_support {

class LoopDisk {
 public:
  // Makes the image (`type` is "ext4" or "xfs") and mounts it. When that
  // cannot be done here (not root, no loop devices, no mkfs for the type,
  // mount refused), skip_reason() says why and nothing is mounted.
  explicit LoopDisk(std::string_view type);
  // Unmounts, which detaches the loop device, and removes the image, also
  // after a cut without a remount.
  ~LoopDisk();
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  const std::string& skip_reason() const { return skip_reason_; }
  // The root folder of the mounted file system.
  const std::filesystem::path& root() const { return root_; }

  // Writes everything written so far to the device (sync).
  void sync() const;
  // Writes the journal to the device, as the file system does on its own
  // every few seconds (ext4) or half minute (XFS), but not the data of the
  // files written so far: a small file of its own beside them is created
  // and forced. Names given and removed so far are then on the device,
  // data that was not forced is not. An empty string on success, else what
  // failed.
  std::string commit_journal() const;
  // Cuts the power. An empty string on success, else what failed.
  std::string cut_power() const;
  // Unmounts and mounts again, as a restarted machine does; the file
  // system replays its journal. An empty string on success, else what
  // failed. The files on it must all be closed.
  std::string remount();

 private:
  std::string mount();

  TempDir base_;
  std::string type_;
  std::filesystem::path image_;
  std::filesystem::path root_;
  bool mounted_ = false;
  std::string skip_reason_;
};

}  // namespace test_support
