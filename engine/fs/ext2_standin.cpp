// Stand-in maker of the ext2 volume class: until the engine carries ext2 support, the factory
// builds a volume object that refuses every operation. The ext2 support replaces this file with
// its own NewExt2FileSystem.
#include "engine/fs/filesystem_makers.h"
#include "engine/fs/unavailable_filesystem.h"

FILESYSTEM* NewExt2FileSystem(PI* pi) { return new UNAVAILABLE_FILESYSTEM(pi, "EXT2_FILESYSTEM"); }
