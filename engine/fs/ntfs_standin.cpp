// Stand-in maker of the NTFS volume class: until the engine carries NTFS support, the factory
// builds a volume object that refuses every operation. The NTFS support replaces this file with
// its own NewNtfsFileSystem.
#include "engine/fs/filesystem_makers.h"
#include "engine/fs/unavailable_filesystem.h"

FILESYSTEM* NewNtfsFileSystem(PI* pi) { return new UNAVAILABLE_FILESYSTEM(pi, "NTFS_FILESYSTEM"); }
