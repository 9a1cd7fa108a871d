// The base volume object: its handle on the partition, its lock, sector I/O, and the default
// operations, which describe a file system the engine cannot read.
#include "engine/fs/filesystem.h"

#include <algorithm>
#include <cstring>

#include "disk/sect_list.h"
#include "disk/unordered_writes.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"

FILESYSTEM::FILESYSTEM(PI* pi) : pi_(pi) {
  if (zkLogOpen(pi_, &handle_) != ZK_OK) handle_ = kNoHandle;
}

FILESYSTEM::~FILESYSTEM() {
  if (handle_ != kNoHandle) zkLogClose(handle_);
  handle_ = kNoHandle;
  delete usedMap_;
  usedMap_ = nullptr;
}

ZKRESULT FILESYSTEM::Init() { return ZK_OK; }
ZKRESULT FILESYSTEM::InitIfNeeded() { return ZK_OK; }

ZKRESULT FILESYSTEM::UnInit() {
  delete usedMap_;
  usedMap_ = nullptr;
  return ZK_OK;
}

ZKRESULT FILESYSTEM::AddBadSectors(SECT_LIST*) { return ZK_OK; }
ZKRESULT FILESYSTEM::ClearBadClusters() { return ZK_OK; }

// Every sector counts as used: a partition whose file system the engine does not know is stored
// and copied whole. So is one that shows no file system the engine can read (no boot sector it
// knows, an unknown or encrypted volume under a FAT or NTFS type): what cannot be read is never
// taken for empty.
ZKRESULT FILESYSTEM::GenerateBitmap(Bitmap** map, std::uint32_t) {
  delete usedMap_;
  usedMap_ = nullptr;
  if (map) *map = nullptr;
  Bitmap* made = new Bitmap;
  if (!made) return ERR_OUT_OF_MEMORY;
  std::uint32_t bits = 1;
  if (pi_) bits = std::max<std::uint32_t>(1, pi_->pendingSize ? pi_->pendingSize : pi_->sectorCount);
  const ZKRESULT r = made->Create(bits, 1);
  if (r != ZK_OK) {
    delete made;
    return r;
  }
  made->SetUnitCount(bits);
  made->SetUnitsPerBit(1);
  made->SetMark1(bits ? bits - 1 : 0);
  made->SetMark2(bits ? bits - 1 : 0);
  usedMap_ = made;
  if (map) *map = made;
  return ZK_OK;
}

ZKRESULT FILESYSTEM::GenerateBitmaps(Bitmap** first, Bitmap** second, std::uint32_t flags) {
  if (second) *second = nullptr;
  const ZKRESULT r = GenerateBitmap(first, flags);
  if (r != ZK_OK || !(flags & BITMAP_SECOND_MAP)) return r;
  if (!second || !first || !*first) return ERR_INVALID_PARAMETER;
  Bitmap* made = new Bitmap;
  if (!made) return ERR_OUT_OF_MEMORY;
  *second = made;
  return made->Create((*first)->GetValidBits(), 0);
}

ZKRESULT FILESYSTEM::MarkBadSectors(Bitmap** map, SECT_LIST* targetBadSectors, PI*) {
  if (targetBadSectors && targetBadSectors->GetCount() != 0) return ERR_BAD_SECTORS_IN_RANGE;
  return GenerateBitmap(map, 3);
}

ZKRESULT FILESYSTEM::ResetBadClusters(SECT_LIST*) { return ZK_OK; }

ZKRESULT FILESYSTEM::GenerateCopyBitmap(Bitmap** map, SECT_LIST* sectors) {
  if (sectors && sectors->GetCount() != 0) return ERR_TOO_MANY_BAD_SECTORS;
  return GenerateBitmap(map, 3);
}

ZKRESULT FILESYSTEM::FixupAfterCopy(SECT_LIST*, PI*, std::uint32_t) { return ZK_OK; }
ZKRESULT FILESYSTEM::UpdateHiddenSectors() { return ZK_OK; }
ZKRESULT FILESYSTEM::Resize(std::uint32_t, std::uint32_t, COPY_EXTENT*, COPY_EXTENT*) { return ZK_OK; }
ZKRESULT FILESYSTEM::ListDirectory(DIRLIST*, const char*, std::uint32_t) { return 1; }
ZKRESULT FILESYSTEM::GetDirList(DIRLIST*, const char*, std::uint32_t) { return 1; }
FILE_EXTENT* FILESYSTEM::GetFileExtents(const char*) { return nullptr; }
std::uint32_t FILESYSTEM::GetSerialNumber() { return 0; }
ZKRESULT FILESYSTEM::SetSerialNumber(std::uint32_t) { return ZK_OK; }

ZKRESULT FILESYSTEM::GetVolumeLabel(char* buffer, std::uint32_t length) {
  if (buffer && length) std::memset(buffer, 0, length);
  return ZK_OK;
}

ZKRESULT FILESYSTEM::SetGeometry(std::uint16_t, std::uint16_t) { return ZK_OK; }
ZKRESULT FILESYSTEM::GetBadSectors(SECT_LIST*) { return ZK_OK; }

ZKRESULT FILESYSTEM::ReadSectors(void* buffer, std::uint32_t sector, std::uint32_t count) {
  return zkLogRead(handle_, sector, buffer, count);
}

ZKRESULT FILESYSTEM::WriteSectors(const void* buffer, std::uint32_t sector, std::uint32_t count) {
  if (sector != 0) return zkLogWrite(handle_, sector, buffer, count);
  // The first sector names the volume: inside a group of unordered writes it keeps its place,
  // after everything the group wrote before it and before everything it writes after.
  if (ZKRESULT r = UNORDERED_WRITES::Sync()) return r;
  if (ZKRESULT r = zkLogWrite(handle_, sector, buffer, count)) return r;
  return UNORDERED_WRITES::Sync();
}

void FILESYSTEM::ChangePI(PI* pi) {
  if (pi == pi_) return;
  if (handle_ != kNoHandle) zkLogClose(handle_);
  if (pi_ && pi_->fileSystem == this) {
    pi_->fileSystem = nullptr;
    if (pi) pi->fileSystem = this;
  }
  pi_ = pi;
  handle_ = kNoHandle;
  locked_ = 0;
  if (zkLogOpen(pi_, &handle_) != ZK_OK) handle_ = kNoHandle;
}

ZKRESULT FILESYSTEM::Lock() {
  const ZKRESULT r = zkLogLock(handle_);
  if (r == ZK_OK) locked_ = 1;
  return r;
}

ZKRESULT FILESYSTEM::Unlock(std::uint32_t quarantine) {
  if (locked_ != 1) {
    locked_ = 0;
    return ZK_OK;
  }
  const ZKRESULT r = zkLogUnlock(handle_, quarantine);
  locked_ = 0;
  return r;
}
