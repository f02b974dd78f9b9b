#include "core/random.h"

#include <sodium.h>

#include <mutex>

#include "core/encoding.h"

namespace tv {

void random_fill(unsigned char* buf, size_t n) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only where no randomness source exists; randombytes_buf then
    // aborts rather than hand out predictable values.
    [[maybe_unused]] int r = sodium_init();
  });
  randombytes_buf(buf, n);
}

std::array<unsigned char, 16> random_uuid_bytes() {
  std::array<unsigned char, 16> b{};
  random_fill(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

std::string random_uuid() {
  std::string out = hex_lower(random_uuid_bytes());
  for (size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
  return out;
}

unsigned __int128 random_uuid_value() {
  unsigned __int128 v = 0;
  for (unsigned char c : random_uuid_bytes()) v = (v << 8) | c;
  return v;
}

}  // namespace tv
