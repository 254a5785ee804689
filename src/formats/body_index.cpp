/*
 * Detects repeated bodies in stages, each dearer than the one before and reached only when the
 * earlier one cannot tell two bodies apart. A body first meets by_size_, which holds one slot per
 * class of equal numbers and size. From the second body of a class on, by_sample_ leads to a chain
 * of entries with the same sample hash, then whole-body hashes and finally the bytes decide.
 * Entries are referred to by their index in entries_, which is never reordered or shortened.
 */
#include "formats/body_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace converter::formats {

namespace {

void write_numbers(util::SipHasher13& hasher, const GroupKey& key) {
  // Length prefixes keep the two numbers apart.
  hasher.write_u64(key.beraternummer.size());
  hasher.write(key.beraternummer);
  hasher.write_u64(key.mandantennummer.size());
  hasher.write(key.mandantennummer);
}

bool same_numbers(const GroupKey& a, const GroupKey& b) {
  return &a == &b || (a.beraternummer == b.beraternummer && a.mandantennummer == b.mandantennummer);
}

}  // namespace

BodyIndex::BodyIndex(util::SipKey key) : key_(key) {}

std::uint64_t BodyIndex::size_hash(const GroupKey& key, std::size_t size) const {
  util::SipHasher13 hasher(key_);
  write_numbers(hasher, key);
  hasher.write_u64(size);
  return hasher.finish();
}

std::uint64_t BodyIndex::sample_hash(const GroupKey& key, std::string_view body) const {
  util::SipHasher13 hasher(key_);
  write_numbers(hasher, key);
  hasher.write_u64(body.size());
  // Up to 8192 bytes the two samples would meet or overlap, so the whole body is hashed. Of 10,000
  // bytes, the middle 1808 stay out.
  if (body.size() <= 2 * kSampleBytes) {
    hasher.write(body);
  } else {
    hasher.write(body.substr(0, kSampleBytes));
    hasher.write(body.substr(body.size() - kSampleBytes));
  }
  return hasher.finish();
}

std::uint64_t BodyIndex::full_hash(std::string_view body) const {
  util::SipHasher13 hasher(key_);
  hasher.write(body);
  return hasher.finish();
}

std::uint64_t BodyIndex::full_hash(std::uint32_t index) {
  // The 0 is a placeholder, filled in at once; `inserted`, not the value, tells whether the hash
  // was taken before.
  auto [it, inserted] = full_.try_emplace(index, 0);
  if (inserted) it->second = full_hash(entries_[index].body);
  return it->second;
}

char* BodyIndex::keep(std::string_view bytes, std::size_t prefix) {
  const std::size_t size = prefix + bytes.size();
  // What is left of the old block is given up, since a text must lie in one piece. A text larger
  // than kTextBlock gets a block of its own size.
  if (text_blocks_.empty() || size > text_room_) {
    text_room_ = std::max(size, kTextBlock);
    text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(text_room_));
    text_next_ = text_blocks_.back().get();
  }
  char* const kept = text_next_ + prefix;
  std::memcpy(kept, bytes.data(), bytes.size());
  text_next_ += size;
  text_room_ -= size;
  return kept;
}

std::uint32_t BodyIndex::add(const GroupKey& key, std::string_view body, std::string_view folder,
                             std::string_view name) {
  // Files of one folder come one after another in walk order.
  if (folders_.empty() || folders_.back() != folder) folders_.emplace_back(keep(folder, 0), folder.size());
  // A name is at most a few hundred bytes.
  const auto name_size = static_cast<std::uint32_t>(name.size());
  char* const kept = keep(name, sizeof name_size);
  // The length goes into the room before the name by memcpy, as that address need not be aligned
  // for a 32-bit number.
  std::memcpy(kept - sizeof name_size, &name_size, sizeof name_size);
  entries_.push_back(Entry{&key, body, kept, static_cast<std::uint32_t>(folders_.size() - 1)});
  return static_cast<std::uint32_t>(entries_.size() - 1);
}

std::string BodyIndex::place_of(const Entry& entry) const {
  std::uint32_t name_size = 0;
  std::memcpy(&name_size, entry.name - sizeof name_size, sizeof name_size);
  std::string place(folders_[entry.folder]);
  place.append(entry.name, name_size);
  return place;
}

// Linear probing, which ends because at least half the slots are empty. The mask needs a table
// size that is a power of two, and by_size_ must not be empty.
std::uint32_t& BodyIndex::size_slot(const GroupKey& key, std::size_t size) {
  const std::size_t mask = by_size_.size() - 1;
  for (std::size_t i = size_hash(key, size) & mask;; i = (i + 1) & mask) {
    std::uint32_t& slot = by_size_[i];
    if (slot == kNone) return slot;
    const Entry& entry = entries_[slot & ~kSampled];
    if (entry.body.size() == size && same_numbers(*entry.key, key)) return slot;
  }
}

void BodyIndex::grow_by_size() {
  const std::size_t size = std::max<std::size_t>(64, 2 * by_size_.size());
  const std::vector<std::uint32_t> old = std::exchange(by_size_, std::vector<std::uint32_t>(size, kNone));
  for (const std::uint32_t slot : old) {
    if (slot == kNone) continue;
    const Entry& entry = entries_[slot & ~kSampled];
    // The slot value moves as it is, so the kSampled bit survives the growth.
    size_slot(*entry.key, entry.body.size()) = slot;
  }
}

void BodyIndex::link_sampled(std::uint32_t index, std::uint64_t sample) {
  auto [it, inserted] = by_sample_.try_emplace(sample, index);
  // The new entry becomes the head of the chain and points to the former head. Linking an entry
  // twice could close the chain into a loop.
  if (!inserted) entries_[index].next = std::exchange(it->second, index);
}

std::optional<std::string> BodyIndex::find_or_add(const GroupKey& key, std::string_view body, std::string_view folder,
                                                  std::string_view name) {
  if (body.empty()) return std::nullopt;
  // Growing comes before the lookup, as it would invalidate the reference `slot`. With 64 slots,
  // the 33rd class triggers it: 2 * 33 > 64.
  if (2 * (classes_ + 1) > by_size_.size()) grow_by_size();
  std::uint32_t& slot = size_slot(key, body.size());
  if (slot == kNone) {
    slot = add(key, body, folder, name);
    ++classes_;
    return std::nullopt;
  }
  if ((slot & kSampled) == 0) {
    // The one earlier body of these numbers and this size is sampled now.
    link_sampled(slot, sample_hash(*entries_[slot].key, entries_[slot].body));
    // Set only after linking, which needs the slot as a plain index.
    slot |= kSampled;
  }

  const std::uint64_t sample = sample_hash(key, body);
  std::optional<std::uint64_t> full;
  const auto chain = by_sample_.find(sample);
  for (std::uint32_t i = chain == by_sample_.end() ? kNone : chain->second; i != kNone; i = entries_[i].next) {
    const Entry& earlier = entries_[i];
    if (earlier.body.size() != body.size() || !same_numbers(*earlier.key, key)) continue;
    if (body.size() > 2 * kSampleBytes) {
      // The samples left out the middle: compare hashes of the whole bodies,
      // each taken once, before the bytes.
      if (!full) full = full_hash(body);
      if (full_hash(i) != *full) continue;
    }
    // Equal hashes alone never count as a match. A body that matches is not added, so a chain
    // holds each body once per pair of numbers.
    if (earlier.body == body) return place_of(earlier);
  }
  const std::uint32_t index = add(key, body, folder, name);
  // Keeps the hash already taken, so that a later full_hash(index) need not read the body again.
  if (full) full_.emplace(index, *full);
  link_sampled(index, sample);
  return std::nullopt;
}

}  // namespace converter::formats
