// The disk layer judges FAT partitions through the FAT volume, as in every program that links the
// file systems: the tests of the disk layer register it before any test runs.
#include "engine/fs/fat/fat_filesystem.h"

namespace {
const bool g_registered = (RegisterFatVolumeHooks(), true);
}  // namespace
