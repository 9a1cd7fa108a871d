// The disk driver opened over one disk for a test, closed again at the end.
#pragma once

#include <string>
#include <vector>

#include "platform/disk/disk_services.h"
#include "tests/support/image_file.h"

namespace zktest {

class DriverSession {
 public:
  DriverSession(const std::string& path, bool writable) {
    DISK_MAP_ENTRY e;
    e.path = path;
    e.writable = writable;
    map_.push_back(e);
    UseDiskMap(&map_);
    std::uint32_t err = 0;
    driver_ = OpenDiskDevice(kDiskDriverDeviceName, &err);
  }
  ~DriverSession() {
    if (driver_ != kInvalidDiskDevice) CloseDiskDevice(driver_, nullptr);
    UseDiskMap(nullptr);
  }
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  bool open() const { return driver_ != kInvalidDiskDevice; }
  DISK_DEVICE device() const { return driver_; }
  // One read or write request of unit 0; answers the system error (0 on success).
  std::uint32_t Transfer(std::uint32_t code, std::uint32_t first, std::uint32_t count, void* buffer) {
    VXD_SECTOR_REQUEST r{};
    r.firstSector = first;
    r.count = count;
    r.buffer = buffer;
    std::uint32_t err = 0;
    return DiskDeviceIoControl(driver_, code, &r, sizeof(r), &err) ? 0u : err;
  }
  // Writes `count` pattern sectors numbered from `seed`.
  std::uint32_t WritePattern(std::uint32_t first, std::uint32_t count, std::uint64_t seed) {
    auto data = PatternSectors(seed, count);
    return Transfer(VXD_WRITE_SECTORS, first, count, data.data());
  }

 private:
  std::vector<DISK_MAP_ENTRY> map_;
  DISK_DEVICE driver_ = kInvalidDiskDevice;
};

}  // namespace zktest
