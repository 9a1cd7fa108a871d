// The multicast send over a recording server: what it stores, what the session gets, and what a
// session that could not run gives back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/multicast/mc_server.h"
#include "server/ops/multicast_send.h"
#include "tests/server/ops/recording_server.h"

TEST(MulticastSend, SessionNameDropsThePrefixAndItsSeparatorOnly) {
  struct Case {
    const char* path;
    std::string name;
  } cases[] = {
      {"\\\\.\\Lumetra\\Room1", "Room1"},
      {"\\\\.\\LUMETRA\\Room1", "Room1"},
      {"Room1", "Room1"},
      {"\\\\.\\Lumetr", "\\\\.\\Lumetr"},
      {"\\\\.\\Lumetra", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionNameOf(c.path), c.name) << c.path;
  // Only the first 255 characters of a path count.
  EXPECT_EQ(SessionNameOf(("\\\\.\\Lumetra\\" + std::string(300, 'r')).c_str()), std::string(255 - 12, 'r'));
}

TEST(MulticastSend, StoresTheProfileThenRunsTheSessionWithTheOperationsSettings) {
  RECORDING_SERVER server;
  const char* files[] = {"/i/a.zki", "/i/a.002", nullptr};
  MULTICAST_SEND send;
  send.server = &server;
  send.profile = MakeRestoreProfile(1, 2, [](std::uint32_t n) { return n == 2; }, true, 0x102);
  send.sessionPath = "\\\\.\\Lumetra\\Room1";
  send.spanFiles = files;
  send.interfaceAddress = "10.0.0.5";
  send.secondAddress = "10.0.0.254";
  send.ttl = 7;
  EXPECT_EQ(SendImageToSession(send), 0u);
  EXPECT_EQ(server.binaryName, "ImageRestoreProfileBin");
  ASSERT_EQ(server.binary.size(), 412u);
  EXPECT_EQ(std::memcmp(server.binary.data(), &send.profile, 412), 0);
  EXPECT_EQ(server.name, "Room1");
  EXPECT_EQ(server.files, (std::vector<std::string>{"/i/a.zki", "/i/a.002"}));
  EXPECT_EQ(server.iface, "10.0.0.5");
  EXPECT_EQ(server.second, "10.0.0.254");
  EXPECT_EQ(server.ttl, 7);
}

TEST(MulticastSend, ASessionThatCouldNotRunIsAnErrorNotSuccess) {
  const char* files[] = {"/i/a.zki", nullptr};
  {
    RECORDING_SERVER server;
    server.answer = 0;
    MULTICAST_SEND send;
    send.server = &server;
    send.spanFiles = files;
    EXPECT_EQ(SendImageToSession(send), ERR_MCAST_DRIVER);
  }
  {
    // A profile the server cannot hold would leave the clients without their instructions.
    RECORDING_SERVER server;
    server.tableFull = true;
    MULTICAST_SEND send;
    send.server = &server;
    send.spanFiles = files;
    EXPECT_EQ(SendImageToSession(send), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(server.runs, 0);
  }
}
