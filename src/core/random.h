#pragma once
// Randomness from the operating system's secure source (libsodium): the
// version-4 UUIDs of Message-IDs, Content-IDs and temporary file names, and
// the 128-bit values behind the random delays.
#include <array>
#include <string>

namespace tv {

// 16 random bytes with the version-4 and RFC 4122 variant bits set.
std::array<unsigned char, 16> random_uuid_bytes();

// A version-4 UUID, lower case with hyphens.
std::string random_uuid();

// The 128 bits of a fresh version-4 UUID, most significant byte first.
unsigned __int128 random_uuid_value();

// Fills `buf` from the secure source.
void random_fill(unsigned char* buf, size_t n);

}  // namespace tv
