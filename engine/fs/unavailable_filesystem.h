// The volume object of a file system whose support is not part of the engine: every operation
// fails with ERR_UNSUPPORTED_REQUEST and says which class is missing. It never answers for the
// volume the way the base class does (every sector used), so nothing is stored, copied or resized
// on a guess.
#pragma once

#include "disk/disk_codes.h"
#include "engine/fs/filesystem.h"

class UNAVAILABLE_FILESYSTEM : public FILESYSTEM {
 public:
  // className names the missing class in the debug log ("NTFS_FILESYSTEM").
  UNAVAILABLE_FILESYSTEM(PI* pi, const char* className) : FILESYSTEM(pi), className_(className) {}

  const char* GetClassName() const { return className_; }

  ZKRESULT Init() override;
  ZKRESULT InitIfNeeded() override;
  ZKRESULT UnInit() override { return ZK_OK; }
  ZKRESULT AddBadSectors(SECT_LIST*) override;
  ZKRESULT ClearBadClusters() override;
  ZKRESULT GenerateBitmap(Bitmap** map, std::uint32_t flags) override;
  ZKRESULT GenerateBitmaps(Bitmap** first, Bitmap** second, std::uint32_t flags) override;
  ZKRESULT MarkBadSectors(Bitmap** map, SECT_LIST*, PI*) override;
  ZKRESULT ResetBadClusters(SECT_LIST*) override;
  ZKRESULT GenerateCopyBitmap(Bitmap** map, SECT_LIST*) override;
  ZKRESULT FixupAfterCopy(SECT_LIST*, PI*, std::uint32_t) override;
  ZKRESULT UpdateHiddenSectors() override;
  ZKRESULT Resize(std::uint32_t, std::uint32_t, COPY_EXTENT*, COPY_EXTENT*) override;
  ZKRESULT ListDirectory(DIRLIST*, const char*, std::uint32_t) override;
  ZKRESULT GetDirList(DIRLIST*, const char*, std::uint32_t) override;
  FILE_EXTENT* GetFileExtents(const char*) override;
  std::uint32_t GetSerialNumber() override;
  ZKRESULT SetSerialNumber(std::uint32_t) override;
  ZKRESULT GetVolumeLabel(char* buffer, std::uint32_t length) override;
  ZKRESULT SetGeometry(std::uint16_t, std::uint16_t) override;
  ZKRESULT GetBadSectors(SECT_LIST*) override;

 private:
  ZKRESULT Refuse(const char* operation) const;

  const char* className_;
};
