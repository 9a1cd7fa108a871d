// Stand-in maker of the FAT volume class: until the engine carries FAT support, the factory
// builds a volume object that refuses every operation. The FAT support replaces this file with
// its own NewFatFileSystem.
#include "engine/fs/filesystem_makers.h"
#include "engine/fs/unavailable_filesystem.h"

FILESYSTEM* NewFatFileSystem(PI* pi) { return new UNAVAILABLE_FILESYSTEM(pi, "FAT_FILESYSTEM"); }
