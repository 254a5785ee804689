// SipHash with configurable round counts (c compression rounds per message
// block, d finalization rounds), 64-bit output, streaming input.
//
// Written here because the group store hashes its keys with SipHash-1-3
// under a random key per run, so that crafted headers cannot pile groups
// into one bucket; std::hash gives no keyed variant, and Debian packages no
// library with the 1-3 round counts. The template is checked against the
// published SipHash-2-4 test vectors, which pins the rounds themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace converter::util {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

template <int C, int D>
class SipHasher {
 public:
  explicit SipHasher(SipKey key)
      : v0_(key.k0 ^ 0x736f6d6570736575ULL),
        v1_(key.k1 ^ 0x646f72616e646f6dULL),
        v2_(key.k0 ^ 0x6c7967656e657261ULL),
        v3_(key.k1 ^ 0x7465646279746573ULL) {}

  void write(std::string_view bytes);
  void write_u64(std::uint64_t value);
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

}  // namespace converter::util
