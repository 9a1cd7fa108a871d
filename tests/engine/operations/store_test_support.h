// Pieces the partition image tests share: a timing source without a tick counter and an owning
// pointer to an image store.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/timing_manager.h"
#include "imagestore/part_store.h"

namespace zktest {

// No time-stamp counter: the engine's timers stay off and nothing waits to calibrate them.
class NoTicks : public TIMING_SOURCE {
 public:
  bool HasTickCounter() override { return false; }
  std::uint64_t ReadTicks() override { return 0; }
  bool QueryCounterFrequency(double*) override { return false; }
  std::uint64_t ReadCounter() override { return 0; }
  void Sleep(double) override {}
};

struct StoreDeleter {
  void operator()(PartStore* s) const {
    if (s) s->Release();
  }
};
using StorePtr = std::unique_ptr<PartStore, StoreDeleter>;

}  // namespace zktest
