// A peer for the remote-disk tests: serves one image file, through the disk stand-in's unit
// (so that its injected faults apply), over one end of a stream connection, on a thread of its own.
//
// It answers read and write requests, and runs bad-sector tests the way the engine runs them
// locally: chunks of 630 sectors, a failing chunk read again sector by sector, the same limit
// rule, a progress message whenever the percent grows, and a cancel that ends the test with 7.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/disk/host_disk.h"

namespace zktest {

class REMOTE_DISK_PEER {
 public:
  // Serves `imagePath` on descriptor `fd` (which it closes at the end). Test ranges are relative
  // to `partitionStart`.
  REMOTE_DISK_PEER(const std::string& imagePath, int fd, std::uint32_t partitionStart = 0);
  ~REMOTE_DISK_PEER();
  REMOTE_DISK_PEER(const REMOTE_DISK_PEER&) = delete;
  REMOTE_DISK_PEER& operator=(const REMOTE_DISK_PEER&) = delete;

  bool ok() const { return disk_ != nullptr; }
  HOST_DISK& disk() { return *disk_; }
  // Requests served so far, and whether a cancel message arrived.
  std::uint32_t Requests() const { return requests_.load(); }
  bool CancelSeen() const { return cancelSeen_.load(); }
  // Waits until the peer has ended (the engine closed its end).
  void Join();

 private:
  void Serve();
  bool ServeRead(std::uint32_t first, std::uint32_t count);
  bool ServeWrite(std::uint32_t first, std::uint32_t count);
  bool ServeTest(std::uint32_t first, std::uint32_t count, std::uint32_t limit);
  bool CancelArrived();

  std::unique_ptr<HOST_DISK> disk_;
  int fd_;
  std::uint32_t partitionStart_;
  std::atomic<std::uint32_t> requests_{0};
  std::atomic<bool> cancelSeen_{false};
  std::thread thread_;
};

}  // namespace zktest
