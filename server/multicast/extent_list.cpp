/*
 * Keeps a sorted array of inclusive ranges in which no two overlap or touch, so one binary search
 * finds where a given range starts to matter. Add and Remove work from that index, edit the array
 * in place and finish through SetCount, which ties the event to whether the list is empty. The
 * private helpers take no lock and rely on their caller holding it. When the array cannot grow,
 * the list keeps or widens an extent it already has, so it may hold more than was asked.
 */
#include "server/multicast/extent_list.h"

#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/memory.h"

ExtentList::ExtentList() {
  void* p = nullptr;
  if (zkGetMemory(kInitialCapacity * sizeof(EXTENT), &p) != ZK_OK) {
    DbgPrint("Out of Memory\n");
    return;
  }
  m_array = static_cast<EXTENT*>(p);
  m_capacity = kInitialCapacity;
}

ExtentList::~ExtentList() {
  Close();
  if (m_array) zkFreeMemory(m_array);
}

ZKRESULT ExtentList::Init() {
  // The constructor cannot return a result, so its failed allocation is reported here, through the
  // null array it left.
  if (!m_array) {
    DbgPrint("Out of Memory\n");
    return ERR_OUT_OF_MEMORY;
  }
  m_event.Reset();
  if (Count() != 0) m_event.Set();
  return ZK_OK;
}

void ExtentList::Close() {}

void ExtentList::SetCount(std::int32_t count) {
  const std::int32_t old = m_count.load(std::memory_order_relaxed);
  m_count.store(count, std::memory_order_relaxed);
  // The event changes just when the list turns empty or stops being empty; going from 2 extents to
  // 3 leaves it alone.
  if (old == 0 && count != 0) m_event.Set();
  else if (old != 0 && count == 0) m_event.Reset();
}

void ExtentList::Clear() {
  std::lock_guard lock(m_lock);
  SetCount(0);
}

bool ExtentList::GetAt(std::int32_t index, std::uint64_t* first, std::uint64_t* last) {
  std::lock_guard lock(m_lock);
  if (index < 0 || index >= Count()) return false;
  *first = m_array[index].first;
  *last = m_array[index].last;
  return true;
}

std::int32_t ExtentList::LowerBound(std::uint64_t value) const {
  std::int32_t lo = 0, hi = Count();
  // Binary search on the ends, which ascend because the extents are sorted and disjoint. With
  // {1-3},{7-9}, value 4 gives 1, and value 10 gives 2, the count, meaning no extent reaches it.
  while (lo < hi) {
    std::int32_t mid = lo + (hi - lo) / 2;
    if (m_array[mid].last < value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

bool ExtentList::Reserve() {
  if (!m_array) return false;
  if (Count() + 1 < m_capacity) return true;
  void* p = nullptr;
  const std::int32_t capacity = m_capacity + kGrowth;
  // The old array stays in use until the new one is filled, so a failed allocation loses no
  // extents.
  if (zkGetMemory(static_cast<std::size_t>(capacity) * sizeof(EXTENT), &p) != ZK_OK) {
    DbgPrint("FATAL: Out of memory\n");
    return false;
  }
  std::memcpy(p, m_array, static_cast<std::size_t>(Count()) * sizeof(EXTENT));
  zkFreeMemory(m_array);
  m_array = static_cast<EXTENT*>(p);
  m_capacity = capacity;
  return true;
}

int ExtentList::Add(std::uint64_t first, std::uint64_t last) {
  if (first > last) return 1;
  std::lock_guard lock(m_lock);
  if (!m_array) return 1;
  const std::int32_t n = Count();
  // Extents from i on end at or after first - 1 (they touch or follow the range); those up to
  // j - 1 also begin at or before last + 1, so i..j-1 merge with it.
  std::int32_t i = LowerBound(first == 0 ? 0 : first - 1);
  // With {1-3},{5-9},{20-30}, adding 4-4 gives i = 0 and j = 2, so the first two become {1-9} and
  // the count drops from 3 to 2. The UINT64_MAX test comes first because last + 1 would wrap to 0
  // there.
  std::int32_t j = i;
  while (j < n && (last == UINT64_MAX || m_array[j].first <= last + 1)) ++j;
  if (j > i) {
    EXTENT merged{std::min(first, m_array[i].first), std::max(last, m_array[j - 1].last)};
    m_array[i] = merged;
    std::memmove(m_array + i + 1, m_array + j, static_cast<std::size_t>(n - j) * sizeof(EXTENT));
    SetCount(n - (j - i - 1));
    return 1;
  }
  // Reserve may replace m_array; i stays valid because it is an index and not a pointer.
  if (!Reserve()) {
    // No room for a separate extent: widen a neighbour over the range instead. The set then holds
    // more than was added, which costs resending a few packets and loses nothing.
    if (n == 0) return 1;
    // The scan above found no extent touching the range, so the widened neighbour still ends short
    // of the next one and the order holds.
    if (i > 0) {
      m_array[i - 1].last = last;
    } else {
      m_array[0].first = first;
    }
    return 1;
  }
  std::memmove(m_array + i + 1, m_array + i, static_cast<std::size_t>(n - i) * sizeof(EXTENT));
  m_array[i] = EXTENT{first, last};
  SetCount(n + 1);
  return 1;
}

int ExtentList::Remove(std::uint64_t first, std::uint64_t last) {
  if (first > last) return 1;
  std::lock_guard lock(m_lock);
  if (!m_array) return 1;
  std::int32_t n = Count();
  std::int32_t i = LowerBound(first);
  if (i >= n || m_array[i].first > last) return 1;
  // An extent holding the range in its middle splits in two.
  if (m_array[i].first < first && m_array[i].last > last) {
    if (!Reserve()) return 1;  // keeps the whole extent: a superset is safe
    std::memmove(m_array + i + 2, m_array + i + 1, static_cast<std::size_t>(n - i - 1) * sizeof(EXTENT));
    // The upper half must be written first: it needs the old end, which the next line overwrites.
    // Removing 13-15 from {10-20} leaves {10-12},{16-20}.
    m_array[i + 1] = EXTENT{last + 1, m_array[i].last};
    m_array[i].last = first - 1;
    SetCount(n + 1);
    return 1;
  }
  // Cut the front of the first extent met; drop every extent inside; cut the back of the last.
  if (m_array[i].first < first) {
    m_array[i].last = first - 1;
    ++i;
  }
  // From {1-5},{7-9},{12-20}, removing 4-14 has already cut the first to {1-3}; here {7-9} is
  // dropped and {12-20} becomes {15-20}. The extent at j ends beyond last, so last + 1 cannot
  // wrap.
  std::int32_t j = i;
  while (j < n && m_array[j].last <= last) ++j;
  if (j < n && m_array[j].first <= last) m_array[j].first = last + 1;
  if (j > i) {
    std::memmove(m_array + i, m_array + j, static_cast<std::size_t>(n - j) * sizeof(EXTENT));
    SetCount(n - (j - i));
  }
  return 1;
}

void ExtentList::Assign(ExtentList& other) {
  if (&other == this) return;
  // Takes both mutexes with deadlock avoidance, so two lists may be assigned to each other at the
  // same time.
  std::scoped_lock lock(m_lock, other.m_lock);
  const std::int32_t n = other.Count();
  std::int32_t capacity = kInitialCapacity;
  // Rounds up to whole growth steps: 513 to 612 extents give a capacity of 612, and 613 give 712.
  // A larger array than that is replaced by a smaller one.
  if (n > kInitialCapacity) capacity += (n - kInitialCapacity + kGrowth - 1) / kGrowth * kGrowth;
  if (capacity != m_capacity || !m_array) {
    void* p = nullptr;
    if (zkGetMemory(static_cast<std::size_t>(capacity) * sizeof(EXTENT), &p) != ZK_OK) {
      DbgPrint("FATAL: Out of memory\n");
      return;
    }
    if (m_array) zkFreeMemory(m_array);
    m_array = static_cast<EXTENT*>(p);
    m_capacity = capacity;
  }
  if (n) std::memcpy(m_array, other.m_array, static_cast<std::size_t>(n) * sizeof(EXTENT));
  SetCount(n);
}

std::int32_t ExtentList::CopyFront(EXTENT* out, std::int32_t max) {
  std::lock_guard lock(m_lock);
  std::int32_t n = Count() < max ? Count() : max;
  if (n > 0) std::memcpy(out, m_array, static_cast<std::size_t>(n) * sizeof(EXTENT));
  return n;
}

void ExtentList::AppendUncovered(std::uint64_t first, std::uint64_t last, std::vector<EXTENT>& out) {
  if (first > last) return;
  std::lock_guard lock(m_lock);
  std::uint64_t from = first;
  // With {5-9},{20-30}, asking for 1-25 appends 1-4 and 10-19, then returns because 30 reaches
  // past 25. `from` is the first number not yet accounted for.
  for (std::int32_t i = LowerBound(first); i < Count() && m_array[i].first <= last; ++i) {
    if (m_array[i].first > from) out.push_back(EXTENT{from, m_array[i].first - 1});
    if (m_array[i].last >= last) return;
    from = m_array[i].last + 1;
  }
  out.push_back(EXTENT{from, last});
}

void ExtentList::AddAll(ExtentList& other) {
  // The mutex is not recursive, so adding a list to itself would block inside Add. The source's
  // lock is taken first and this list's within each Add.
  if (&other == this) return;
  std::lock_guard lock(other.m_lock);
  for (std::int32_t i = 0; i < other.Count(); ++i) Add(other.m_array[i].first, other.m_array[i].last);
}

void ExtentList::MoveInto(ExtentList& other) {
  if (&other == this) return;
  std::lock_guard lock(m_lock);
  for (std::int32_t i = 0; i < Count(); ++i) other.Add(m_array[i].first, m_array[i].last);
  SetCount(0);
}
