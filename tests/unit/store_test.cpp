// The conversion state: group keys, the entry count, insert-or-append and
// the keyed hash of the group store.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "formats/lodas_converter.h"
#include "util/byte_arena.h"
#include "util/siphash.h"

namespace {

using converter::formats::Bytes;
using converter::formats::entry_count;
using converter::formats::Group;
using converter::formats::GroupKey;
using converter::formats::GroupKeyHash;
using converter::formats::LodasConverter;
using converter::util::ByteArena;
using converter::util::SipHasher13;
using converter::util::SipHasher24;
using converter::util::SipKey;
using namespace std::string_literals;

// The header is copied into the key, because `Bytes` made from a view owns its bytes (tested
// below), so callers may pass temporaries and string literals alike.
GroupKey make_key(std::string_view berater, std::string_view mandanten, std::string_view header) {
  return GroupKey{std::string(berater), std::string(mandanten), Bytes(header)};
}

// The same bytes as `text`, but as a slice of a larger buffer of its own, so
// that equal keys never share memory.
Bytes slice_of_buffer(std::string_view text) {
  // The view starts at offset 2, behind the "<<", and has the length of `text`, so an empty text
  // gives an empty slice inside a buffer that is not empty. The surrounding marks would show up in
  // a comparison that read past either end of the slice.
  auto buffer = std::make_shared<std::string>("<<" + std::string(text) + ">>");
  const std::string_view view = std::string_view(*buffer).substr(2, text.size());
  // Moving the shared pointer leaves the string object where it is on the heap, so the view taken
  // above still points into the buffer that the returned `Bytes` now keeps alive.
  return Bytes(std::move(buffer), view);
}

// Copies the bodies out in list order, so that a test can compare the whole list with a vector of
// strings in one expectation and see both lists when it fails.
std::vector<std::string> bodies_of(const Group& group) {
  std::vector<std::string> out;
  for (const Bytes& body : group.bodies) out.emplace_back(body.view());
  return out;
}

// Gives null for a key that was never filed, so tests assert on the pointer before they read
// through it. The result points into the converter's own store and must not outlive the converter.
const Group* find_group(const LodasConverter& converter, const GroupKey& key) {
  const auto it = converter.groups.find(key);
  return it == converter.groups.end() ? nullptr : &it->second;
}

// Fixed keys make the hashes, and with them the outcome of these tests, the same in each run. Two
// different ones are needed to show what depends on the hash key and what does not.
constexpr SipKey kKeyA{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
constexpr SipKey kKeyB{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};

// ---------------------------------------------------------------------------
// ByteArena

// Copies of every size from empty to the largest packed one, over several
// blocks: each keeps its bytes while later ones are packed behind it and
// after the arena is gone (the sanitizer build sees a block freed too early).
TEST(ByteArena, CopiesKeepTheirBytesAcrossBlocksAndOutliveTheArena) {
  // The fixed seed repeats the same sizes, bytes and drop order in each run, so a failure reported
  // by copy number can be reproduced.
  std::mt19937 engine(11);
  std::vector<std::string> sources;
  std::vector<ByteArena::Copy> copies;
  {
    ByteArena arena;
    std::size_t total = 0;
    // The copied sizes must add up to at least three blocks, so the copies cannot all share a
    // single one and the step from a full block to the next is taken.
    while (total < 3 * ByteArena::kBlockSize) {
      // One copy in seven has an extreme size: numbers 0, 14 and 28 are empty, numbers 7, 21 and
      // 35 have exactly `kMaxPacked` bytes. The others stay below a quarter of that limit, so that
      // many of them are packed behind one another.
      const std::size_t size = sources.size() % 7 == 0 ? (sources.size() % 2 == 0 ? 0 : ByteArena::kMaxPacked)
                                                       : engine() % (ByteArena::kMaxPacked / 4);
      std::string source(size, '\0');
      for (char& c : source) c = static_cast<char>(engine());
      auto copy = arena.copy(source);
      ASSERT_TRUE(copy) << "size " << size;
      ASSERT_EQ(copy->bytes, source);
      // Equal bytes alone would also be found if the arena handed back a view of its argument, so
      // the address must differ as well.
      ASSERT_NE(copy->bytes.data(), source.data());
      total += size;
      sources.push_back(std::move(source));
      copies.push_back(std::move(*copy));
    }
    // `kMaxPacked` is the last size that is accepted, as the loop above has shown. One byte more
    // gives a result that tests false, which a caller has to check before using the copy.
    EXPECT_FALSE(arena.copy(std::string(ByteArena::kMaxPacked + 1, 'x')));
  }
  // The arena was destroyed at the end of the scope above, so from here on only the copies
  // themselves can keep the blocks alive.
  for (std::size_t i = 0; i < copies.size(); ++i) ASSERT_EQ(copies[i].bytes, sources[i]) << "copy " << i;
  // Dropped in an order of their own: a block lives as long as any copy in it.
  std::vector<std::size_t> order(copies.size());
  // The order starts as 0, 1, 2 and so on and is then shuffled, so each copy is dropped exactly
  // once, and neighbours in a block go at unrelated times.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), engine);
  for (std::size_t dropped = 0; dropped < order.size(); ++dropped) {
    // Assigning an empty `Copy` gives up this copy's share of its block while the others stay in
    // use.
    copies[order[dropped]] = ByteArena::Copy{};
    // The remaining copies are compared after the 1st, 17th, 33rd drop and so on. Comparing them
    // after each drop would cost sixteen times as much.
    if (dropped % 16 != 0) continue;
    // Positions up to `dropped` in the order hold emptied copies that no longer match their
    // sources, so the check starts one behind.
    for (std::size_t k = dropped + 1; k < order.size(); ++k) {
      ASSERT_EQ(copies[order[k]].bytes, sources[order[k]])
          << "copy " << order[k] << " after " << dropped + 1 << " dropped";
    }
  }
}

// ---------------------------------------------------------------------------
// GroupKey

TEST(GroupKey, EqualOnlyWhenAllThreeFieldsAreEqualByteForByte) {
  // A row holds the three fields of two keys, the first key's ending in 1 and the second's in 2,
  // and whether the two must count as the same key.
  struct Row {
    const char* what;
    std::string b1, m1, h1;
    std::string b2, m2, h2;
    bool equal;
  };
  // The rows with NUL bytes need the `s` suffix: a plain literal would end at its first NUL when
  // turned into a string, so "a\0b" and "a\0c" would both become "a" and the row that expects a
  // difference would fail.
  const std::vector<Row> rows = {
      {"identical", "4711", "12", "[Allgemein]\r\n", "4711", "12", "[Allgemein]\r\n", true},
      {"empty headers", "1", "2", "", "1", "2", "", true},
      {"headers with NUL bytes", "1", "2", "a\0b"s, "1", "2", "a\0b"s, true},
      {"leading zero in the consultant number", "012", "5", "H", "12", "5", "H", false},
      {"leading zero in the client number", "7", "05", "H", "7", "5", "H", false},
      {"numbers swapped", "5", "7", "H", "7", "5", "H", false},
      {"digits moved between the numbers", "1", "23", "H", "12", "3", "H", false},
      {"CR LF against LF", "4711", "12", "A\r\nB\r\n", "4711", "12", "A\nB\n", false},
      {"one byte differs", "4711", "12", "Ziel=LODAS\n", "4711", "12", "Ziel=LODAT\n", false},
      {"one header a prefix of the other", "4711", "12", "H", "4711", "12", "H\n", false},
      {"difference after a NUL byte", "1", "2", "a\0b"s, "1", "2", "a\0c"s, false},
      {"Windows-1252 against UTF-8 umlaut", "1", "2", "\xE4", "1", "2", "\xC3\xA4", false},
      {"letter case", "1", "2", "[allgemein]", "1", "2", "[Allgemein]", false},
  };
  const GroupKeyHash hash(kKeyA);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const GroupKey a = make_key(row.b1, row.m1, row.h1);
    // The second header lies inside another buffer while the first is a plain copy, so a
    // comparison by address or by owner instead of by content would fail the rows that expect
    // equality.
    const GroupKey b{row.b2, row.m2, slice_of_buffer(row.h2)};
    EXPECT_EQ(a == b, row.equal);
    EXPECT_EQ(b == a, row.equal);
    if (row.equal) {
      // A hash table looks for a key only among entries of the same hash, so equal keys with
      // different hashes would end up as two groups.
      EXPECT_EQ(hash(a), hash(b));
    } else {
      // Under this fixed hash key the keys of the table spread.
      EXPECT_NE(hash(a), hash(b));
    }
    // The store has to agree with the comparison: filing under both keys leaves one group when
    // they are equal and two when they are not.
    LodasConverter converter(kKeyA);
    converter.insert_or_append(a, Bytes("x"));
    converter.insert_or_append(b, Bytes("y"));
    EXPECT_EQ(converter.groups.size(), row.equal ? 1U : 2U);
  }
}

TEST(GroupKey, DisplayTextShowsTheNumbersAsStoredAndNoHeader) {
  // The leading zeros stay because the numbers are kept as text; turned into integers, "00123" and
  // "0456" would be shown as 123 and 456.
  EXPECT_EQ(make_key("00123", "0456", "[Allgemein]\r\nBeraterNr=00123\r\n").display(),
            "Beraternummer: 00123; Mandantennummer: 0456");
  EXPECT_EQ(make_key("4711", "12", "").display(), "Beraternummer: 4711; Mandantennummer: 12");
  // Keys that differ only in their headers look the same.
  EXPECT_EQ(make_key("1", "2", "A\r\n").display(), make_key("1", "2", "A\n").display());
}

TEST(GroupKey, HashUnderThePerRunKey) {
  // The first, third and fourth key all join up to the bytes "12H": "1", "2", "H" against "12",
  // "", "H" and "1", "2H", "". A hash over the joined fields without their boundaries could not
  // tell them apart.
  const std::vector<GroupKey> keys = {
      make_key("1", "2", "H"),
      make_key("1", "2", "H\n"),
      make_key("12", "", "H"),
      make_key("1", "2H", ""),
      make_key("4711", "12", std::string(5000, 'x')),
  };
  const GroupKeyHash a(kKeyA);
  const GroupKeyHash b(kKeyB);
  // Counts the keys whose hash changes with the hash key. All five must change, or the hash key
  // would not reach the result for some of them.
  int differ = 0;
  for (const GroupKey& key : keys) {
    EXPECT_EQ(a(key), GroupKeyHash(kKeyA)(key));  // a function of key and hash key alone
    differ += a(key) != b(key) ? 1 : 0;
  }
  EXPECT_EQ(differ, static_cast<int>(keys.size()));
  // Keys whose fields only split the same bytes differently hash apart.
  EXPECT_NE(a(keys[0]), a(keys[2]));
  EXPECT_NE(a(keys[0]), a(keys[3]));
  // The per-run key comes from the system's random source.
  const SipKey first = converter::formats::random_sip_key();
  const SipKey second = converter::formats::random_sip_key();
  // The test fails only if both 64-bit halves agree, which two independent random keys practically
  // never do.
  EXPECT_FALSE(first.k0 == second.k0 && first.k1 == second.k1);
}

// ---------------------------------------------------------------------------
// Entry count

TEST(EntryCount, CountsLineFeedsOnly) {
  // The result has to be 64 bits wide on 32-bit platforms too, where `std::size_t` would be
  // narrower.
  static_assert(std::is_same_v<decltype(entry_count(std::string_view())), std::uint64_t>);
  struct Row {
    std::string bytes;
    std::uint64_t count;
  };
  // Lines are not what is counted: "a;b\nc;d" gives 1, as its last line has no line feed, a lone
  // carriage return gives 0, and empty lines count like others, so "\r\n\r\n\n" gives 3.
  const std::vector<Row> rows = {
      {"a;b\r\nc;d\r\n", 2},
      {"a;b\nc;d", 1},
      {"\r", 0},
      {"", 0},
      {"\n", 1},
      {"\r\n\r\n\n", 3},
      {"1;A\n2;\xE4\n3;C\n", 3},
      {"1;A\n2;\xC3\xA4\n3;C\n", 3},
      {"\x0b\x8a\xff\x00\x09\x0d\x8b\x0a\x0a\xfa"s, 2},
      {std::string(64, '\x8a'), 0},
      {std::string(64, '\x0b'), 0},
      {std::string(64, '\xff'), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.bytes));
    EXPECT_EQ(entry_count(row.bytes), row.count);
  }
}

// Bytes that differ from a line feed in one bit (0x0B, 0x8A, 0x0E, 0x02),
// and 0xFF and 0x00, next to line feeds at every position of a word and at
// every alignment of the start: the faults of counting many bytes at a time.
TEST(EntryCount, AgreesWithAPlainCountAroundWordBoundaries) {
  const std::array<char, 8> alphabet = {'\n', '\x0b', '\x8a', '\x0e', '\x02', '\xff', '\0', 'a'};
  std::mt19937 engine(7);
  std::string buffer(200, '\0');
  for (int round = 0; round < 3000; ++round) {
    // One of the eight letters is a line feed, so about one byte in eight is counted and the rest
    // are mostly its near misses.
    for (char& c : buffer) c = alphabet[engine() % alphabet.size()];
    const std::size_t start = engine() % 16;
    // The divisor is at least 200 - 15 = 185, so it is never zero, and start plus length stays
    // below the buffer's size. A length of 0 can come up too.
    const std::size_t length = engine() % (buffer.size() - start);
    const std::string_view bytes = std::string_view(buffer).substr(start, length);
    // `std::count` goes byte by byte and serves as the reference. Its result is signed, hence the
    // cast.
    ASSERT_EQ(entry_count(bytes), static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')))
        << "start " << start << ", length " << length;
  }
  // A single line feed at every position of every length up to 40.
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      // The filler 0x8A is a line feed with the top bit set, so a count that ignored that bit
      // would return the whole length instead of 1.
      std::string bytes(length, '\x8a');
      bytes[at] = '\n';
      ASSERT_EQ(entry_count(bytes), 1U) << "length " << length << ", at " << at;
    }
  }
}

// Long runs of line feeds: a counter per byte lane must not wrap around.
TEST(EntryCount, LongRunsOfLineFeeds) {
  // A one-byte counter holds at most 255. With 16 lanes that each take one byte per step, it is
  // full after 255 * 16 = 4080 line feeds and would wrap at the next step, so the lengths lie just
  // below, at and above that point, and far beyond it.
  for (const std::size_t length : {255U * 16 - 1, 255U * 16, 255U * 16 + 1, 256U * 16, 4096U * 16 + 7, 1U << 20}) {
    const std::string all(length, '\n');
    EXPECT_EQ(entry_count(all), length);
    std::string every_other(length, 'x');
    for (std::size_t i = 0; i < length; i += 2) every_other[i] = '\n';
    // The even positions hold the line feeds, so an odd length has one more of them than of the
    // filler: 4079 bytes give 2040, and so do 4080.
    EXPECT_EQ(entry_count(every_other), (length + 1) / 2);
  }
}

// ---------------------------------------------------------------------------
// LodasConverter and insert-or-append

TEST(LodasConverterState, StartsEmpty) {
  const LodasConverter fresh;
  EXPECT_FALSE(fresh.extension.has_value());
  EXPECT_TRUE(fresh.groups.empty());
  const LodasConverter keyed(kKeyB);
  EXPECT_FALSE(keyed.extension.has_value());
  EXPECT_EQ(keyed.groups.size(), 0U);
  int visited = 0;
  // Walking over the store that has never been filed into must end at once, which its size of 0
  // alone does not show.
  for ([[maybe_unused]] const auto& group : keyed.groups) ++visited;
  EXPECT_EQ(visited, 0);
}

TEST(LodasConverterState, EqualKeysShareAGroupInFilingOrder) {
  LodasConverter converter(kKeyA);
  const std::string h = "[Allgemein]\r\nBeraterNr=4711\r\n";
  std::string h_prime = h;
  // Turns "[Allgemein]" into "[allgemein]": the length stays the same, so only a comparison of the
  // bytes can keep the two groups apart.
  h_prime[1] = 'a';  // one byte differs
  converter.insert_or_append(make_key("4711", "12", h), Bytes("first\n"));
  converter.insert_or_append(make_key("4711", "12", h), Bytes("second\n"));
  converter.insert_or_append(make_key("4711", "12", h_prime), Bytes("third\n"));
  ASSERT_EQ(converter.groups.size(), 2U);
  const Group* group = find_group(converter, make_key("4711", "12", h));
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(bodies_of(*group), (std::vector<std::string>{"first\n", "second\n"}));
  EXPECT_EQ(group->first_filed, 0U);
  const Group* other = find_group(converter, make_key("4711", "12", h_prime));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(bodies_of(*other), (std::vector<std::string>{"third\n"}));
  // `first_filed` is the number of the filing, counted from 0 over all groups, and not the number
  // of the group: this is the second group, but its first body was the third one filed.
  EXPECT_EQ(other->first_filed, 2U);
}

TEST(LodasConverterState, InterleavedGroupsKeepTheirOwnOrder) {
  LodasConverter converter(kKeyB);
  // Group A is filed at 0, 2, 5 and 6, B at 1 and 4, C at 3. The last body is empty and must still
  // be kept as an entry of its own.
  const std::vector<std::pair<std::string, std::string>> filings = {
      {"A", "0"}, {"B", "1"}, {"A", "2"}, {"C", "3"}, {"B", "4"}, {"A", "5"}, {"A", ""},
  };
  for (const auto& [name, body] : filings) converter.insert_or_append(make_key("1", "2", name), Bytes(body));
  ASSERT_EQ(converter.groups.size(), 3U);
  struct Expected {
    const char* header;
    std::uint64_t first_filed;
    std::vector<std::string> bodies;
  };
  for (const Expected& expected :
       {Expected{"A", 0, {"0", "2", "5", ""}}, Expected{"B", 1, {"1", "4"}}, Expected{"C", 3, {"3"}}}) {
    SCOPED_TRACE(expected.header);
    const Group* group = find_group(converter, make_key("1", "2", expected.header));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->first_filed, expected.first_filed);
    EXPECT_EQ(bodies_of(*group), expected.bodies);
  }
}

TEST(LodasConverterState, FiledBodiesAreNeverCopiedOrMoved) {
  LodasConverter converter(kKeyA);
  const GroupKey key = make_key("4711", "12", "H");
  // A slice of a larger buffer is filed as it is, not copied out.
  auto buffer = std::make_shared<std::string>("header\n[Bewegungsdaten]\n1;a\n2;b\n");
  // "header\n" has 7 bytes and "[Bewegungsdaten]\n" has 17, so offset 24 is the first byte of the
  // records.
  const std::string_view slice = std::string_view(*buffer).substr(24);
  converter.insert_or_append(key, Bytes(buffer, slice));
  buffer.reset();  // the group store keeps the buffer alive
  // The address of each body is noted right after its filing and compared only when all are filed,
  // so bytes that moved while the list grew would be noticed.
  std::vector<const char*> addresses = {converter.groups.begin()->second.bodies.front().view().data()};
  EXPECT_EQ(addresses.front(), slice.data());
  for (int i = 0; i < 2000; ++i) {
    // Bodies this short could fit inside an object without memory of their own. If they were held
    // that way, their addresses would change whenever the list moved its elements.
    converter.insert_or_append(key, Bytes("body " + std::to_string(i)));
    // Only one key is ever filed here, so the first group in the store is the one just appended
    // to.
    addresses.push_back(converter.groups.begin()->second.bodies.back().view().data());
  }
  const Group& group = converter.groups.begin()->second;
  ASSERT_EQ(group.bodies.size(), addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(group.bodies[i].view().data(), addresses[i]) << "body " << i;
  }
  EXPECT_EQ(group.bodies.front().view(), "1;a\n2;b\n");
  EXPECT_EQ(group.bodies.back().view(), "body 1999");
}

TEST(LodasConverterState, BytesFromAViewOwnACopy) {
  std::string source = "1;a\n";
  const Bytes copy(source);
  // The source is first changed in place and then grown, which may also move it to new memory. A
  // `Bytes` that merely pointed at it would show the 9 or read freed memory.
  source[0] = '9';
  source += "more";
  EXPECT_EQ(copy.view(), "1;a\n");
  // A default view has a null data pointer, which must give an empty value like any other empty
  // text.
  EXPECT_EQ(Bytes(std::string_view()).size(), 0U);
}

TEST(LodasConverterState, HashKeyChangesNeitherGroupsNorLists) {
  LodasConverter a(kKeyA);
  LodasConverter b(kKeyB);
  std::mt19937 engine(11);
  for (int i = 0; i < 500; ++i) {
    const std::string berater = std::to_string(engine() % 7);
    // Half of the client numbers get a leading zero, so "3" and "03" both occur and must stay
    // different clients. With 7 consultants, 10 client texts and 2 headers there are 140 possible
    // keys for the 500 filings.
    const std::string mandanten = std::string(engine() % 2, '0') + std::to_string(engine() % 5);
    const std::string header = (engine() % 2 != 0) ? "H\r\n" : "H\n";
    const std::string body = std::to_string(i) + "\n";
    a.insert_or_append(make_key(berater, mandanten, header), Bytes(body));
    b.insert_or_append(make_key(berater, mandanten, header), Bytes(body));
  }
  ASSERT_EQ(a.groups.size(), b.groups.size());
  // Guards the test itself: with only a few groups the comparison below would show little.
  EXPECT_GT(a.groups.size(), 50U);
  for (const auto& [key, group] : a.groups) {
    // The other store is asked by key, as the order of iteration may depend on the hash key. Since
    // both hold equally many groups, finding each key of the one in the other means that their
    // keys are the same.
    const Group* other = find_group(b, key);
    ASSERT_NE(other, nullptr) << key.display();
    EXPECT_EQ(other->first_filed, group.first_filed);
    EXPECT_EQ(bodies_of(*other), bodies_of(group));
  }
}

// ---------------------------------------------------------------------------
// SipHash

// clang-format off
// SipHash-2-4 of the messages 00, 00 01, ..., 00 01 .. 3e (lengths 0 to 63)
// under the key 00 01 .. 0f: the vector table published with the algorithm.
constexpr std::array<std::uint64_t, 64> kSip24Vectors = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL,
    0x85676696d7fb7e2dULL, 0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL,
    0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL, 0x93f5f5799a932462ULL,
    0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
    0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL,
    0xa129ca6149be45e5ULL, 0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL,
    0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL, 0xbed65cf21aa2ee98ULL,
    0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
    0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL,
    0x2f2e6163076bcfadULL, 0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL,
    0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL, 0x7127512f72f27cceULL,
    0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
    0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL,
    0x9abfd8766a33735cULL, 0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL,
    0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL, 0xf935451de4f21df2ULL,
    0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
    0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL,
    0xa192d576b245165aULL, 0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL,
    0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL, 0xb78dbfaf3a8d83bdULL,
    0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
    0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL,
    0x958a324ceb064572ULL,
};

// SipHash-1-3 of the same messages under the same key, computed with an
// independent implementation of the algorithm.
constexpr std::array<std::uint64_t, 64> kSip13Vectors = {
    0xabac0158050fc4dcULL, 0xc9f49bf37d57ca93ULL, 0x82cb9b024dc7d44dULL,
    0x8bf80ab8e7ddf7fbULL, 0xcf75576088d38328ULL, 0xdef9d52f49533b67ULL,
    0xc50d2b50c59f22a7ULL, 0xd3927d989bb11140ULL, 0x369095118d299a8eULL,
    0x25a48eb36c063de4ULL, 0x79de85ee92ff097fULL, 0x70c118c1f94dc352ULL,
    0x78a384b157b4d9a2ULL, 0x306f760c1229ffa7ULL, 0x605aa111c0f95d34ULL,
    0xd320d86d2a519956ULL, 0xcc4fdd1a7d908b66ULL, 0x9cf2689063dbd80cULL,
    0x8ffc389cb473e63eULL, 0xf21f9de58d297d1cULL, 0xc0dc2f46a6cce040ULL,
    0xb992abfe2b45f844ULL, 0x7ffe7b9ba320872eULL, 0x525a0e7fdae6c123ULL,
    0xf464aeb267349c8cULL, 0x45cd5928705b0979ULL, 0x3a3e35e3ca9913a5ULL,
    0xa91dc74e4ade3b35ULL, 0xfb0bed02ef6cd00dULL, 0x88d93cb44ab1e1f4ULL,
    0x540f11d643c5e663ULL, 0x2370dd1f8c21d1bcULL, 0x81157b6c16a7b60dULL,
    0x4d54b9e57a8ff9bfULL, 0x759f12781f2a753eULL, 0xcea1a3bebf186b91ULL,
    0x2cf508d3ada26206ULL, 0xb6101c2da3c33057ULL, 0xb3f47496ae3a36a1ULL,
    0x626b57547b108392ULL, 0xc1d2363299e41531ULL, 0x667cc1923f1ad944ULL,
    0x65704ffec8138825ULL, 0x24f280d1c28949a6ULL, 0xc2ca1cedfaf8876bULL,
    0xc2164bfc9f042196ULL, 0xa16e9c9368b1d623ULL, 0x49fb169c8b5114fdULL,
    0x9f3143f8df074c46ULL, 0xc6fdaf2412cc86b3ULL, 0x7eaf49d10a52098fULL,
    0x1cf313559d292f9aULL, 0xc44a30dda2f41f12ULL, 0x36fae98943a71ed0ULL,
    0x318fb34c73f0bce6ULL, 0xa27abf3670a7e980ULL, 0xb4bcc0db243c6d75ULL,
    0x23f8d852fdb71513ULL, 0x8f035f4da67d8a08ULL, 0xd89cd0e5b7e8f148ULL,
    0xf6f4e6bcf7a644eeULL, 0xaec59ad80f1837f2ULL, 0xc3b2f6154b6694e0ULL,
    0x9d199062b7bbb3a8ULL,
};
// clang-format on

constexpr SipKey kVectorKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// Byte i has the value i, so the message of a given length is the start of all longer ones, as the
// vector tables require.
std::string vector_message(std::size_t length) {
  std::string message(length, '\0');
  for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<char>(i);
  return message;
}

// Writes the message in pieces of `piece` bytes, the last one possibly shorter. `piece` must not
// be 0, or the loop would never end. An empty message is finished without a single write.
template <class Hasher>
std::uint64_t hash_in_pieces(std::string_view message, std::size_t piece) {
  Hasher hasher(kVectorKey);
  while (!message.empty()) {
    const std::size_t n = std::min(piece, message.size());
    hasher.write(message.substr(0, n));
    message.remove_prefix(n);
  }
  return hasher.finish();
}

TEST(SipHash, PublishedVectorOfThePaper) {
  SipHasher24 hasher(kVectorKey);
  hasher.write(vector_message(15));
  // This is also entry 15 of `kSip24Vectors`; standing alone, it tells a wrong algorithm from a
  // mistake in the table or in the handling of pieces.
  EXPECT_EQ(hasher.finish(), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, VectorTablesWholeAndInPieces) {
  for (std::size_t length = 0; length < 64; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::string message = vector_message(length);
    // The longest message has 63 bytes, so 64 means one single write. SipHash works on words of 8
    // bytes: pieces of 8 keep to the word boundaries, while the others leave part of a word to be
    // carried over to the next write.
    for (const std::size_t piece : {64U, 1U, 2U, 3U, 7U, 8U, 9U, 15U}) {
      EXPECT_EQ(hash_in_pieces<SipHasher24>(message, piece), kSip24Vectors[length]) << "pieces of " << piece;
      EXPECT_EQ(hash_in_pieces<SipHasher13>(message, piece), kSip13Vectors[length]) << "pieces of " << piece;
    }
  }
}

TEST(SipHash, StreamingEqualsWholeForRandomSplits) {
  std::mt19937 engine(3);
  for (int round = 0; round < 500; ++round) {
    std::string message(engine() % 300, '\0');
    for (char& c : message) c = static_cast<char>(engine());
    SipHasher13 whole(kKeyB);
    whole.write(message);
    SipHasher13 split(kKeyB);
    std::size_t done = 0;
    while (done < message.size()) {
      // Between 0 and 19 bytes, but no more than are left. A piece of 0 leaves `done` as it is,
      // and the loop goes round again.
      const std::size_t n = std::min<std::size_t>(engine() % 20, message.size() - done);
      split.write(std::string_view(message).substr(done, n));  // empty pieces included
      done += n;
      // Finishing in between gives the hash of what was written so far and
      // leaves the state alone.
      SipHasher13 prefix(kKeyB);
      // `done` already includes the piece just written, so both hashers have seen the same bytes.
      prefix.write(std::string_view(message).substr(0, done));
      ASSERT_EQ(split.finish(), prefix.finish()) << "after " << done << " bytes";
    }
    ASSERT_EQ(split.finish(), whole.finish()) << "length " << message.size();
  }
  // A 64-bit value goes in as its eight bytes, least significant first.
  SipHasher24 as_number(kVectorKey);
  // The number stands for the bytes 00 to 07, and the next write adds 08 to 0b, so together they
  // are the message of length 12. Written most significant byte first, the result would not match
  // that entry.
  as_number.write_u64(0x0706050403020100ULL);
  as_number.write(vector_message(12).substr(8));
  EXPECT_EQ(as_number.finish(), kSip24Vectors[12]);
}

}  // namespace
