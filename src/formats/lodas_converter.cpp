/*
 * Collects import bodies into groups in a hash map, keyed by two numbers and the header bytes.
 * Filing creates a group on its first body, appends the body and adds its line feeds to the
 * group's count, while the period counter tallies the same bytes. Bodies are moved in and share
 * their buffers, which stay alive through their owners.
 */
#include "formats/lodas_converter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <span>

#include <fmt/format.h>

#include "common/byte_scan.h"
#include "platform/system.h"

namespace converter::formats {

Bytes::Bytes(std::string_view bytes) {
  if (bytes.empty()) return;
  auto copy = std::make_shared<std::string>(bytes);
  // The view points into the heap string, which stays put when the pointer to it is moved or
  // copied.
  view_ = *copy;
  owner_ = std::move(copy);
}

std::string GroupKey::display() const {
  return fmt::format("Beraternummer: {}; Mandantennummer: {}", beraternummer, mandantennummer);
}

// Without the lengths, numbers 12 and 3 would feed the same bytes as 1 and 23.
std::size_t GroupKeyHash::operator()(const GroupKey& key) const {
  util::SipHasher13 hasher(key_);
  // Length prefixes keep the three fields apart.
  hasher.write_u64(key.beraternummer.size());
  hasher.write(key.beraternummer);
  hasher.write_u64(key.mandantennummer.size());
  hasher.write(key.mandantennummer);
  hasher.write_u64(key.header.size());
  hasher.write(key.header.view());
  return static_cast<std::size_t>(hasher.finish());
}

// A last line without a line feed is not counted: "a\nb" gives 1.
std::uint64_t entry_count(std::string_view bytes) { return count_byte(bytes, '\n'); }

util::SipKey random_sip_key() {
  std::array<std::byte, 16> bytes{};
  if (!platform::random_bytes(bytes).ok()) {
    // No random source: the run still works, only the map's layout becomes
    // predictable. Mix what varies between runs.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    const auto addr = reinterpret_cast<std::uintptr_t>(&bytes);
    return util::SipKey{now * 0x9e3779b97f4a7c15ULL, addr ^ 0xd1b54a32d192ed03ULL};
  }
  util::SipKey key;
  std::memcpy(&key.k0, bytes.data(), 8);
  std::memcpy(&key.k1, bytes.data() + 8, 8);
  return key;
}

LodasConverter::LodasConverter() : LodasConverter(random_sip_key()) {}

// The bucket count 0 is there only because the hasher follows it in the map's constructor.
LodasConverter::LodasConverter(util::SipKey key) : groups(0, GroupKeyHash(key)) {}

void LodasConverter::insert_or_append(GroupKey key, Bytes body) { file_body(std::move(key), std::move(body), {}); }

LodasConverter::Filing LodasConverter::file_body(GroupKey key, Bytes body, std::string_view place) {
  auto [it, inserted] = groups.try_emplace(std::move(key));
  Group& group = it->second;
  if (inserted) {
    group.first_filed = filed_;
    // `key` may be moved from by now, so the header is read from the stored key.
    group.periods = periods_.add_group(it->first.header.owner(), it->first.header.view());
  }
  group.bodies.push_back(std::move(body));
  const Bytes& filed = group.bodies.back();
  // The line feeds are the entries.
  const std::uint64_t entries = periods_.count(group.periods, filed.owner(), filed.view(), place);
  group.entries += entries;
  // Counts across all groups: filing A, B, A gives A first_filed 0 and B 1.
  ++filed_;
  // Map nodes do not move on a rehash, so the key pointer holds while the group is stored.
  return {&it->first, entries};
}

}  // namespace converter::formats
