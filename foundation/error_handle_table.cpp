#include "foundation/error_handle_table.h"

#include <cstring>
#include <mutex>

#include "foundation/memory.h"

namespace error_handles {
namespace {

struct Slot {
  ZKERROR* error;
  std::uint32_t generation;
  std::uint32_t nextFree;  // index of the next free slot, kMaxSlots for none
};

// The slots live in one engine-memory block that doubles as it fills. It is never given back, so
// that the generations of released slots survive and old handles stay stale.
struct Table {
  std::mutex lock;
  Slot* slots = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t used = 0;  // slots ever handed out; those above are untouched
  std::uint32_t freeHead = kMaxSlots;
};

// Never destroyed: errors held by objects that outlive main still give their handles back.
Table& TheTable() {
  static Table* const table = new Table;
  return *table;
}

bool Grow(Table& t) {
  if (t.capacity >= kMaxSlots) return false;
  std::uint32_t capacity = t.capacity == 0 ? 64 : t.capacity * 2;
  if (capacity > kMaxSlots) capacity = kMaxSlots;
  void* block = nullptr;
  if (zkGetMemory(capacity * sizeof(Slot), &block) != ZK_OK) return false;
  if (t.slots) {
    std::memcpy(block, t.slots, t.used * sizeof(Slot));
    zkFreeMemory(t.slots);
  }
  t.slots = static_cast<Slot*>(block);
  t.capacity = capacity;
  return true;
}

ZKERROR_HANDLE MakeHandle(std::uint32_t index, std::uint32_t generation) {
  return (generation << kIndexBits) | (index + 1);
}

// The slot a handle names when it is live, else null.
Slot* Find(Table& t, ZKERROR_HANDLE handle) {
  const std::uint32_t index = (handle & kMaxSlots) - 1;  // handle index 0 wraps above every slot
  if (index >= t.used) return nullptr;
  Slot& s = t.slots[index];
  if (!s.error || s.generation != handle >> kIndexBits) return nullptr;
  return &s;
}

}  // namespace

ZKERROR_HANDLE Register(ZKERROR* error) {
  if (!error) return ZKERROR_NO_HANDLE;
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  std::uint32_t index;
  if (t.freeHead != kMaxSlots) {
    index = t.freeHead;
    t.freeHead = t.slots[index].nextFree;
  } else {
    if (t.used == t.capacity && !Grow(t)) return ZKERROR_NO_HANDLE;
    index = t.used++;
    t.slots[index].generation = 0;
  }
  Slot& s = t.slots[index];
  s.error = error;
  s.nextFree = kMaxSlots;
  return MakeHandle(index, s.generation);
}

void Release(ZKERROR_HANDLE handle) {
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  Slot* s = Find(t, handle);
  if (!s) return;
  s->error = nullptr;
  s->generation = (s->generation + 1) & kGenerationMask;
  s->nextFree = t.freeHead;
  t.freeHead = static_cast<std::uint32_t>(s - t.slots);
}

ZKERROR* Resolve(ZKERROR_HANDLE handle) {
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  Slot* s = Find(t, handle);
  return s ? s->error : nullptr;
}

}  // namespace error_handles
