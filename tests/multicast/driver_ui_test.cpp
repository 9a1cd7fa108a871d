// The test driver's window stand-in on a fake clock: it starts the transfer once enough clients
// wait and stops the session when they are done or the time runs out.
#include <gtest/gtest.h>

#include <string>

#include "tests/multicast/mc_fakes.h"
#include "tests/support/fake_mc_server.h"
#include "tools/mcsend/mc_driver_ui.h"

using FAKE_SERVER = zktest::FAKE_MCSERVER;

TEST(McDriverUi, StartsWhenEnoughClientsWaitAndStopsWhenTheyAreDone) {
  FAKE_MC_CLOCK clock;
  FAKE_SERVER server;
  server.SetValue("StartInstance", 0);
  MC_DRIVER_UI ui(&server, {3, 3, 1500, 0}, clock, nullptr);  // linger 1.5 s
  std::int32_t rows[3];
  for (int i = 0; i < 3; ++i) {
    ui.OnTick();
    EXPECT_FALSE(ui.Started()) << i << " clients";
    rows[i] = ui.AddClient(("10.0.0." + std::to_string(i + 1)).c_str());
    ui.SetClientState(rows[i], CLIENT_ROW_WAITING);
    clock.Advance(700);
  }
  ui.OnTick();
  ASSERT_TRUE(ui.Started());
  EXPECT_EQ(server.values["StartInstance"], 1);
  ui.OnTick();
  EXPECT_EQ(server.sets.size(), 2u);  // started once

  for (auto r : rows) ui.SetClientState(r, CLIENT_ROW_PROCESSING);
  ui.RemoveClient(rows[0]);
  ui.RemoveClient(rows[1]);
  clock.Advance(5000);
  ui.OnTick();
  EXPECT_EQ(server.stops, 0);
  ui.RemoveClient(rows[2]);
  ui.OnTick();
  clock.Advance(1499);
  ui.OnTick();
  EXPECT_EQ(server.stops, 0);  // the last leave still has time to be answered
  clock.Advance(1);
  ui.OnTick();
  EXPECT_EQ(server.stops, 1);
  EXPECT_FALSE(ui.TimedOut());
}

TEST(McDriverUi, TheTimeLimitStopsASessionThatNeverStarts) {
  FAKE_MC_CLOCK clock;
  FAKE_SERVER server;
  MC_DRIVER_UI ui(&server, {2, 2, 1500, 60000}, clock, nullptr);
  ui.OnTick();
  ui.SetClientState(ui.AddClient("10.0.0.1"), CLIENT_ROW_WAITING);
  clock.Advance(59999);
  ui.OnTick();
  EXPECT_EQ(server.stops, 0);
  clock.Advance(1);
  ui.OnTick();
  EXPECT_EQ(server.stops, 1);
  EXPECT_TRUE(ui.TimedOut());
  EXPECT_FALSE(ui.Started());
}

TEST(McDriverUi, AClientLostBeforeItFinishedEndsTheWaitButIsNotDone) {
  FAKE_MC_CLOCK clock;
  FAKE_SERVER server;
  MC_DRIVER_UI ui(&server, {3, 3, 500, 0}, clock, nullptr);
  std::int32_t rows[3];
  for (int i = 0; i < 3; ++i) {
    rows[i] = ui.AddClient(("10.0.0." + std::to_string(i + 1)).c_str());
    ui.SetClientState(rows[i], CLIENT_ROW_WAITING);
  }
  ui.OnTick();
  ASSERT_TRUE(ui.Started());
  for (auto r : rows) ui.SetClientState(r, CLIENT_ROW_PROCESSING);
  ui.RemoveClient(rows[0]);
  // The session tells of the lost one before it removes the row.
  ui.ClientLost(rows[1], "10.0.0.2");
  ui.RemoveClient(rows[1]);
  ui.OnTick();
  clock.Advance(5000);
  ui.OnTick();
  EXPECT_EQ(server.stops, 0);  // the third is still receiving
  ui.SetClientState(rows[2], CLIENT_ROW_DONE);
  ui.RemoveClient(rows[2]);
  ui.OnTick();
  clock.Advance(500);
  ui.OnTick();
  EXPECT_EQ(server.stops, 1);
  EXPECT_EQ(ui.Lost(), std::vector<std::string>{"10.0.0.2"});
  EXPECT_FALSE(ui.TimedOut());
}
