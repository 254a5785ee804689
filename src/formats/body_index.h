// Finds movement data that the read phase files a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/lodas_converter.h"
#include "util/siphash.h"

namespace converter::formats {

// Remembers every body that is not empty, with its Beraternummer and
// Mandantennummer and the place it was read from, and tells whether a body
// equal byte for byte under the same two numbers came before it (the header
// plays no part).
//
// Cost: a body whose numbers and size no earlier body shares costs one hash
// of the two numbers and its size. Bodies that do share them are told apart
// by a keyed hash of their first and last kSampleBytes, taken once per body;
// only where those agree are the whole bodies hashed, each once, and only on
// equal hashes are the bytes compared. So a copy costs one comparison with
// the body it copies, and files of equal size under the same numbers cost
// next to nothing. Memory: about 50 bytes per body and its file's name; a
// folder's path is kept once for the files read from it one after another.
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
  explicit BodyIndex(util::SipKey key);

  // Looks for an earlier body with the two numbers of `key` and the bytes of
  // `body`. Returns the place of the first such body; otherwise remembers
  // `body` under the place `folder` + `name` (unless it is empty) and
  // returns none. `folder` ends with the path separator, if any.
  std::optional<std::string> find_or_add(const GroupKey& key, std::string_view body, std::string_view folder,
                                         std::string_view name);

 private:
  // Entries are numbered by 31 bits, which no run comes near (each entry is
  // a file held in memory).
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // In a slot of by_size_: the class has gone into by_sample_.
  static constexpr std::uint32_t kSampled = std::uint32_t{1} << 31;
  static constexpr std::size_t kTextBlock = std::size_t{64} << 10;

  struct Entry {
    const GroupKey* key = nullptr;
    std::string_view body;
    const char* name = nullptr;  // in text_blocks_, after its length (4 bytes)
    std::uint32_t folder = 0;    // in folders_
    std::uint32_t next = kNone;  // in by_sample_: the entry before it with the same sample hash
  };

  std::uint64_t size_hash(const GroupKey& key, std::size_t size) const;
  std::uint64_t sample_hash(const GroupKey& key, std::string_view body) const;
  std::uint64_t full_hash(std::string_view body) const;
  // The hash of the whole of entries_[index]'s body, taken once.
  std::uint64_t full_hash(std::uint32_t index);
  // A copy of `bytes` in text_blocks_, after `prefix` bytes of room.
  char* keep(std::string_view bytes, std::size_t prefix);
  std::uint32_t add(const GroupKey& key, std::string_view body, std::string_view folder, std::string_view name);
  std::string place_of(const Entry& entry) const;
  // The slot of by_size_ for the class of `key` and `size`: its entry, or
  // the empty slot where it belongs.
  std::uint32_t& size_slot(const GroupKey& key, std::size_t size);
  void grow_by_size();
  // Puts entries_[index] into by_sample_ under `sample`.
  void link_sampled(std::uint32_t index, std::uint64_t sample);

  util::SipKey key_;
  // A deque, so that growing never holds two copies.
  std::deque<Entry> entries_;
  // Folder paths and names, packed into blocks that never move.
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  char* text_next_ = nullptr;  // the free bytes of the last block
  std::size_t text_room_ = 0;
  std::vector<std::string_view> folders_;
  // Open addressing over the classes of bodies with equal numbers and size:
  // the index of the class's one entry, kSampled with it once a second one
  // came, or kNone. Never more than half full.
  std::vector<std::uint32_t> by_size_;
  std::size_t classes_ = 0;
  // Sample hash -> the latest entry with it; Entry::next leads on.
  std::unordered_map<std::uint64_t, std::uint32_t> by_sample_;
  // Hashes of whole bodies taken so far.
  std::unordered_map<std::uint32_t, std::uint64_t> full_;
};

}  // namespace converter::formats
