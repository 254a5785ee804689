#include "formats/body_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace converter::formats {

namespace {

void write_numbers(SipHasher13& hasher, const GroupKey& key) {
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

BodyIndex::BodyIndex(SipKey key) : key_(key) {}

std::uint64_t BodyIndex::size_hash(const GroupKey& key, std::size_t size) const {
  SipHasher13 hasher(key_);
  write_numbers(hasher, key);
  hasher.write_u64(size);
  return hasher.finish();
}

std::uint64_t BodyIndex::sample_hash(const GroupKey& key, std::string_view body) const {
  SipHasher13 hasher(key_);
  write_numbers(hasher, key);
  hasher.write_u64(body.size());
  if (body.size() <= 2 * kSampleBytes) {
    hasher.write(body);
  } else {
    hasher.write(body.substr(0, kSampleBytes));
    hasher.write(body.substr(body.size() - kSampleBytes));
  }
  return hasher.finish();
}

std::uint64_t BodyIndex::full_hash(std::string_view body) const {
  SipHasher13 hasher(key_);
  hasher.write(body);
  return hasher.finish();
}

std::uint64_t BodyIndex::full_hash(std::uint32_t index) {
  auto [it, inserted] = full_.try_emplace(index, 0);
  if (inserted) it->second = full_hash(entries_[index].body);
  return it->second;
}

std::uint32_t BodyIndex::add(const GroupKey& key, std::string_view body, std::string_view place) {
  if (place_blocks_.empty() || place.size() > place_room_) {
    place_room_ = std::max(place.size(), kPlaceBlock);
    place_blocks_.push_back(std::make_unique_for_overwrite<char[]>(place_room_));
    place_next_ = place_blocks_.back().get();
  }
  char* const kept = place_next_;
  std::memcpy(kept, place.data(), place.size());
  place_next_ += place.size();
  place_room_ -= place.size();
  entries_.push_back(Entry{&key, body, std::string_view(kept, place.size())});
  return static_cast<std::uint32_t>(entries_.size() - 1);
}

void BodyIndex::link_sampled(std::uint32_t index, std::uint64_t sample) {
  auto [it, inserted] = by_sample_.try_emplace(sample, index);
  if (!inserted) entries_[index].next = std::exchange(it->second, index);
}

std::optional<std::string_view> BodyIndex::find_or_add(const GroupKey& key, std::string_view body,
                                                       std::string_view place) {
  if (body.empty()) return std::nullopt;
  auto [by_size, first_of_its_size] = by_size_.try_emplace(size_hash(key, body.size()), kNone);
  if (first_of_its_size) {
    by_size->second = add(key, body, place);
    return std::nullopt;
  }
  if (by_size->second != kNone) {
    // The one earlier body of these numbers and this size is sampled now.
    const std::uint32_t lone = std::exchange(by_size->second, kNone);
    link_sampled(lone, sample_hash(*entries_[lone].key, entries_[lone].body));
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
    if (earlier.body == body) return earlier.place;
  }
  const std::uint32_t index = add(key, body, place);
  if (full) full_.emplace(index, *full);
  link_sampled(index, sample);
  return std::nullopt;
}

}  // namespace converter::formats
