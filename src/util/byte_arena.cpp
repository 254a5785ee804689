/*
 * Hands out consecutive ranges of one shared block and starts a fresh block when the next string
 * does not fit in the rest.
 */
#include "util/byte_arena.h"

#include <cstring>

#include "platform/file.h"

namespace converter::util {

std::optional<ByteArena::Copy> ByteArena::copy(std::string_view bytes) {
  if (bytes.size() > kMaxPacked) return std::nullopt;
  if (!block_ || bytes.size() > kBlockSize - used_) {
    auto block = platform::File::allocate(kBlockSize);
    if (!block) return std::nullopt;
    block_ = std::move(block);
    used_ = 0;
  }
  char* const start = block_.get() + used_;
  if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
  used_ += bytes.size();
  // The owner points at the copy but shares the reference count of the whole block.
  return Copy{std::shared_ptr<const void>(block_, start), std::string_view(start, bytes.size())};
}

}  // namespace converter::util
