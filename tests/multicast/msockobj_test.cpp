// Multicast socket set-up failures and the container's ownership of the socket layer. These
// fail before any datagram could leave the machine; traffic is tested between namespaces.
#include <gtest/gtest.h>

#include <string>

#include "server/multicast/msockobj.h"

namespace {

std::string g_shown;
void Capture(const char* text, const char* caption) { g_shown = std::string(caption) + "|" + text; }

class McSocketFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    g_shown.clear();
    SetMulticastMessageSink(Capture);
    // An interface address that no interface of this machine has.
    SetInterfaceAddress(TextToAddress("10.255.254.253").address);
  }
  void TearDown() override {
    SetInterfaceAddress(0);
    SetMulticastMessageSink(nullptr);
  }
};

}  // namespace

TEST_F(McSocketFailure, UnknownInterfaceShowsCreateFailureAndStopsTheLayerItStarted) {
  ASSERT_EQ(IsWinSockStarted(), 0);
  MSockObj* socket = reinterpret_cast<MSockObj*>(1);
  EXPECT_FALSE(OpenMulticastSocket(&socket, MC_DATA_PORT, FirstSessionGroup(), nullptr, nullptr));
  EXPECT_EQ(socket, nullptr);
  EXPECT_EQ(g_shown, "Error|Create failure");
  EXPECT_EQ(GetOpenSocketCount(), 0);
  EXPECT_EQ(IsWinSockStarted(), 1);
  GetSocketContainer().CloseAll();
  EXPECT_EQ(IsWinSockStarted(), 0);
}

TEST_F(McSocketFailure, ContainerLeavesALayerItDidNotStart) {
  ASSERT_EQ(WinSockStartup(nullptr), ZKSOCK_OK);
  MSockObj* socket = nullptr;
  EXPECT_FALSE(OpenMulticastSocket(&socket, MC_DISCOVERY_PORT, DiscoveryGroup(),
                                   [](MSockObj*, const void*, std::uint32_t, std::uint32_t) {}, nullptr));
  EXPECT_EQ(g_shown, "Error|Create failure");
  GetSocketContainer().CloseAll();
  EXPECT_EQ(IsWinSockStarted(), 1);
  EXPECT_EQ(WinSockCleanup(), ZKSOCK_OK);
}
