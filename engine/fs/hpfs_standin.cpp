// Stand-in maker of the HPFS volume class: until the engine carries HPFS support, the factory
// builds a volume object that refuses every operation. The HPFS support replaces this file with
// its own NewHpfsFileSystem.
#include "engine/fs/filesystem_makers.h"
#include "engine/fs/unavailable_filesystem.h"

FILESYSTEM* NewHpfsFileSystem(PI* pi) { return new UNAVAILABLE_FILESYSTEM(pi, "HPFS_FILESYSTEM"); }
