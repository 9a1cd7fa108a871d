// The engine's file objects on partitions (foundation/file_object.h): the FAT and NTFS file objects
// over the engine's drivers, and the router that tells InitFileAccess which object a partition's file
// gets. The engine front installs the router when it makes the engine's globals; until then files
// on partitions cannot be opened.
//
// ZKFAT_FILE (type tag 2) mounts the partition's shared FAT volume (OpenFileSystem) and holds the
// partition's volume lock while any mount lasts. Where the lock is refused (a disk that is not
// writable, a partition the host uses) the volume is mounted for reading only, and every
// operation that would write answers ERR_ACCESS_DENIED.
#pragma once

#include <cstdint>

#include "foundation/file_object.h"

struct PI;

// Installs the engine's router (repeated calls are harmless); Remove takes it out again.
void InstallEngineFileAccess();
void RemoveEngineFileAccess();

// A new, uninitialised FAT file object for a partition of fs code FS_FAT or FS_FAT32.
FILE_BASE* NewFatFileObject();
// A new, uninitialised NTFS file object (ZKNTFS_FILE, type tag 4) for a partition of fs code
// FS_NTFS: it reads, writes, sizes and cuts existing files and reads and changes their attributes
// and times; it does not create, delete or rename files.
FILE_BASE* NewNtfsFileObject();
