// Stand-in maker of the NetWare volume class: until the engine carries NetWare support, the factory
// builds a volume object that refuses every operation. The NetWare support replaces this file with
// its own NewNetwareVolume.
#include "engine/fs/filesystem_makers.h"
#include "engine/fs/unavailable_filesystem.h"

FILESYSTEM* NewNetwareVolume(PI* pi) { return new UNAVAILABLE_FILESYSTEM(pi, "NETWPART_VOLUME"); }
