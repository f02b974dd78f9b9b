/*
 * Classifies addresses as public or not by masking them against fixed ranges. is_public_address
 * starts from a socket address and is_public_address_text from written text, and both reach the
 * same IPv4 and IPv6 checks. IPv6 forms that carry an IPv4 address are passed back to the IPv4
 * check.
 */
#include "platform/public_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace tv {

namespace {

// The address and the net are both in host order. A bits value of 0 is handled apart because
// shifting a 32-bit value by 32 is undefined. With bits 10 the mask is 0xFFC00000, so only the top
// ten bits are compared with net.
bool in_v4_range(uint32_t a, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

bool is_public_v4(uint32_t a) {
  return !(in_v4_range(a, 0x00000000, 8) ||    // unspecified, "this network"
           in_v4_range(a, 0x0A000000, 8) ||    // private
           in_v4_range(a, 0x64400000, 10) ||   // carrier-grade NAT
           in_v4_range(a, 0x7F000000, 8) ||    // loopback
           in_v4_range(a, 0xA9FE0000, 16) ||   // link-local
           in_v4_range(a, 0xAC100000, 12) ||   // private
           in_v4_range(a, 0xC0A80000, 16) ||   // private
           in_v4_range(a, 0xE0000000, 4) ||    // multicast
           a == 0xFFFFFFFF);                   // broadcast
}

// Takes the last four of the sixteen IPv6 bytes, most significant first.
uint32_t embedded_v4(const uint8_t* b) {
  return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
}

bool is_public_v6(const uint8_t* b) {
  static constexpr uint8_t kZero12[12] = {};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b};
  // IPv4-compatible (covering the unspecified and loopback addresses too),
  // IPv4-mapped and NAT64 addresses are judged by the IPv4 address inside.
  if (std::memcmp(b, kZero12, 12) == 0) {
    const uint32_t v4 = embedded_v4(b);
    return v4 > 1 && is_public_v4(v4);
  }
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0)
    return is_public_v4(embedded_v4(b));
  if (b[0] == 0xff) return false;                           // multicast
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local (private)
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // site-local (private)
  return true;
}

}  // namespace

bool is_public_address(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copies into a local of the family's own size, so the caller's storage must hold at least
    // that many bytes.
    std::memcpy(&in, address, sizeof in);
    // ntohl turns the network-order address into host order so it compares with the range
    // constants.
    return is_public_v4(ntohl(in.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    return is_public_v6(in6.sin6_addr.s6_addr);
  }
  return false;
}

std::optional<bool> is_public_address_text(std::string_view text) {
  // Brackets are stripped so a URL host such as "[::1]" parses as IPv6.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string t(text);
  in_addr v4{};
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1) return is_public_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) return is_public_v6(v6.s6_addr);
  return std::nullopt;
}

}  // namespace tv
