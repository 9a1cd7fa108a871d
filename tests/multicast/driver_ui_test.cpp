// The test driver's window stand-in on a fake clock: it starts the transfer once enough clients
// wait and stops the session when they are done or the time runs out.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/multicast/mc_fakes.h"
#include "tests/tools/mc_driver_ui.h"

namespace {

class FAKE_SERVER : public MCSERVER {
 public:
  MCSERVER* AddRef() override { return this; }
  void Release() override {}
  int SetValue(const char* name, std::int32_t value) override {
    values[name] = value;
    sets.push_back(value);
    return 1;
  }
  int SetString(const char*, const char*) override { return 1; }
  int SetBinary(const char*, const void*, std::uint32_t) override { return 1; }
  int GetValue(const char* name, std::int32_t* value) override {
    auto it = values.find(name);
    if (it == values.end()) return 0;
    *value = it->second;
    return 1;
  }
  int GetString(const char*, char*, std::uint32_t) override { return 0; }
  int GetBinary(const char*, void*, std::uint32_t) override { return 0; }
  int RunSession(const char*, const char* const*, MCSERVERUI*, const char*, const char*, int) override { return 0; }
  void StopSession() override { ++stops; }

  std::map<std::string, std::int32_t> values;
  std::vector<std::int32_t> sets;
  int stops = 0;
};

}  // namespace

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
