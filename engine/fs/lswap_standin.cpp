// Stand-in maker of the Linux swap volume class: until the engine carries Linux swap support, the factory
// builds a volume object that refuses every operation. The Linux swap support replaces this file with
// its own NewLswapFileSystem.
#include "engine/fs/filesystem_makers.h"
#include "engine/fs/unavailable_filesystem.h"

FILESYSTEM* NewLswapFileSystem(PI* pi) { return new UNAVAILABLE_FILESYSTEM(pi, "LSWAP_FILESYSTEM"); }
