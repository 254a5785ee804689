// The block-wise byte scans against the plain library searches, for every
// length and position around the block sizes.
#include "common/byte_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

using converter::FollowedBy;

// The plain form of the rule: the first occurrence at or after `from` whose
// next byte is of the class.
std::size_t reference_find(std::string_view haystack, std::string_view needle, std::size_t from, FollowedBy next) {
  for (std::size_t pos = haystack.find(needle, from); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + 1)) {
    if (next == FollowedBy::Anything) return pos;
    if (pos + needle.size() >= haystack.size()) break;
    const char after = haystack[pos + needle.size()];
    if (next == FollowedBy::Digit ? after >= '0' && after <= '9' : after == '\r' || after == '\n') return pos;
  }
  return std::string_view::npos;
}

// Haystacks of few distinct bytes, so that near misses, overlapping
// occurrences and every kind of byte after them abound; every start
// position; needles cut from the haystack and drawn at random, of every
// length up to 20.
TEST(ByteScan, FindBytesAgreesWithThePlainSearch) {
  std::mt19937 engine(5);
  // Digits, line breaks, their neighbours '/', ':' and '\f', a byte that is
  // negative as a signed char, and letters.
  constexpr std::string_view kAlphabet = "a9\n/b0\r:\xC4\f";
  for (int round = 0; round < 400; ++round) {
    const std::size_t size = engine() % 120;
    const std::size_t letters = 1 + engine() % kAlphabet.size();
    std::string haystack(size, '\0');
    for (char& c : haystack) c = kAlphabet[engine() % letters];
    for (int k = 0; k < 10; ++k) {
      const std::size_t length = engine() % 21;
      std::string needle(length, '\0');
      if (k % 2 == 0 && length <= size) {
        needle = haystack.substr(engine() % (size - length + 1), length);
      } else {
        for (char& c : needle) c = kAlphabet[engine() % letters];
      }
      for (const FollowedBy next : {FollowedBy::Anything, FollowedBy::Digit, FollowedBy::LineBreak}) {
        for (std::size_t from = 0; from <= size + 1; ++from) {
          ASSERT_EQ(converter::find_bytes(haystack, needle, from, next), reference_find(haystack, needle, from, next))
              << "needle " << needle << ", from " << from << ", class " << static_cast<int>(next) << ", haystack "
              << haystack;
        }
      }
    }
  }
}

// The program's own searches among near misses: the name followed by the
// wrong byte, or differing from it in one byte (the first, one in the
// middle, the last), with the real one at every position around the
// 16-byte blocks.
TEST(ByteScan, FindBytesPassesNearMissesOfTheNames) {
  const std::pair<std::string_view, FollowedBy> searches[] = {{"BeraterNr=", FollowedBy::Digit},
                                                              {"MandantenNr=", FollowedBy::Digit},
                                                              {"[Bewegungsdaten]", FollowedBy::LineBreak}};
  for (const auto& [name, next] : searches) {
    const std::string after = next == FollowedBy::Digit ? "7" : "\r\n";
    std::string near_misses;
    for (std::size_t i = 0; i < 16; ++i) {
      std::string miss(name);
      if (i % 4 == 3) {
        miss += next == FollowedBy::Digit ? " 7" : ";\r\n";  // the whole name, the wrong byte after it
      } else {
        miss[(i % 4) * (name.size() - 1) / 2] = '_';
        miss += after;
      }
      near_misses += miss;
    }
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string haystack = near_misses.substr(0, at) + std::string(name) + after + near_misses;
      EXPECT_EQ(converter::find_bytes(haystack, name, 0, next), at) << name << " at " << at;
      EXPECT_EQ(converter::find_bytes(haystack, name, at + 1, next), std::string_view::npos) << name << " at " << at;
      EXPECT_EQ(converter::find_bytes(near_misses.substr(0, at), name, 0, next), std::string_view::npos) << name;
    }
  }
}

}  // namespace

namespace {

// Every offset of a byte equal to the value, in order, against a plain loop,
// for every length and position around the blocks of 64.
TEST(ByteScan, EveryOffsetOfAByteInOrder) {
  std::mt19937 random(7);
  // A zero byte too, which the last bytes' block is padded with.
  for (const char value : {'\n', '\0'}) {
    for (std::size_t size = 0; size <= 300; ++size) {
      std::string bytes(size, 'x');
      for (char& c : bytes) c = random() % 5 == 0 ? value : static_cast<char>('a' + random() % 3);
      std::vector<std::size_t> want;
      for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] == value) want.push_back(i);
      }
      std::vector<std::size_t> got;
      const std::uint64_t count = converter::for_each_byte(bytes, value, [&](std::size_t i) { got.push_back(i); });
      EXPECT_EQ(got, want) << size << " " << static_cast<int>(value);
      EXPECT_EQ(count, want.size()) << size;
    }
  }
}

// Line starts beginning with a byte and one of some letters in either case:
// the plain rule against the search, at every offset of a line and from
// every start.
TEST(ByteScan, FindLineStartAgreesWithThePlainRule) {
  const auto plain = [](std::string_view bytes, std::size_t from) {
    for (std::size_t i = from; i + 1 < bytes.size(); ++i) {
      const bool line_start = i == 0 || bytes[i - 1] == '\n';
      const char next = bytes[i + 1];
      if (line_start && bytes[i] == '[' && (next == 'a' || next == 'A' || next == 's' || next == 'S')) return i;
    }
    return std::string_view::npos;
  };
  const std::vector<std::string> lines = {"[Allgemein]",
                                          "[satzbeschreibung]",
                                          "[Bewegungsdaten]",
                                          "x[Allgemein]",
                                          "[",
                                          "[a",
                                          "[!",
                                          "[\xC1",
                                          "",
                                          "\r",
                                          "* [S",
                                          "[s"};
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    const int n = static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) {
      bytes += std::string(random() % 40, 'y') + "\n";
      bytes += lines[random() % lines.size()];
      if (random() % 2 == 0) bytes += "\n";
    }
    for (std::size_t from = 0; from <= bytes.size(); ++from) {
      ASSERT_EQ(converter::find_line_start(bytes, from, '[', "as"), plain(bytes, from)) << bytes << " from " << from;
    }
  }
}

}  // namespace
