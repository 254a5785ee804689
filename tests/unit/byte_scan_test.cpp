// The block-wise byte scans against the plain library searches, for every
// length and position around the block sizes.
#include "common/byte_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

TEST(ByteScan, LastAndCountOfOneByteAtEveryPosition) {
  for (std::size_t size = 0; size <= 200; ++size) {
    std::string bytes(size, 'x');
    const std::string_view view = bytes;
    EXPECT_EQ(converter::rfind_byte(view, '['), std::string_view::npos) << size;
    EXPECT_EQ(converter::count_byte(view, '['), 0U) << size;
    for (std::size_t at = 0; at < size; ++at) {
      bytes[at] = '[';
      EXPECT_EQ(converter::rfind_byte(view, '['), at) << size << " " << at;
      // A second one before it must not be found instead.
      if (at > 0) {
        bytes[at / 2] = '[';
        EXPECT_EQ(converter::rfind_byte(view, '['), at) << size << " " << at;
        EXPECT_EQ(converter::rfind_byte(view.substr(0, at), '['), at / 2) << size << " " << at;
        EXPECT_EQ(converter::count_byte(view, '['), 2U) << size << " " << at;
        bytes[at / 2] = 'x';
      }
      bytes[at] = 'x';
    }
  }
}

}  // namespace
