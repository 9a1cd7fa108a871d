// Address helpers of the multicast sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "server/multicast/mc_address.h"

// Checks the conversions between dotted text, network order numbers and host order records, then
// the comparison, group stepping and interface address built on them. DottedToAddress and
// AddressToDotted work in network order, while TextToAddress and MakeAddress hold host order, so
// the tests convert wherever the two meet. The interface address is state kept between calls,
// which its test sets and then returns to zero.
TEST(McAddress, DottedTextToNetworkAndHostOrder) {
  std::uint32_t net = DottedToAddress("224.47.0.1");
  std::uint8_t bytes[4];
  std::memcpy(bytes, &net, 4);
  EXPECT_EQ(bytes[0], 0xE0);
  EXPECT_EQ(bytes[1], 0x2F);
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(bytes[3], 0x01);
  EXPECT_EQ(TextToAddress("224.47.0.1").address, 0xE02F0001u);
  EXPECT_EQ(AddressToText(MakeAddress(0xC0A80005)), "192.168.0.5");
  EXPECT_EQ(AddressToDotted(net), "224.47.0.1");

  // Too few fields or a field outside 0 to 255 give 0xFFFFFFFF, the same value as the valid
  // 255.255.255.255. An empty or non-numeric field counts as 0, and text after the fourth field is
  // ignored.
  struct Case {
    const char* text;
    std::uint32_t host;  // host order
  } cases[] = {
      {"1.2.3", 0xFFFFFFFF},       {"1.2.3.256", 0xFFFFFFFF}, {"1.2.3.4.5", 0x01020304},
      {"0.0.0.0", 0},              {"255.255.255.255", 0xFFFFFFFF}, {"10.x.0.7", 0x0A000007},
      {"-1.2.3.4", 0xFFFFFFFF},    {"99999999999.1.1.1", 0xFFFFFFFF}, {"", 0xFFFFFFFF},
      {"10.0.0.1 tail", 0x0A000001}, {"1..2.3", 0x01000203},
  };
  for (const Case& c : cases) EXPECT_EQ(NetToHostLong(DottedToAddress(c.text)), c.host) << c.text;
}

TEST(McAddress, ByteOrderHelpersSwap) {
  // 2222 is 0x08AE, so its swapped form is 0xAE08. These values hold on a little-endian host.
  EXPECT_EQ(HostToNetShort(2222), 0xAE08);
  EXPECT_EQ(NetToHostShort(0xAE08), 2222);
  EXPECT_EQ(HostToNetLong(0xE02F0001), 0x01002FE0u);
  EXPECT_EQ(NetToHostLong(0x01002FE0), 0xE02F0001u);
}

TEST(McAddress, RecordsCompareByAddressOnly) {
  MC_ADDRESS a = MakeAddress(0x0A000001), b = MakeAddress(0x0A000001);
  b.reserved[3] = 9;
  EXPECT_TRUE(SameAddress(a, b));
  EXPECT_FALSE(SameAddress(a, MakeAddress(0x0A000002)));
  EXPECT_TRUE(IsZeroAddress(MakeAddress(0)));
  EXPECT_FALSE(IsZeroAddress(a));
}

TEST(McAddress, NextGroupSkipsLastBytes0And255) {
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"224.47.0.254", "224.47.1.1"}, {"224.47.3.253", "224.47.3.254"}, {"224.47.255.254", "224.48.0.1"},
      {"224.47.0.1", "224.47.0.2"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressToText(NextGroupAddress(TextToAddress(c.from))), c.to) << c.from;
  EXPECT_EQ(AddressToText(FirstSessionGroup()), "224.47.0.2");
  EXPECT_EQ(AddressToText(DiscoveryGroup()), "224.47.0.1");
}

TEST(McAddress, TextOfOneThreadIsNeverAnothers) {
  // Socket threads log addresses while the user-interface thread converts its own.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (std::uint32_t t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. Only the atomic
    // counter is shared.
    threads.emplace_back([t, &wrong] {
      const std::uint32_t address = HostToNetLong(0x0A000000 | (t + 1));
      const std::string expected = "10.0.0." + std::to_string(t + 1);
      for (int i = 0; i < 20000; ++i)
        if (AddressToDotted(address) != expected) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(McAddress, InterfaceAddressIsKeptInHostOrder) {
  SetInterfaceAddress(0x0A4D0002);
  EXPECT_EQ(GetInterfaceAddress(), 0x0A4D0002u);
  EXPECT_EQ(AddressToText(GetLocalAddressRecord()), "10.77.0.2");
  // Zero clears the setting, so a later test in the same process does not inherit 10.77.0.2.
  SetInterfaceAddress(0);
  EXPECT_TRUE(IsZeroAddress(GetLocalAddressRecord()));
}
