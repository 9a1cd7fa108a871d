/*
 * Keeps a counted linked list of idle callbacks and converts Unix time to the 32-bit window clock.
 * Registering puts a new node at the head; unregistering frees a node when its count reaches 0.
 * Unregistering and the walk share g_cursor, which lets callbacks remove nodes during
 * ForEachIdleCallback.
 */
#include "server/ui/idle_clock.h"

#include <new>

namespace {

struct IDLE_NODE {
  IDLE_NODE* next;
  IDLE_CALLBACK callback;
  void* context;
  std::uint32_t count;
};

// Window thread only, like everything the windows touch.
IDLE_NODE* g_head = nullptr;
IDLE_NODE* g_cursor = nullptr;  // the next node a walk visits

IDLE_NODE* FindNode(IDLE_CALLBACK callback, void* context) {
  for (IDLE_NODE* n = g_head; n; n = n->next) {
    if (n->callback == callback && n->context == context) return n;
  }
  return nullptr;
}

// Milliseconds between 1 January 1601 and 1 January 1970.
constexpr std::int64_t kEpochDifferenceMs = 11644473600000LL;

}  // namespace

int RegisterIdleCallback(IDLE_CALLBACK callback, void* context) {
  if (IDLE_NODE* n = FindNode(callback, context)) {
    ++n->count;
    return 1;
  }
  IDLE_NODE* n = new (std::nothrow) IDLE_NODE{g_head, callback, context, 1};
  if (!n) return 0;
  g_head = n;
  return 1;
}

void UnregisterIdleCallback(IDLE_CALLBACK callback, void* context) {
  IDLE_NODE** link = &g_head;
  while (*link && !((*link)->callback == callback && (*link)->context == context)) link = &(*link)->next;
  IDLE_NODE* n = *link;
  if (!n) return;
  if (--n->count != 0) return;
  *link = n->next;
  // A walk about to visit this node would otherwise read freed memory.
  if (g_cursor == n) g_cursor = n->next;
  delete n;
}

std::uint32_t IdleCallbackCount(IDLE_CALLBACK callback, void* context) {
  const IDLE_NODE* n = FindNode(callback, context);
  return n ? n->count : 0;
}

void ForEachIdleCallback(const std::function<void(IDLE_CALLBACK, void*)>& fn) {
  g_cursor = g_head;
  while (IDLE_NODE* n = g_cursor) {
    // Moved on before the call, since fn may free n. A pair added by fn goes to the head and is
    // not visited in this walk.
    g_cursor = n->next;
    fn(n->callback, n->context);
  }
}

std::uint32_t MillisecondClockFromUnix(std::int64_t unixMilliseconds) {
  // Keeps the low 32 bits: Unix time 0 gives 11644473600000 modulo 2^32, which is 817260544.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(unixMilliseconds + kEpochDifferenceMs));
}
