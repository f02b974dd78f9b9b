#include "platform/public_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tv;

TEST(PublicAddress, OnlyAddressesOfThePublicInternetPass) {
  const std::vector<std::string> refused = {
      "0.0.0.0", "0.1.2.3", "127.0.0.1", "127.255.255.254", "10.0.0.1", "10.255.255.255",
      "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254", "100.64.0.1",
      "100.127.255.255", "224.0.0.1", "239.255.255.250", "255.255.255.255",
      // IPv6 and the IPv6 forms of refused IPv4 addresses
      "::", "::1", "[::1]", "fe80::1", "febf::1", "fc00::1", "fd12:3456::1", "fec0::1", "ff02::1",
      "::ffff:127.0.0.1", "::ffff:10.1.2.3", "::ffff:169.254.169.254", "::ffff:100.64.1.1",
      "::127.0.0.1", "::192.168.0.1", "64:ff9b::7f00:1", "64:ff9b::a00:1"};
  const std::vector<std::string> allowed = {
      "1.1.1.1", "8.8.8.8", "93.184.216.34", "172.15.255.255", "172.32.0.1", "100.63.255.255",
      "100.128.0.1", "169.253.0.1", "223.255.255.255", "192.169.0.1", "11.0.0.1",
      "2606:4700:4700::1111", "2001:4860:4860::8888", "::ffff:8.8.8.8", "64:ff9b::808:808",
      "fe00::1"};
  for (const auto& a : refused) EXPECT_EQ(is_public_address_text(a), false) << a;
  for (const auto& a : allowed) EXPECT_EQ(is_public_address_text(a), true) << a;
  EXPECT_EQ(is_public_address_text("localhost"), std::nullopt);
  EXPECT_FALSE(is_public_address(nullptr));
}
