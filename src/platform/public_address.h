#pragma once
// Whether an address is one of the public internet.  Fetches that follow
// addresses given by others (a prospect's site, its redirects, its robots
// file, feeds and sitemaps) connect only to such addresses, so that they
// can never reach this machine or the networks around it.
#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace tv {

// False for the unspecified, loopback, private, link-local, carrier-grade
// NAT and multicast ranges of IPv4 and IPv6, and for IPv6 forms that
// carry such an IPv4 address (IPv4-mapped, IPv4-compatible, NAT64); false
// for any other address family.
bool is_public_address(const sockaddr* address);

// The same test of an address written as text (dotted IPv4, or IPv6 with
// or without brackets); nothing when the text is no address.
std::optional<bool> is_public_address_text(std::string_view text);

}  // namespace tv
