/*
 * Defines the storage for the shared feature-bits pointer, initially null.
 */
#include "foundation/globals_manager.h"

GLOBALS_MANAGER* theGlobalsManager = nullptr;
