// Pieces the partition image tests share: a timing source without a tick counter, an owning
// pointer to an image store, and the creation and opening of image files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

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

// A new image file at `path`, written with the store flags given (compression and the like).
inline StorePtr CreateImage(const std::string& path, std::uint32_t storeFlags = PARTSTORE_COMPRESS_A) {
  int error = 0;
  StorePtr s(PartStoreCreateNew(path.c_str(), nullptr, 0, 0, storeFlags, nullptr, &error));
  EXPECT_TRUE(s) << "cannot create " << path << ": " << error;
  return s;
}

inline StorePtr OpenImage(const std::string& path) {
  int error = 0;
  StorePtr s(PartStoreOpenReadOnly(path.c_str(), nullptr, &error));
  EXPECT_TRUE(s) << "cannot open " << path << ": " << error;
  return s;
}

}  // namespace zktest
