// A locked, sorted set of inclusive packet ranges with an event that is set exactly while the set
// is not empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/result_codes.h"
#include "server/multicast/mc_event.h"

struct EXTENT {
  std::uint64_t first;
  std::uint64_t last;
};

class ExtentList {
 public:
  static constexpr std::int32_t kInitialCapacity = 512;
  static constexpr std::int32_t kGrowth = 100;

  ExtentList();
  ~ExtentList();
  ExtentList(const ExtentList&) = delete;
  ExtentList& operator=(const ExtentList&) = delete;

  // Makes the list ready for use by several threads and resets its event.
  ZKRESULT Init();
  void Close();
  void Clear();
  // Read without the lock: a hint.
  std::int32_t Count() const { return m_count.load(std::memory_order_relaxed); }
  std::int32_t Capacity() const { return m_capacity; }
  bool GetAt(std::int32_t index, std::uint64_t* first, std::uint64_t* last);
  // Adds the range, merging it with every extent it overlaps or touches.
  int Add(std::uint64_t first, std::uint64_t last);
  // Takes the range out, cutting or splitting the extents it meets.
  int Remove(std::uint64_t first, std::uint64_t last);
  // Makes this list a copy of the other.
  void Assign(ExtentList& other);
  // Adds every extent of the other list to this one.
  void AddAll(ExtentList& other);
  // Adds every extent of this list to the other and empties this one, in one step under this
  // list's lock, so that nothing added meanwhile is lost.
  void MoveInto(ExtentList& other);
  // Copies up to `max` extents from the front; answers how many.
  std::int32_t CopyFront(EXTENT* out, std::int32_t max);
  // Appends to `out`, in order, the parts of [first, last] that no extent of the list holds.
  void AppendUncovered(std::uint64_t first, std::uint64_t last, std::vector<EXTENT>& out);
  void Lock() { m_lock.lock(); }
  void Unlock() { m_lock.unlock(); }
  McEvent& Event() { return m_event; }

 private:
  // Room for one more separate extent; false when the array could not grow.
  bool Reserve();
  void SetCount(std::int32_t count);
  // The first extent whose end reaches `value` (last >= value).
  std::int32_t LowerBound(std::uint64_t value) const;

  std::atomic<std::int32_t> m_count{0};
  std::int32_t m_capacity = 0;
  EXTENT* m_array = nullptr;
  std::mutex m_lock;
  McEvent m_event;
};
