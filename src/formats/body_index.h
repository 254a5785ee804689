// Finds movement data that the read phase files a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/lodas_converter.h"
#include "formats/siphash.h"

namespace converter::formats {

// Remembers every body that is not empty, with its Beraternummer and
// Mandantennummer and the place it was read from, and tells whether a body
// equal byte for byte under the same two numbers came before it (the header
// plays no part).
//
// Cost: a body whose numbers and size no earlier body shares costs one hash
// of the two numbers. Bodies that do share them are told apart by a keyed
// hash of their first and last kSampleBytes (each body hashed so once); only
// where those agree is the whole of each body concerned hashed, once, and
// only on equal hashes are the bytes compared, so a file of many MiB is
// compared in full with an earlier one only when it very likely is a copy.
//
// Ownership: the index keeps pointers to the keys and views of the bodies
// that it is given, not the bytes: they must outlive it. The read phase's
// group store holds them (nothing leaves it before the write phase), and the
// read phase's index is gone before that. The places are copied. Not
// thread-safe.
class BodyIndex {
 public:
  static constexpr std::size_t kSampleBytes = std::size_t{4} << 10;

  // `key` keys the hashes; one per run, so that crafted files cannot pile up
  // in one bucket.
  explicit BodyIndex(SipKey key);

  // Looks for an earlier body with the two numbers of `key` and the bytes of
  // `body`. Returns the place of the first such body, valid until the next
  // call; otherwise remembers `body` under `place` (unless it is empty) and
  // returns none.
  std::optional<std::string_view> find_or_add(const GroupKey& key, std::string_view body, std::string_view place);

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct Entry {
    const GroupKey* key = nullptr;
    std::string_view body;
    std::size_t place_begin = 0;  // in places_
    std::uint32_t place_size = 0;
    std::uint32_t next = kNone;  // in by_sample_: the entry before it with the same sample hash
    std::uint64_t sample = 0;    // set when it goes into by_sample_
    std::uint64_t full = 0;      // set when has_full
    bool has_full = false;
  };

  std::uint64_t size_hash(const GroupKey& key, std::size_t size) const;
  std::uint64_t sample_hash(const GroupKey& key, std::string_view body) const;
  std::uint64_t full_hash(std::string_view body) const;
  // Puts entries_[index] into by_sample_.
  void link_sampled(std::uint32_t index);

  SipKey key_;
  std::vector<Entry> entries_;
  std::string places_;
  // Hash of the numbers and the size -> the one entry with them, or kNone
  // once a second one came and both went into `by_sample_`.
  std::unordered_map<std::uint64_t, std::uint32_t> by_size_;
  // Sample hash -> the latest entry with it; entries_[i].next leads on.
  std::unordered_map<std::uint64_t, std::uint32_t> by_sample_;
};

}  // namespace converter::formats
