// The engine front and the engine's life cycle: the globals it makes and frees, its kept results,
// start and stop over disk images, the vendor marker of the first disk, restarts refused.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "disk/preferences.h"
#include "disk/reboot_manager.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/engine_globals.h"
#include "foundation/debug_log.h"
#include "foundation/error_mgr.h"
#include "foundation/globals_manager.h"
#include "foundation/memory.h"
#include "foundation/msg_table.h"
#include "foundation/progress.h"
#include "foundation/resource_file.h"
#include "foundation/timing_manager.h"
#include "foundation/switch_table.h"
#include "foundation/working_directory.h"
#include "engine_fixture.h"
#include "engine/operations/disk_helpers.h"
#include "tests/server/ops/control_file.h"

namespace {

bool AllGlobalsNull() {
  return !theDbgMgr && !theMsgTable && !theProgressInfo && !GetMainProgress() && !theSwitchTable &&
         !theEnginePreferences && !theErrorMgr && !theGlobalsManager;
}

TEST(EngineGlobals, MadeFromTheStoredResourceFileAndFreedAgain) {
  ASSERT_TRUE(AllGlobalsNull());
  const void* data = nullptr;
  std::size_t size = 0;
  GetResourceFileImage(&data, &size);
  ASSERT_EQ(ZK_OK, enCreateGlobals(data, size, 2, 2, FEATURE_NETWARE));
  EXPECT_TRUE(theDbgMgr && theMsgTable && theProgressInfo && GetMainProgress() && theSwitchTable &&
              theEnginePreferences && theErrorMgr && theGlobalsManager);
  EXPECT_TRUE(theGlobalsManager->IsFeatureSet(FEATURE_NETWARE));
  EXPECT_EQ(2u, GetEngineMode());
  // The message table reads the loaded resource file.
  EXPECT_STRNE("String Not Found", theMsgTable->GetString(441));
  enDestroyGlobals();
  EXPECT_TRUE(AllGlobalsNull());
}

TEST(EngineGlobals, AResourceFileThatDoesNotLoadLeavesNothingBehind) {
  const char garbage[] = "this is no resource file";
  EXPECT_EQ(ERR_ENGINE_INIT, enCreateGlobals(garbage, sizeof(garbage), 2, 2, 0));
  EXPECT_TRUE(AllGlobalsNull());
  // The next make over the real file works.
  const void* data = nullptr;
  std::size_t size = 0;
  GetResourceFileImage(&data, &size);
  EXPECT_EQ(ZK_OK, enCreateGlobals(data, size, 2, 2, 0));
  enDestroyGlobals();
}

TEST(EngineFrontCycle, StartBeforeInitTouchesNoDisk) {
  EngineF6 front;
  EXPECT_EQ(ZK_OK, front.Start());
  EXPECT_EQ(ENGINE_STOPPED, enGetEngineState());
  EXPECT_TRUE(AllGlobalsNull());
}

TEST(EngineFrontCycle, CommandLineIsParsedOnceAndItsResultKept) {
  EngineF6 front;
  ASSERT_EQ(ZK_OK, front.Init(2, 0));
  std::string bad = "/FOO", good = "/NRB", name = "zkengine";
  char* first[] = {name.data(), bad.data(), nullptr};
  char* text = nullptr;
  EXPECT_EQ(ERR_INVALID_PARAMETER, front.ParseCommandLine(2, first, &text));
  ASSERT_NE(nullptr, text);
  zkFreeMemory(text);
  char* second[] = {name.data(), good.data(), nullptr};
  EXPECT_EQ(ERR_INVALID_PARAMETER, front.ParseCommandLine(2, second, &text));
  EXPECT_EQ(nullptr, text);
  EXPECT_FALSE(theSwitchTable->IsSet(SW_NRB));
  // While this front's globals exist, another front cannot make its own over them.
  EngineF6 other;
  EXPECT_EQ(ERR_ENGINE_STATE, other.Init(2, 0));
}

TEST(EngineFrontCycle, AHelpRequestAnswers12WithTheSwitchList) {
  EngineF6 front;
  ASSERT_EQ(ZK_OK, front.Init(2, 0));
  std::string name = "zkengine", ask = "/?";
  char* argv[] = {name.data(), ask.data(), nullptr};
  char* text = nullptr;
  EXPECT_EQ(ERR_USER_SKIP, front.ParseCommandLine(2, argv, &text));
  EXPECT_NE(nullptr, text);
  zkFreeMemory(text);
}

class EngineOverDisks : public zktest::EngineDisks {};

TEST_F(EngineOverDisks, StartsAndStopsTwiceInOneProcess) {
  const std::string image = Sfdisk("a.img", "label: dos\\n,16M,c\\n,,83\\n", 65536);
  UseDisks({image});
  for (int round = 0; round < 2; ++round) {
    EngineF6 front;
    ASSERT_EQ(ZK_OK, front.Init(2, 0));
    for (int start = 0; start < 2; ++start) {
      ASSERT_EQ(ZK_OK, front.Start()) << "round " << round << " start " << start;
      EXPECT_EQ(ENGINE_INITIALIZED, enGetEngineState());
      EXPECT_EQ(1u, GetDiskCount());
      EXPECT_EQ(ZK_OK, front.Stop());
      EXPECT_EQ(ENGINE_STOPPED, enGetEngineState());
      EXPECT_EQ(0u, GetDiskCount());
    }
  }
  EXPECT_TRUE(AllGlobalsNull());
}

TEST_F(EngineOverDisks, WithoutADiskTheEngineStartsAndAnswers88) {
  UseDisks({});
  EngineF6 front;
  ASSERT_EQ(ZK_OK, front.Init(2, 0));
  EXPECT_EQ(ERR_ENGINE_NO_DISKS, front.Start());
  EXPECT_EQ(ENGINE_INITIALIZED, enGetEngineState());
  EXPECT_EQ(ZK_OK, front.Stop());
}

// The free-space record after the disk's partition (it ends at sector 18431), or null.
PI* FreeAfterPartition() {
  DRIVE_INFO* disk = nullptr;
  zkGetDiskList(&disk);
  for (PI* pi = disk ? disk->firstPi : nullptr; pi; pi = pi->next)
    if (pi->fsCode == FS_FREE && pi->startSector >= 18432) return pi;
  return nullptr;
}

TEST_F(EngineOverDisks, VendorMarkerKeepsFreeSpaceOutOfItsRegion) {
  // 32 MiB disk, one 8 MiB partition (sectors 2048 to 18431): free space after it to the end.
  enum class EXPECT_FREE { Unchanged, AfterRegion, None };
  struct Case {
    const char* name;
    std::uint32_t start, count;
    bool marker;
    EXPECT_FREE expect;
  };
  const Case cases[] = {
      {"no marker", 18432, 4000, false, EXPECT_FREE::Unchanged},
      {"zero count", 18432, 0, true, EXPECT_FREE::Unchanged},
      {"zero start", 0, 4000, true, EXPECT_FREE::Unchanged},
      {"region inside", 18432, 4000, true, EXPECT_FREE::AfterRegion},
      {"past the disk end", 70000, 10, true, EXPECT_FREE::Unchanged},
      {"start plus count overflows", 18432, 0xFFFFFFF0u, true, EXPECT_FREE::Unchanged},
  };
  std::int64_t unchanged = -1;
  for (const Case& c : cases) {
    const std::string image =
        Sfdisk("m" + std::to_string(&c - cases) + ".img", "label: dos\\n,8M,83\\n", 65536);
    if (c.marker) {
      std::uint8_t marker[11 + 16] = {};
      std::memcpy(marker, "QuonVirtual", 11);
      for (int i = 0; i < 4; ++i) {
        marker[11 + 8 + i] = static_cast<std::uint8_t>(c.start >> (8 * i));
        marker[11 + 12 + i] = static_cast<std::uint8_t>(c.count >> (8 * i));
      }
      zktest::WriteFileRange(image, kVendorMarkerOffset, marker, sizeof(marker));
    }
    UseDisks({image});
    EngineF6 front;
    ASSERT_EQ(ZK_OK, front.Init(2, 0));
    ASSERT_EQ(ZK_OK, front.Start()) << c.name;
    const PI* free = FreeAfterPartition();
    switch (c.expect) {
      case EXPECT_FREE::None:
        EXPECT_EQ(nullptr, free) << c.name;
        break;
      case EXPECT_FREE::Unchanged:
        ASSERT_NE(nullptr, free) << c.name;
        if (unchanged < 0) unchanged = free->startSector;
        EXPECT_EQ(unchanged, free->startSector) << c.name;
        break;
      case EXPECT_FREE::AfterRegion:
        ASSERT_NE(nullptr, free) << c.name;
        EXPECT_GE(free->startSector, c.start + c.count) << c.name;
        EXPECT_LT(free->startSector, c.start + c.count + 2048) << c.name;
        break;
    }
    EXPECT_EQ(ZK_OK, front.Stop());
  }
}

// Ticks and seconds that move only when asked: calibration takes no real time.
class FAKE_TIMING : public TIMING_SOURCE {
 public:
  bool HasTickCounter() override { return true; }
  std::uint64_t ReadTicks() override { return ticks_ += 1000; }
  bool QueryCounterFrequency(double* perSecond) override {
    *perSecond = 1000.0;
    return true;
  }
  std::uint64_t ReadCounter() override { return counter_ += 10; }
  void Sleep(double seconds) override {
    counter_ += static_cast<std::uint64_t>(seconds * 1000.0) + 1;
    ++sleeps;
  }
  int sleeps = 0;

 private:
  std::uint64_t ticks_ = 0, counter_ = 0;
};

// Starts the engine with its debug log at the level, dumps the statistics, and answers the log.
std::string StatisticsLog(const std::string& log, const std::string& level) {
  {
    EngineF6 front;
    EXPECT_EQ(ZK_OK, front.Init(2, 0));
    std::string name = "zkengine", dbg = "/DBG=" + log, lvl = "/LVL=" + level;
    char* argv[] = {name.data(), dbg.data(), lvl.data(), nullptr};
    char* text = nullptr;
    EXPECT_EQ(ZK_OK, front.ParseCommandLine(3, argv, &text));
    EXPECT_EQ(ZK_OK, front.Start());
    enStopTimers();
    enDumpStatistics("Statistics of the test", 0xFFFFFFFF);
    EXPECT_EQ(ZK_OK, front.Stop());
  }
  std::ifstream in(log, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(EngineOverDisks, DebugLogCarriesTheVolumeTableAndTheStatistics) {
  UseDisks({Sfdisk("log.img", "label: dos\n,8M,83\n", 65536)});
  FAKE_TIMING timing;
  ASSERT_TRUE(SetTimingSource(&timing));
  const std::string text = StatisticsLog(dir_ / "debug.txt", "5");
  EXPECT_TRUE(SetTimingSource(nullptr));
  for (const char* line : {"Begin Engine Initialization", "Letter:Label  Type            Number", "enInitializeEngine complete (zkRet == 0)",
                           "Statistics of the test", "Timing Data", "Program Total", "Section Total", "CPU Speed:"})
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
}

// Below level 4 the statistics write nothing, and the timers are not calibrated for them: the
// calibration waits until two seconds have passed since the engine started.
TEST_F(EngineOverDisks, StatisticsNotWrittenDoNotWaitForTheCalibration) {
  UseDisks({Sfdisk("log.img", "label: dos\n,8M,83\n", 65536)});
  FAKE_TIMING timing;
  ASSERT_TRUE(SetTimingSource(&timing));
  const std::string text = StatisticsLog(dir_ / "debug.txt", "3");
  EXPECT_TRUE(SetTimingSource(nullptr));
  EXPECT_EQ(0, timing.sleeps);
  for (const char* line : {"CPU Speed:", "Timing Data", "Program Total"})
    EXPECT_EQ(std::string::npos, text.find(line)) << line << "\n" << text;
}

TEST(EngineFrontCycle, TheHostIsNeverRestarted) {
  {
    zktest::ScopedControlFile control("[DLFeatures]\r\nShutDown=5\r\n");
    ASSERT_TRUE(control.opened());
    EngineF6 front;
    ASSERT_EQ(ZK_OK, front.Init(2, 0));
    GetRebootManager()->PartitionCreated(0, 2048, 0);
    EXPECT_EQ(5u, front.Shutdown());
  }
  EngineF6 front;
  ASSERT_EQ(ZK_OK, front.Init(2, 0));
  GetRebootManager()->PartitionCreated(0, 2048, 0);
  EXPECT_TRUE(front.RebootNeeded());
  ASSERT_NE(nullptr, front.GetRebootChanges());
  EXPECT_NE('\0', front.GetRebootChanges()[0]);
  EXPECT_EQ(ERR_REBOOT_NEEDED, front.Shutdown());
  theSwitchTable->Set(SW_NRB);
  EXPECT_FALSE(front.RebootNeeded());
  EXPECT_EQ(ZK_OK, front.Shutdown());
}

TEST(EngineWorkingDirectory, PathsThatDoNotFitAreRefusedWhole) {
  EXPECT_EQ(ZK_OK, enSetWorkingDirectory("/tmp/work"));
  char exact[10];  // "/tmp/work/" is 10 characters: no room for the NUL
  EXPECT_EQ(ERR_NO_WORKING_DIRECTORY, enGetWorkingDirectory(exact, sizeof(exact)));
  char fits[11];
  EXPECT_EQ(ZK_OK, enGetWorkingDirectory(fits, sizeof(fits)));
  EXPECT_STREQ("/tmp/work/", fits);

  const std::string longPath = "/" + std::string(5000, 'a');
  EXPECT_EQ(ERR_SET_WORKING_DIRECTORY, enSetWorkingDirectory(longPath.c_str()));
  char buffer[6000];
  EXPECT_EQ(ERR_NO_WORKING_DIRECTORY, enGetWorkingDirectory(buffer, sizeof(buffer)));
  EXPECT_EQ(ZK_OK, enSetWorkingDirectory("/tmp"));
}

TEST(EnginePartitionNames, LetterAndLabelOrTheStartSector) {
  struct Case {
    char letter;
    const char* label;
    std::uint32_t start;
    const char* expected;
  } cases[] = {
      {'*', "", 63, "partition at 63"},
      {'C', "DATA", 63, "C:DATA"},
      {'D', "", 2048, "D:"},
      {'*', "BACKUP", 2048, "*:BACKUP"},
  };
  for (const Case& c : cases) {
    PI pi;
    pi.driveLetter = c.letter;
    std::strcpy(pi.label, c.label);
    pi.startSector = c.start;
    EXPECT_STREQ(c.expected, GetPartitionDisplayName(&pi));
  }
}

}  // namespace
