/*
 * Returns the ZK_BUILD_ID string set at compile time, else "local".
 */
#include "server/ui/build_id.h"

#ifndef ZK_BUILD_ID
#define ZK_BUILD_ID "local"
#endif

const char* BuildIdentifier() { return ZK_BUILD_ID; }
