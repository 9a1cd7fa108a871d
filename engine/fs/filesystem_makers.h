// The makers of the volume classes that OpenFileSystem builds, one per class. Each lives with its
// file system and answers a new object built on the FILESYSTEM constructor with nothing loaded, or
// null when memory runs out. A file system that the engine does not carry yet has a maker that
// builds an UNAVAILABLE_FILESYSTEM in its place (the *_standin.cpp files of this folder).
#pragma once

class FILESYSTEM;
struct PI;

FILESYSTEM* NewFatFileSystem(PI* pi);    // FS_FAT and FS_FAT32
FILESYSTEM* NewNtfsFileSystem(PI* pi);   // FS_NTFS
FILESYSTEM* NewHpfsFileSystem(PI* pi);   // FS_HPFS
FILESYSTEM* NewExt2FileSystem(PI* pi);   // FS_EXT2
FILESYSTEM* NewLswapFileSystem(PI* pi);  // FS_LINUX_SWAP
FILESYSTEM* NewNetwareVolume(PI* pi);    // FS_NETWARE with NetWare support on
