// Windows has no loop devices and no shutdown ioctl: every LoopDisk says so.
#include "support/loop_disk.h"

namespace test_support {

namespace {
constexpr const char* kNotHere = "loop devices and the shutdown ioctl are Linux features";
}  // namespace

LoopDisk::LoopDisk(std::string_view type) : type_(type), skip_reason_(kNotHere) {}
LoopDisk::~LoopDisk() = default;
void LoopDisk::sync() const {}
std::string LoopDisk::commit_journal() const { return kNotHere; }
std::string LoopDisk::cut_power() const { return kNotHere; }
std::string LoopDisk::remount() { return kNotHere; }
std::string LoopDisk::mount() { return kNotHere; }

}  // namespace test_support
