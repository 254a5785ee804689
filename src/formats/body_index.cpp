#include "formats/body_index.h"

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

void BodyIndex::link_sampled(std::uint32_t index) {
  auto [it, inserted] = by_sample_.try_emplace(entries_[index].sample, index);
  if (!inserted) entries_[index].next = std::exchange(it->second, index);
}

std::optional<std::string_view> BodyIndex::find_or_add(const GroupKey& key, std::string_view body,
                                                       std::string_view place) {
  if (body.empty()) return std::nullopt;
  Entry entry;
  entry.key = &key;
  entry.body = body;
  entry.place_begin = places_.size();
  entry.place_size = static_cast<std::uint32_t>(place.size());
  const auto index = static_cast<std::uint32_t>(entries_.size());

  auto [by_size, first_of_its_size] = by_size_.try_emplace(size_hash(key, body.size()), index);
  if (first_of_its_size) {
    entries_.push_back(entry);
    places_.append(place);
    return std::nullopt;
  }
  if (by_size->second != kNone) {
    // The one earlier body of these numbers and this size is sampled now.
    Entry& lone = entries_[std::exchange(by_size->second, kNone)];
    lone.sample = sample_hash(*lone.key, lone.body);
    link_sampled(static_cast<std::uint32_t>(&lone - entries_.data()));
  }

  entry.sample = sample_hash(key, body);
  const auto chain = by_sample_.find(entry.sample);
  for (std::uint32_t i = chain == by_sample_.end() ? kNone : chain->second; i != kNone; i = entries_[i].next) {
    Entry& earlier = entries_[i];
    if (earlier.body.size() != body.size() || !same_numbers(*earlier.key, key)) continue;
    if (body.size() > 2 * kSampleBytes) {
      // The samples left out the middle: compare hashes of the whole bodies,
      // each taken once, before the bytes.
      if (!earlier.has_full) {
        earlier.full = full_hash(earlier.body);
        earlier.has_full = true;
      }
      if (!entry.has_full) {
        entry.full = full_hash(body);
        entry.has_full = true;
      }
      if (earlier.full != entry.full) continue;
    }
    if (earlier.body == body) return std::string_view(places_).substr(earlier.place_begin, earlier.place_size);
  }
  entries_.push_back(entry);
  places_.append(place);
  link_sampled(index);
  return std::nullopt;
}

}  // namespace converter::formats
