/*
 * Computes SipHash over a stream that may arrive in pieces of any size. write() mixes each full
 * little-endian 64-bit word into the state and keeps up to seven leftover bytes for the next call.
 * finish() works on a copy of the state, so writing may go on afterwards.
 */
#include "util/siphash.h"

#include <bit>
#include <cstring>

namespace converter::util {

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

// One message word through `C` rounds.
template <int C>
inline void absorb(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3, std::uint64_t m) {
  v3 ^= m;
  for (int i = 0; i < C; ++i) sip_round(v0, v1, v2, v3);
  v0 ^= m;
}

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

template <int C, int D>
void SipHasher<C, D>::write(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  // Completes the word begun by an earlier call first, so that the hash does not depend on how the
  // bytes were split.
  while (ntail_ != 0 && n != 0) {
    tail_ |= static_cast<std::uint64_t>(*p) << (8 * ntail_);
    ++p;
    --n;
    if (++ntail_ == 8) {
      absorb<C>(v0_, v1_, v2_, v3_, tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  // The state in locals: stores to the members could alias the bytes read
  // through `p`, which would keep the compiler from holding it in registers.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  for (; n >= 8; p += 8, n -= 8) absorb<C>(v0, v1, v2, v3, load_le64(p));
  v0_ = v0;
  v1_ = v1;
  v2_ = v2;
  v3_ = v3;
  // If bytes are left here, ntail_ is 0 and at most seven follow, so the shift ends at 48.
  for (; n != 0; ++p, --n) tail_ |= static_cast<std::uint64_t>(*p) << (8 * ntail_++);
}

template <int C, int D>
void SipHasher<C, D>::write_u64(std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  write(std::string_view(reinterpret_cast<const char*>(bytes), 8));
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The length modulo 256 takes the top byte, which tail_ leaves free: "abc" gives
  // 0x0300000000636261.
  absorb<C>(v0, v1, v2, v3, (length_ << 56) | tail_);
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// The member templates are defined only here, so other round counts need an instantiation here to
// link.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

}  // namespace converter::util
