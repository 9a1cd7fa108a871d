// Idle-time callbacks and the millisecond clock of the window program.
//
// The registry holds (callback, context) pairs with a count of registrations, newest first. The
// clock counts milliseconds since 1 January 1601 in 32 bits, so it wraps about every 49.7 days:
// compare two readings only by their unsigned 32-bit difference.
#pragma once

#include <cstdint>
#include <functional>

#include "server/multicast/mc_clock.h"

using IDLE_CALLBACK = std::uint32_t (*)(void* context);

// Registers the pair, or counts one more registration of a pair already there. 1, or 0 when no
// memory is left.
int RegisterIdleCallback(IDLE_CALLBACK callback, void* context);
// Counts one registration less; at none the pair leaves the registry. An unknown pair is ignored.
void UnregisterIdleCallback(IDLE_CALLBACK callback, void* context);
// How many registrations the pair has (0 when it is not registered).
std::uint32_t IdleCallbackCount(IDLE_CALLBACK callback, void* context);
// Calls fn for every registered pair, newest first. A pair may be unregistered from inside fn
// (also the one being visited) without upsetting the walk. One walk at a time: a walk started
// from inside fn ends the outer one.
void ForEachIdleCallback(const std::function<void(IDLE_CALLBACK, void*)>& fn);

// Milliseconds since 1 January 1601 for a time in milliseconds since 1 January 1970, cut to 32 bits.
std::uint32_t MillisecondClockFromUnix(std::int64_t unixMilliseconds);
// GetMillisecondClock, the one millisecond clock of the program (32 bits, compared by
// differences), is the multicast session's replaceable clock: see server/multicast/mc_clock.h.
// The milliseconds from an earlier reading to a later one, right across a wrap of the clock.
constexpr std::uint32_t MillisecondsBetween(std::uint32_t earlier, std::uint32_t later) { return later - earlier; }
