// Finding movement data filed twice (formats::BodyIndex).
#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/body_index.h"
#include "formats/lodas_converter.h"

namespace {

using converter::formats::BodyIndex;
using converter::formats::Bytes;
using converter::formats::GroupKey;
using converter::util::SipKey;

constexpr std::size_t kSample = BodyIndex::kSampleBytes;

// `size` bytes of records, the same for the same `seed`.
std::string records(std::size_t size, int seed) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) out += std::to_string(seed) + ";" + std::to_string(i) + ";8,00\r\n";
  out.resize(size);
  return out;
}

std::string with_byte(std::string text, std::size_t at, char byte) {
  text[at] = byte;
  return text;
}

struct Step {
  const char* berater;
  const char* mandant;
  std::string body;
  const char* header;
  const char* same_as;  // the place expected back, nullptr for none
};

struct Case {
  const char* name;
  std::vector<Step> steps;  // the place of step i is "file<i>"
};

TEST(BodyIndex, FindsTheFirstEqualBodyUnderTheSameNumbers) {
  const std::string small = "1;a\r\n2;b\r\n";
  const std::string large = records(5 * kSample, 1);  // the samples leave out its middle
  const std::string edge = records(2 * kSample, 2);   // the samples just cover it
  const std::vector<Case> cases = {
      {"equal bodies, equal headers", {{"1", "2", small, "H", nullptr}, {"1", "2", small, "H", "file0"}}},
      {"equal bodies, other header", {{"1", "2", small, "H", nullptr}, {"1", "2", small, "H2", "file0"}}},
      {"a third copy names the first",
       {{"1", "2", small, "H", nullptr}, {"1", "2", small, "H", "file0"}, {"1", "2", small, "X", "file0"}}},
      {"other Beraternummer", {{"1", "2", small, "H", nullptr}, {"7", "2", small, "H", nullptr}}},
      {"other Mandantennummer", {{"1", "2", small, "H", nullptr}, {"1", "3", small, "H", nullptr}}},
      {"leading zero counts", {{"1", "2", small, "H", nullptr}, {"01", "2", small, "H", nullptr}}},
      {"numbers split elsewhere", {{"1", "23", small, "H", nullptr}, {"12", "3", small, "H", nullptr}}},
      {"empty bodies", {{"1", "2", "", "H", nullptr}, {"1", "2", "", "H", nullptr}}},
      {"small, same size, one byte differs",
       {{"1", "2", small, "H", nullptr}, {"1", "2", with_byte(small, 5, '3'), "H", nullptr}}},
      {"a body of another size in between",
       {{"1", "2", small, "H", nullptr}, {"1", "2", small + "3;c\r\n", "H", nullptr}, {"1", "2", small, "H", "file0"}}},
      {"a body of the same size in between",
       {{"1", "2", small, "H", nullptr},
        {"1", "2", with_byte(small, 0, '9'), "H", nullptr},
        {"1", "2", small, "H", "file0"},
        {"1", "2", with_byte(small, 0, '9'), "H", "file1"}}},
      {"large, equal", {{"1", "2", large, "H", nullptr}, {"1", "2", large, "H2", "file0"}}},
      {"large, differs in the middle only",
       {{"1", "2", large, "H", nullptr},
        {"1", "2", with_byte(large, large.size() / 2, '#'), "H", nullptr},
        {"1", "2", with_byte(large, large.size() / 2, '#'), "H", "file1"},
        {"1", "2", large, "H", "file0"}}},
      {"large, differs in the first byte",
       {{"1", "2", large, "H", nullptr}, {"1", "2", with_byte(large, 0, '#'), "H", nullptr}}},
      {"large, differs in the last byte",
       {{"1", "2", large, "H", nullptr}, {"1", "2", with_byte(large, large.size() - 1, '#'), "H", nullptr}}},
      {"twice the sample, differs in the middle",
       {{"1", "2", edge, "H", nullptr},
        {"1", "2", with_byte(edge, kSample, '#'), "H", nullptr},
        {"1", "2", edge, "H", "file0"}}},
      {"twice the sample and one byte, differs in the middle",
       {{"1", "2", edge + "x", "H", nullptr},
        {"1", "2", with_byte(edge + "x", kSample, '#'), "H", nullptr},
        {"1", "2", edge + "x", "H", "file0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys and bodies live apart from each other and from the steps, as in
    // the group store.
    std::deque<GroupKey> keys;
    std::deque<std::string> bodies;
    BodyIndex index(SipKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      keys.push_back(GroupKey{step.berater, step.mandant, Bytes(step.header)});
      bodies.push_back(step.body);
      const auto found = index.find_or_add(keys.back(), bodies.back(), "./", "file" + std::to_string(i));
      EXPECT_EQ(found, step.same_as ? std::optional<std::string>(std::string("./") + step.same_as) : std::nullopt)
          << "step " << i;
    }
  }
}

// Many bodies of one size under the same numbers, all alike in their first
// and last bytes, read from folders in turn: each is told apart from all
// others, and a copy of any of them names that one, in its own folder.
TEST(BodyIndex, ManyBodiesAlikeButForTheMiddle) {
  const std::string base = records(3 * kSample, 3);
  const GroupKey key{"4711", "12", Bytes("H")};
  std::vector<std::string> bodies;
  for (int i = 0; i < 200; ++i) {
    std::string body = base;
    body.replace(base.size() / 2, 3, std::to_string(100 + i));
    bodies.push_back(std::move(body));
  }
  // Ten files a folder; the folders d0, d1 and d2 come back in turn.
  const auto folder = [](std::size_t i) { return "./d" + std::to_string(i / 10 % 3) + "/"; };
  BodyIndex index(SipKey{1, 2});
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(index.find_or_add(key, bodies[i], folder(i), "a" + std::to_string(i) + ".csv"), std::nullopt) << i;
  }
  const std::vector<std::string> copies = bodies;  // other buffers, the same bytes
  for (std::size_t i = 0; i < copies.size(); i += 7) {
    EXPECT_EQ(index.find_or_add(key, copies[i], "./copies/", "b" + std::to_string(i) + ".csv"),
              folder(i) + "a" + std::to_string(i) + ".csv")
        << i;
  }
}

// Thousands of bodies under fifty pairs of numbers, of sizes that repeat
// now and then, as in a large office's folder: the index grows many times,
// and afterwards a copy of each body names its file, while a body of the
// same size that differs in its last byte names none.
TEST(BodyIndex, ThousandsOfBodiesAsTheIndexGrows) {
  std::deque<GroupKey> keys;
  for (int n = 0; n < 50; ++n) keys.push_back(GroupKey{"4711", std::to_string(n), Bytes("H")});
  std::vector<std::string> bodies;
  for (int i = 0; i < 5000; ++i) bodies.push_back(records(100 + static_cast<std::size_t>(i * 7 % 3000), i));
  BodyIndex index(SipKey{3, 4});
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(index.find_or_add(keys[i % 50], bodies[i], "./f/", std::to_string(i)), std::nullopt) << i;
  }
  for (std::size_t i = 0; i < bodies.size(); i += 37) {
    const std::string copy = bodies[i];
    EXPECT_EQ(index.find_or_add(keys[i % 50], copy, "./g/", "copy"), "./f/" + std::to_string(i)) << i;
    EXPECT_EQ(index.find_or_add(keys[i % 50], with_byte(copy, copy.size() - 1, '#'), "./g/", "other"), std::nullopt)
        << i;
  }
}

}  // namespace
