// Message texts and blobs of the engine's resource file for the disk layer. The engine loads its
// resource file at start; a disk layer used on its own (the test tools) loads the stored one on
// first use.
#pragma once

#include <cstdint>

class MSG_TABLE;

void EnsureEngineResources();
// The engine's message table, with the resource file loaded; never null.
MSG_TABLE* DiskMessageTable();
