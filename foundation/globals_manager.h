// The engine's feature word: bit value 1 enables NetWare partitions and volumes. Made with the
// engine's globals from its caller's bits; starting the engine ORs in more.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/memory.h"

inline constexpr std::uint32_t FEATURE_NETWARE = 1;

class GLOBALS_MANAGER : public ENGINE_OBJECT {
 public:
  explicit GLOBALS_MANAGER(std::uint32_t featureBits) : featureBits_(featureBits) {}
  virtual ~GLOBALS_MANAGER() = default;

  // True when any of the bits is set.
  bool IsFeatureSet(std::uint32_t bits) const { return (featureBits_.load(std::memory_order_relaxed) & bits) != 0; }
  void SetFeature(std::uint32_t bits) { featureBits_.fetch_or(bits, std::memory_order_relaxed); }

 private:
  // Read by the operation objects on other threads than the one that starts the engine.
  std::atomic<std::uint32_t> featureBits_;
};

// The one instance, made and freed with the engine's globals; null outside their life.
extern GLOBALS_MANAGER* theGlobalsManager;
