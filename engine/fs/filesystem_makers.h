// The makers of the volume classes that OpenFileSystem builds, one per class. Each lives with its
// file system and answers a new object built on the FILESYSTEM constructor with nothing loaded, or
// null when memory runs out.
#pragma once

class FILESYSTEM;
struct PI;

FILESYSTEM* NewFatFileSystem(PI* pi);    // FS_FAT and FS_FAT32
FILESYSTEM* NewNtfsFileSystem(PI* pi);   // FS_NTFS
FILESYSTEM* NewHpfsFileSystem(PI* pi);   // FS_HPFS
FILESYSTEM* NewExt2FileSystem(PI* pi);   // FS_EXT2
FILESYSTEM* NewLswapFileSystem(PI* pi);  // FS_LINUX_SWAP
FILESYSTEM* NewNetwareVolume(PI* pi);    // FS_NETWARE with NetWare support on
