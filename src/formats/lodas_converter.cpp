#include "formats/lodas_converter.h"

#include <array>
#include <bit>
#include <ctime>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "platform/system.h"

namespace converter::formats {

Bytes::Bytes(std::string_view bytes) {
  if (bytes.empty()) return;
  auto copy = std::make_shared<std::string>(bytes);
  view_ = *copy;
  owner_ = std::move(copy);
}

std::string GroupKey::display() const {
  return fmt::format("Beraternummer: {}; Mandantennummer: {}", beraternummer, mandantennummer);
}

std::size_t GroupKeyHash::operator()(const GroupKey& key) const {
  SipHasher13 hasher(key_);
  // Length prefixes keep the three fields apart.
  hasher.write_u64(key.beraternummer.size());
  hasher.write(key.beraternummer);
  hasher.write_u64(key.mandantennummer.size());
  hasher.write(key.mandantennummer);
  hasher.write_u64(key.header.size());
  hasher.write(key.header.view());
  return static_cast<std::size_t>(hasher.finish());
}

std::uint64_t entry_count(std::string_view bytes) {
  // Eight bytes at a time: a byte of x is zero exactly where the input holds
  // a line feed, and the expression below sets the high bit of exactly those.
  constexpr std::uint64_t kOnes7f = 0x7f7f7f7f7f7f7f7fULL;
  constexpr std::uint64_t kLineFeeds = 0x0a0a0a0a0a0a0a0aULL;
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t count = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    const std::uint64_t x = word ^ kLineFeeds;
    const std::uint64_t zero_bytes = ~(((x & kOnes7f) + kOnes7f) | x | kOnes7f);
    count += static_cast<std::uint64_t>(std::popcount(zero_bytes));
  }
  for (; n != 0; ++p, --n) count += *p == '\n' ? 1 : 0;
  return count;
}

SipKey random_sip_key() {
  std::array<std::byte, 16> bytes{};
  if (!platform::random_bytes(bytes).ok()) {
    // No random source: the run still works, only the map's layout becomes
    // predictable. Mix what varies between runs.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    const auto addr = reinterpret_cast<std::uintptr_t>(&bytes);
    return SipKey{now * 0x9e3779b97f4a7c15ULL, addr ^ 0xd1b54a32d192ed03ULL};
  }
  SipKey key;
  std::memcpy(&key.k0, bytes.data(), 8);
  std::memcpy(&key.k1, bytes.data() + 8, 8);
  return key;
}

LodasConverter::LodasConverter() : LodasConverter(random_sip_key()) {}

LodasConverter::LodasConverter(SipKey key) : groups(0, GroupKeyHash(key)) {}

void LodasConverter::insert_or_append(GroupKey key, Bytes body) {
  auto [it, inserted] = groups.try_emplace(std::move(key));
  if (inserted) it->second.first_filed = filed_;
  it->second.bodies.push_back(std::move(body));
  ++filed_;
}

}  // namespace converter::formats
