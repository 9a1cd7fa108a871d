// Engine memory: one allocator for every engine object and buffer, so that a failed allocation
// becomes ERR_OUT_OF_MEMORY instead of an exception, bad frees are caught and logged, and the
// memory-hungry parts of the engine can ask how much memory an operation may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>

#include "foundation/result_codes.h"

ZKRESULT LibOpenMem();
ZKRESULT LibCloseMem();

// size 0 or a failed allocation store null and answer ERR_OUT_OF_MEMORY.
ZKRESULT zkGetMemory(std::size_t size, void** out);
// Frees a block of zkGetMemory and nulls the reference. A block that did not come from
// zkGetMemory is logged and left alone (leaked rather than corrupting the heap).
ZKRESULT zkFreeMemory(void*& block);

template <class T>
ZKRESULT zkFreeMemory(T*& block) {
  void* p = block;
  ZKRESULT r = zkFreeMemory(p);
  block = static_cast<T*>(p);
  return r;
}

void* AllocSectorBuffer();
void FreeSectorBuffer(void*& buffer);

// Use the larger budget (all physical memory or the swap, whichever is larger); set when the
// engine starts with the switch that asks for it.
void SetLargeMemoryBudget(bool on);

// The memory status that the budget is computed from, in bytes and percent.
struct MEMORY_STATUS {
  std::uint32_t loadPercent = 0;
  std::uint64_t totalPhysical = 0;
  std::uint64_t availablePhysical = 0;
  std::uint64_t availablePageFile = 0;
};

// Reads /proc/meminfo (or the given text in its format); nullopt when it cannot be read.
std::optional<MEMORY_STATUS> ReadMemoryStatus();
std::optional<MEMORY_STATUS> ParseMemInfo(std::string_view text);
// The budget for a given status; clamped to 0xFFFFFFFF.
std::uint32_t ComputeMemoryBudget(const MEMORY_STATUS& status, bool large);

// The memory an operation may use. The four further outs are set to 0, as the engine never fills them.
ZKRESULT QueryMemoryBudget(std::uint32_t* budget, std::uint32_t* out2 = nullptr, std::uint32_t* out3 = nullptr,
                           std::uint32_t* out4 = nullptr, std::uint32_t* out5 = nullptr);

// Base of engine classes: their objects come from the engine allocator. A failed allocation yields
// null (the operators are noexcept, so a new-expression then constructs nothing and gives null);
// engine code tests for it and answers ERR_OUT_OF_MEMORY. The global operator new is left alone.
class ENGINE_OBJECT {
 public:
  static void* operator new(std::size_t size) noexcept;
  static void* operator new[](std::size_t size) noexcept;
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return operator new(size); }
  static void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new[](size); }
  static void operator delete(void* p) noexcept;
  static void operator delete[](void* p) noexcept;
};
