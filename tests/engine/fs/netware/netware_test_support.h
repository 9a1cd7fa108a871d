// Disks made by the NetWare test-volume builder (tests/tools/netware_builder.py), opened through
// the disk library with the engine's NetWare feature on, and the figures the builder says it put
// there (its manifest).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "disk/zklib.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "foundation/error_mgr.h"
#include "foundation/globals_manager.h"
#include "tests/disk/disk_fixture.h"
#include "tests/disk/partition_tools.h"
#include "tests/foundation/scripted_bridge.h"
#include "tests/support/run_command.h"

class NetWareDiskFixture : public DiskLibFixture {
 protected:
  void SetUp() override {
    previousGlobals_ = theGlobalsManager;
    theGlobalsManager = new GLOBALS_MANAGER(FEATURE_NETWARE);
  }
  void TearDown() override {
    DiskLibFixture::TearDown();
    delete theGlobalsManager;
    theGlobalsManager = previousGlobals_;
  }

  // Runs the builder for a scenario (once per test program; later uses copy its output) into the
  // test's folder and reads its manifest.
  void Build(const std::string& scenario) {
    static zktest::TempDir cache;
    const std::string built = cache / scenario;
    int status = 0;
    if (!std::ifstream(built + "/manifest.txt")) {
      const std::string out = zktest::RunCommand(
          "python3 " ZK_NETWARE_BUILDER " build " + scenario + " " + built + " 2>&1", &status);
      ASSERT_EQ(0, status) << out;
    }
    zktest::RunCommand("cp --sparse=always " + built + "/* " + dir_ / "", &status);
    ASSERT_EQ(0, status);
    manifest_.clear();
    std::ifstream in(dir_ / "manifest.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key;
      words >> key;
      std::vector<std::string> values;
      for (std::string w; words >> w;) values.push_back(w);
      manifest_[key] = values;
    }
    ASSERT_FALSE(manifest_.empty());
  }

 public:
  // Public so that the damage of a case table (plain functions) can reach them.
  std::uint32_t Num(const std::string& key, std::size_t i = 0) {
    auto it = manifest_.find(key);
    EXPECT_NE(manifest_.end(), it) << key;
    if (it == manifest_.end() || i >= it->second.size()) return 0;
    return static_cast<std::uint32_t>(std::stoul(it->second[i]));
  }
  std::string Text(const std::string& key, std::size_t i = 0) {
    auto it = manifest_.find(key);
    return it == manifest_.end() || i >= it->second.size() ? std::string() : it->second[i];
  }
  std::string ImagePath(const std::string& disk) { return dir_ / (disk + ".img"); }

  // Writes bytes into a built image before it is opened: `sector` counts from the partition's start.
  void Patch(const std::string& disk, std::uint32_t sector, std::uint32_t offset, const void* bytes, std::size_t size) {
    const int fd = ::open(ImagePath(disk).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const off_t at = (off_t{Num(disk + ".start")} + sector) * 512 + offset;
    ASSERT_EQ(static_cast<ssize_t>(size), ::pwrite(fd, bytes, size, at));
    ::close(fd);
  }
  void Patch32(const std::string& disk, std::uint32_t sector, std::uint32_t offset, std::uint32_t value) {
    std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                         static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    Patch(disk, sector, offset, b, 4);
  }
  void Patch16(const std::string& disk, std::uint32_t sector, std::uint32_t offset, std::uint16_t value) {
    std::uint8_t b[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    Patch(disk, sector, offset, b, 2);
  }


 protected:
  // Opens the named disks in order and answers the first NetWare-typed record of each.
  std::vector<PI*> Open(const std::vector<std::string>& disks) {
    std::vector<DISK_MAP_ENTRY> entries;
    for (const std::string& d : disks) entries.push_back(Disk(ImagePath(d), true));
    std::vector<PI*> out;
    if (OpenLib(entries) != ZK_OK) return out;
    for (unsigned i = 0; i < disks.size(); ++i) {
      for (PI* p = Nth(i) ? Nth(i)->firstPi : nullptr; p; p = p->next) {
        if (p->typeByte == 0x65 || p->typeByte == 0x69) {
          out.push_back(p);
          break;
        }
      }
    }
    return out;
  }

  // The codes the manager holds, in filing order.
  static std::vector<std::uint32_t> Codes(ZKERRORMGR& mgr) {
    std::vector<std::uint32_t> codes;
    for (std::uint32_t i = 0; i < mgr.GetErrorCount(); ++i) {
      ZKERROR* e = nullptr;
      if (mgr.Retrieve(&e, i) == ZK_OK && e) codes.push_back(*e->Code());
    }
    return codes;
  }

  std::map<std::string, std::vector<std::string>> manifest_;
  GLOBALS_MANAGER* previousGlobals_ = nullptr;
};

// Opens the first NetWare partition of the disks given and works on it under the scripted bridge
// (the power-cut tests cut inside it); the file system, the volumes and the library are closed at
// the end of each test.
class NetWarePartitionFixture : public NetWareDiskFixture {
 protected:
  void TearDown() override {
    ClearDiskFaults();
    Close();
    NetWareDiskFixture::TearDown();
  }
  void Close() {
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    NwVolMgr::clear();
    zkLibClose();
  }
  // Each disk holds one partition; the first one's file system is opened and loaded.
  ZKRESULT OpenFirstPartition(const std::vector<std::string>& disks, NETWPART_VOLUME** part) {
    *part = nullptr;
    std::vector<PI*> parts = Open(disks);
    if (parts.empty() || parts.size() != disks.size() || OpenFileSystem(parts[0], &fs_, 0, FS_NETWARE) != ZK_OK)
      return ERR_INVALID_PARAMETER;
    *part = dynamic_cast<NETWPART_VOLUME*>(fs_);
    if (!*part || (*part)->InitIfNeeded() != ZK_OK) return ERR_INVALID_PARAMETER;
    return ZK_OK;
  }

  FILESYSTEM* fs_ = nullptr;
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};
