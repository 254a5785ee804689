// Packs the contents of small files into a few large blocks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace converter::util {

// Copies of byte strings, packed one after the other into blocks of
// `kBlockSize` bytes taken from platform::File::allocate, which gives
// blocks of this size transparent huge pages where the system offers them:
// thousands of small contents then cost a few page faults instead of one
// for every 4 KiB. Each copy shares the ownership of its block, which is
// freed when the last copy in it is gone; the arena holds the block that it
// fills at the moment. Space is never reused, so only contents that are
// kept for good belong here. Not thread-safe.
class ByteArena {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{4} << 20;
  // Larger strings are not packed (copy() says no): the unused rest of a
  // block stays below this.
  static constexpr std::size_t kMaxPacked = std::size_t{256} << 10;

  struct Copy {
    std::shared_ptr<const void> owner;  // keeps `bytes` alive
    std::string_view bytes;
  };

  // A copy of `bytes`, or none when `bytes` is larger than kMaxPacked or no
  // block can be had (the caller keeps its own buffer then).
  std::optional<Copy> copy(std::string_view bytes);

 private:
  std::shared_ptr<char[]> block_;
  std::size_t used_ = 0;  // bytes of `block_` given out
};

}  // namespace converter::util
