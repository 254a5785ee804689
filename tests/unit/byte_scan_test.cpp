// The block-wise byte scans against the plain library searches, for every
// length and position around the block sizes.
#include "common/byte_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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

// Haystacks of few distinct bytes, so that near misses and overlapping
// occurrences abound; every start position; needles cut from the haystack
// (found) and drawn at random (mostly not), of every length up to 20.
TEST(ByteScan, FindBytesAgreesWithTheLibrarySearch) {
  std::mt19937 engine(5);
  for (int round = 0; round < 300; ++round) {
    const std::size_t size = engine() % 120;
    const unsigned alphabet_size = 1 + static_cast<unsigned>(engine() % 3);
    std::string haystack(size, '\0');
    for (char& c : haystack) c = static_cast<char>('a' + engine() % alphabet_size);
    for (int k = 0; k < 10; ++k) {
      const std::size_t length = engine() % 21;
      std::string needle(length, '\0');
      if (k % 2 == 0 && length <= size) {
        needle = haystack.substr(engine() % (size - length + 1), length);
      } else {
        for (char& c : needle) c = static_cast<char>('a' + engine() % alphabet_size);
      }
      for (std::size_t from = 0; from <= size + 1; ++from) {
        ASSERT_EQ(converter::find_bytes(haystack, needle, from), std::string_view(haystack).find(needle, from))
            << "haystack " << haystack << ", needle " << needle << ", from " << from;
      }
    }
  }
}

// The program's own names among near misses that differ from them in one
// byte (the first, one in the middle, the last), with the real one at every
// position around the 16-byte blocks.
TEST(ByteScan, FindBytesPassesNearMissesOfTheNames) {
  for (const std::string_view name : {"BeraterNr=", "MandantenNr=", "[Bewegungsdaten]"}) {
    std::string near_misses;
    for (std::size_t i = 0; i < 12; ++i) {
      std::string miss(name);
      miss[(i % 3) * (name.size() - 1) / 2] = '_';
      near_misses += miss;
    }
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string haystack = near_misses.substr(0, at) + std::string(name) + near_misses;
      EXPECT_EQ(converter::find_bytes(haystack, name), at) << name << " at " << at;
      EXPECT_EQ(converter::find_bytes(haystack, name, at + 1), std::string_view::npos) << name << " at " << at;
    }
  }
}

}  // namespace
