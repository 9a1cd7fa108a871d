// The ext2 volume object: a partition with file-system code FS_EXT2, worked on through libext2fs.
//
// The object opens the library's file-system handle through the engine's I/O manager and turns the
// engine's requests into library calls: the used-block bitmap for imaging, bad blocks, directory
// listings, file extents, the label, and small file reads and writes by path (the boot-file
// fix-ups). Volumes with features this engine does not carry (journal, extended attributes,
// directory indexes, resize inode, extents...) are refused with ERR_EXT2_UNSUPPORTED.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>
#include <functional>
#include <string>

#include "engine/fs/ext2/ext2_codes.h"
#include "engine/fs/ext2/ext2_io_manager.h"
#include "engine/fs/filesystem.h"

class BAD_SECT_LIST;

// Attribute word of an inode in listings: read-only, directory, always-set bit, owner and group
// root, and the inode's mode in the high half.
inline constexpr std::uint32_t EXT2_ATTR_READ_ONLY = 0x0001;
inline constexpr std::uint32_t EXT2_ATTR_DIRECTORY = 0x0010;
inline constexpr std::uint32_t EXT2_ATTR_ALWAYS = 0x0100;
inline constexpr std::uint32_t EXT2_ATTR_ROOT_OWNER = 0x1000;
inline constexpr std::uint32_t EXT2_ATTR_ROOT_GROUP = 0x2000;
std::uint32_t ext2InodeAttributes(const ext2_inode* inode);

// True when every block of the inode is named in the inode itself: no indirect block, extent tree
// or inline data, and no translator block. The library's block walk of such an inode visits
// exactly the non-zero direct slots, in order, with their slot number as the block's index: a
// pass over many small files can walk them from its copy of the inode.
inline bool ext2BlocksAllInInode(ext2_filsys fs, const ext2_inode* inode) {
  return !(inode->i_flags & (EXT4_EXTENTS_FL | EXT4_INLINE_DATA_FL)) && fs->super->s_creator_os != EXT2_OS_HURD &&
         inode->i_block[EXT2_IND_BLOCK] == 0 && inode->i_block[EXT2_DIND_BLOCK] == 0 &&
         inode->i_block[EXT2_TIND_BLOCK] == 0;
}

// One directory entry as the lister hands it on.
struct EXT2_DIR_ENTRY {
  std::string name;
  ext2_ino_t inode = 0;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::uint32_t mtime = 0, ctime = 0, atime = 0;
};

// An open file of the small file interface.
struct EXT2_FILE_HANDLE : public ENGINE_OBJECT {
  ext2_file_t file = nullptr;
};

class EXT2_FILESYSTEM : public FILESYSTEM {
 public:
  explicit EXT2_FILESYSTEM(PI* pi);
  ~EXT2_FILESYSTEM() override;

  ZKRESULT Init() override;
  ZKRESULT UnInit() override;
  ZKRESULT AddBadSectors(SECT_LIST* sectors) override;
  ZKRESULT ClearBadClusters() override;
  // The caller owns the map: one bit per block, set where the block holds data; bad blocks clear,
  // block 0 always set.
  ZKRESULT GenerateBitmap(Bitmap** map, std::uint32_t flags) override;
  ZKRESULT MarkBadSectors(Bitmap** map, SECT_LIST* targetBadSectors, PI* target) override;
  ZKRESULT ResetBadClusters(SECT_LIST* sectors) override;
  ZKRESULT UpdateHiddenSectors() override { return ZK_OK; }
  ZKRESULT Resize(std::uint32_t oldSize, std::uint32_t newSize, COPY_EXTENT* movedFrom, COPY_EXTENT* movedTo) override;
  ZKRESULT ListDirectory(DIRLIST* list, const char* path, std::uint32_t flags) override;
  FILE_EXTENT* GetFileExtents(const char* path) override;
  ZKRESULT GetVolumeLabel(char* buffer, std::uint32_t length) override;

  // Opens the library handle (create: lays out a new file system over the whole partition with
  // ext2fs_initialize). superblock and blockSize 0 let the library find them.
  ZKRESULT OpenFs(std::uint32_t superblock, std::uint32_t blockSize, bool create);
  ZKRESULT AfterOpen() { return ZK_OK; }
  ext2_filsys GetFs() const { return fs_; }
  // Forgets the handle without closing it (the caller closed it itself).
  void DetachFs();
  bool IsOpen() const { return (flags_ & kOpen) != 0; }

  std::uint32_t GetSectorsPerBlock() const { return sectorsPerBlock_; }
  std::uint32_t GetBlockCount() const { return blockCount_; }
  std::uint32_t SectorsToBlocks(std::uint32_t sectors) const { return sectors / sectorsPerBlock_; }
  // Blocks at the start of a group that hold its metadata: the boot block of 1 KiB volumes,
  // the descriptor blocks and the inode table.
  std::uint32_t GetGroupMetaBlocks() const;
  // A copy of the source map with every group's inode table set as well.
  ZKRESULT AddInodeTablesToBitmap(const Bitmap* source, Bitmap** out) const;

  // The entries of a directory, in on-disk order; the callback's non-zero answer ends the walk
  // with that code.
  ZKRESULT ListEntries(const char* path, const std::function<ZKRESULT(const EXT2_DIR_ENTRY&)>& entry);

  // Small file access by path (a symbolic link is followed; only regular files open).
  ZKRESULT OpenFile(const char* path, EXT2_FILE_HANDLE** handle);
  ZKRESULT CloseFile(EXT2_FILE_HANDLE* handle);
  ZKRESULT Seek(EXT2_FILE_HANDLE* handle, std::uint64_t offset);
  // bytesRead (may be null) gets what was read: fewer than asked at the end of the file.
  ZKRESULT Read(EXT2_FILE_HANDLE* handle, void* buffer, std::uint32_t bytes, std::uint32_t* bytesRead = nullptr);
  ZKRESULT Write(EXT2_FILE_HANDLE* handle, const void* buffer, std::uint32_t bytes);
  std::uint64_t GetFileSize(EXT2_FILE_HANDLE* handle);
  // Cuts or extends the file to exactly that many bytes.
  ZKRESULT SetFileSize(EXT2_FILE_HANDLE* handle, std::uint64_t size);
  // Gives the regular file at the path new contents without ever cutting it in place: the text
  // goes to a new inode (the old one's mode, owner and flags), the directory entry is switched to it
  // in one block write, and then the old inode is released. A crash before the switch leaves the old
  // file and at most an unlinked inode for the checker. A symbolic link is not followed
  // (ERR_EXT2_NOT_IMPLEMENTED): the file it names is left alone.
  ZKRESULT ReplaceFile(const char* path, const void* data, std::uint32_t size);

 private:
  static constexpr std::uint32_t kOpen = 0x1;

  ZKRESULT ReadBadBlocks(ext2_badblocks_list* list);
  ZKRESULT LookUp(const char* path, bool follow, ext2_ino_t* inode);

  ext2_filsys fs_ = nullptr;
  std::uint32_t sectorsPerBlock_ = 0;
  std::uint32_t blockCount_ = 0;
  std::uint32_t flags_ = 0;
  // While a volume placed into less room than it holds is opened to be cut to that room: the sectors
  // it still claims, which its layout is checked against instead of the partition's.
  std::uint32_t claimedSectors_ = 0;
};

// Runs one operation, work(EXT2_FILESYSTEM&), on the partition's volume. The volume object is
// shared by everyone who has the partition open: one that another holder already opened stays open
// for it, or, with ownOpenOnly, is refused (ERR_EXT2_NOT_OPEN: its bitmaps in memory may not be on
// the disk); otherwise it is opened here and closed again.
template <class F>
ZKRESULT ext2WithVolume(PI* pi, F&& work, bool ownOpenOnly = false) {
  if (!pi) return ERR_INVALID_PARAMETER;
  FILESYSTEM* fs = nullptr;
  ZKRESULT r = OpenFileSystem(pi, &fs, 0, FS_EXT2);
  if (r) return r;
  auto* ext2 = dynamic_cast<EXT2_FILESYSTEM*>(fs);
  if (!ext2) {
    CloseFileSystem(fs);
    return ERR_INVALID_PARAMETER;
  }
  const bool held = ext2->IsOpen();
  if (held && ownOpenOnly) r = ERR_EXT2_NOT_OPEN;
  else if (!held) r = ext2->Init();
  if (!r) r = work(*ext2);
  if (!held) {
    const ZKRESULT closed = ext2->UnInit();
    if (!r) r = closed;
  }
  CloseFileSystem(fs);
  return r;
}

// Turns a path of the engine into a library path: one that begins with "\", ".\" or "..\" has
// every backslash made a slash; at most 255 characters are kept.
std::string ext2LibraryPath(const char* path);

// The free blocks and free inodes of group g, counted from the handle's bitmaps (which must be
// read). The superblock's and descriptors' counts are not used: a volume the host had mounted may
// carry stale ones.
void ext2GroupFreeCounts(ext2_filsys fs, dgrp_t g, std::uint32_t* freeBlocks, std::uint32_t* freeInodes);
// The same over the whole volume; reads the bitmaps when the handle has not read them.
errcode_t ext2CountFree(ext2_filsys fs, std::uint64_t* freeBlocks, std::uint64_t* freeInodes);

// Engine entry points keyed by a partition record.
ZKRESULT ext2EstimateFilesAndFreeSects(PI* pi, std::uint32_t* freeSectors);
ZKRESULT ext2GetLabel(PI* pi, char* buffer, std::uint32_t length);
// Makes a new ext2 file system over the partition; with test, read-tests it first and keeps the
// bad blocks out of use. label may be null. *freeSectors (when given) gets the new volume's free
// sectors and pi->estimateWord its inodes in use, counted from the layout it wrote, so that the
// caller need not read the bitmaps back.
ZKRESULT ext2Format(PI* pi, const char* label, std::uint32_t test, std::uint32_t* freeSectors = nullptr);
