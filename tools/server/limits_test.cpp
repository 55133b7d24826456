// The shares of an address without a server: lab networks as the options
// name them, an address key as the database counts it, and which share an
// address gets.
#include "tools/server/limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kitserver {
namespace {

// An address key as the pollers make it: IPv4 as mapped IPv6 (and a mapped
// IPv6 address as it is), IPv6 cut to its /64.
std::string Key(const char* text) {
  unsigned char bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  in_addr v4{};
  if (inet_pton(AF_INET, text, &v4) == 1) {
    memcpy(bytes + 12, &v4, 4);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, bytes), 1) << text;
    if (!IN6_IS_ADDR_V4MAPPED(reinterpret_cast<in6_addr*>(bytes))) memset(bytes + 8, 0, 8);
  }
  return std::string(reinterpret_cast<char*>(bytes), 16);
}

TEST(Shares, LabNetworksAreParsedAsWrittenAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"10.1.0.0/16=200", true},   {"10.1.2.3/16=200", true},   {"192.0.2.7=50", true},
      {"0.0.0.0/0=5", true},       {"2001:db8:1::/48=300", true}, {"2001:db8::1=10", true},
      {"2001:db8::/64=10", true},  {"2001:db8::/65=10", false}, {"10.0.0.0/33=5", false},
      {"10.0.0.0/-1=5", false},    {"10.0.0.0/=5", false},      {"10.0.0.0/16", false},
      {"10.0.0.0/16=", false},     {"10.0.0.0/16=0", false},    {"10.0.0.0/16=x", false},
      {"10.0.0.0/16=1000001", false}, {"lab.example/16=5", false}, {"10.0.0/16=5", false},
      {"=5", false},               {"10.0.0.0/16=5=6", false},
  };
  for (const Case& c : cases) {
    LabNetwork lab;
    EXPECT_EQ(ParseLab(c.text, &lab), c.ok) << c.text;
  }
}

TEST(Shares, AnAddressInALabNetworkGetsTheLabsShareAndEveryOtherTheDefault) {
  ShareOptions o;
  o.perUser = 100;
  o.perAddress = 40;
  o.idsPerAddress = 20;
  o.idWindowSeconds = 3600;
  for (const char* lab : {"10.1.2.3/16=200", "192.0.2.7=60", "2001:db8:1::/48=300", "10.0.0.0/8=7", "172.16.0.0/12=90"}) {
    o.labs.emplace_back();
    ASSERT_TRUE(ParseLab(lab, &o.labs.back())) << lab;
  }
  struct Case {
    const char* address;
    int share;
    const char* counted;
  };
  const Case cases[] = {
      {"10.1.0.1", 200, "10.1.0.1"},
      {"10.1.255.254", 200, "10.1.255.254"},
      {"10.2.0.1", 7, "10.2.0.1"},  // the first network that holds it
      {"192.0.2.7", 60, "192.0.2.7"},
      {"192.0.2.8", 40, "192.0.2.8"},
      {"11.1.0.1", 40, "11.1.0.1"},
      {"172.31.255.1", 90, "172.31.255.1"},
      {"172.32.0.1", 40, "172.32.0.1"},
      {"172.15.255.255", 40, "172.15.255.255"},
      {"2001:db8:1:ffff::9", 300, "2001:db8:1:ffff::/64"},
      {"2001:db8:2::9", 40, "2001:db8:2::/64"},
      {"::ffff:10.1.0.1", 200, "10.1.0.1"},  // an IPv4 client on an IPv6 socket
  };
  for (const Case& c : cases) {
    const std::string key = Key(c.address);
    const kit::Share units = UnitShareOf(o, 10, key);
    EXPECT_EQ(units.perAddress, c.share) << c.address;
    EXPECT_EQ(units.perClient, 10);
    EXPECT_EQ(units.perUser, 100);
    EXPECT_EQ(units.address, c.counted) << c.address;
    const kit::IdShare ids = IdShareOf(o, key);
    EXPECT_EQ(ids.perAddress, c.share == 40 ? 20 : c.share) << c.address;
    EXPECT_EQ(ids.windowSeconds, 3600);
    EXPECT_EQ(ids.address, c.counted);
  }
  // A client whose address is not known (a balancer's own connection) is
  // bound by no address.
  EXPECT_EQ(UnitShareOf(o, 10, "").address, "");
  EXPECT_EQ(IdShareOf(o, "").address, "");
}

}  // namespace
}  // namespace kitserver
