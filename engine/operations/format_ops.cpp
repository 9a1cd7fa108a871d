// enFormat and the volume labels of the partition entry points.
#include <cstdio>
#include <cstring>
#include <string>

#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/legal_ops.h"
#include "disk/os_glue.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "disk/zklib.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/ntfs/ntfs_label.h"
#include "engine/operations/fat_services.h"
#include "engine/operations/fs_services.h"
#include "engine/operations/partition_ops.h"
#include "engine/operations/partition_ops_common.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"

using namespace enops;

namespace {

constexpr std::uint32_t kFat12MaxClusters = 4086;  // clusters + 2 up to this: FAT12
constexpr std::uint32_t kSmallFat16Sectors = 0x10000;
constexpr std::size_t kDosLabelBytes = 12;
constexpr std::size_t kWideLabelBytes = 514;
constexpr std::size_t kUnixLabelBytes = 256;

bool BeyondChs(const PI* pi) {
  return std::uint64_t{pi->startSector} + pi->sectorCount > pi->disk->chsLimitSectors;
}

// Text converted between code-page slots into target, at most bytes - 1 bytes (bytes - 2 for
// UTF-16). Between byte slots of which one has no table in the engine's resources, the bytes
// stand as they are (a label of plain letters is the same in every code page).
void ConvertSlots(int toSlot, void* target, std::size_t bytes, int fromSlot, const void* text) {
  std::memset(target, 0, bytes);
  if (!text) return;
  const bool bytesOnly = toSlot != CP_SLOT_UTF16 && fromSlot != CP_SLOT_UTF16;
  if (bytesOnly && (!GetCodePageTable(toSlot) || !GetCodePageTable(fromSlot))) {
    std::snprintf(static_cast<char*>(target), bytes, "%s", static_cast<const char*>(text));
    return;
  }
  ConvertCodePageString(toSlot, target, fromSlot, text,
                        static_cast<std::uint32_t>(bytes - (toSlot == CP_SLOT_UTF16 ? 2 : 1)));
}

// The caller's text converted into a slot.
void Convert(int slot, void* target, std::size_t bytes, const char* text) {
  if (text && *text) ConvertSlots(slot, target, bytes, GetUserCodePageSlot(), text);
  else std::memset(target, 0, bytes);
}

// The partition's handle, locked against the host, for the format's whole run.
class LOCKED_HANDLE {
 public:
  explicit LOCKED_HANDLE(PI* pi) {
    result_ = zkLogOpen(pi, &handle_);
    if (result_ != ZK_OK) return;
    open_ = true;
    result_ = zkLogLock(handle_);
    locked_ = result_ == ZK_OK;
  }
  ~LOCKED_HANDLE() {
    if (locked_) zkLogUnlock(handle_, 0);
    if (open_) zkLogClose(handle_);
  }
  LOCKED_HANDLE(const LOCKED_HANDLE&) = delete;
  LOCKED_HANDLE& operator=(const LOCKED_HANDLE&) = delete;
  ZKRESULT Result() const { return result_; }

 private:
  zkhandle handle_ = 0;
  bool open_ = false, locked_ = false;
  ZKRESULT result_ = ZK_OK;
};

// The type byte of a fresh FAT12/16 volume.
std::uint8_t Fat16Type(const PI* pi, const FAT_FORMAT_OUTCOME& made, bool primary) {
  if (made.clusters + 2 <= kFat12MaxClusters) return BeyondChs(pi) && primary ? 0x0E : 0x01;
  if (made.totalSectors < kSmallFat16Sectors) return 0x04;
  return BeyondChs(pi) && primary ? 0x0E : 0x06;
}

// An LBA type stays where the new type would only be its CHS form.
std::uint8_t KeepLbaForm(std::uint8_t oldType, std::uint8_t newType) {
  if ((oldType == 0x0E && newType == 0x06) || (oldType == 0x1E && newType == 0x16) ||
      (oldType == 0x0C && newType == 0x0B) || (oldType == 0x1C && newType == 0x1B))
    return oldType;
  return newType;
}

ZKRESULT FormatFat(PI* pi, std::uint8_t fsCode, const char* dosLabel, std::uint32_t scan, bool hidden,
                   const FAT_FORMAT_OPTIONS* options, FILESYSTEM** fs) {
  if (ZKRESULT r = OpenFileSystem(pi, fs, 0, fsCode)) return r;
  FAT_FORMAT_OUTCOME made;
  if (ZKRESULT r = GetFatServices()->Format(*fs, fsCode, dosLabel, scan, &made, options)) return r;
  const bool primary = !IsLogicalPartition(pi);
  std::uint8_t type;
  if (fsCode == FS_FAT32) {
    if (made.clusters + 2 <= kFat12MaxClusters || made.totalSectors < kSmallFat16Sectors || !made.fat32)
      return ERR_WRONG_FAT_KIND;
    type = BeyondChs(pi) && primary ? 0x0C : 0x0B;
  } else {
    type = Fat16Type(pi, made, primary);
    if (made.fat32 && type == 0x06) return ERR_WRONG_FAT_KIND;
  }
  type = KeepLbaForm(pi->typeByte, GetHiddenType(type, hidden));
  if (ZKRESULT r = SetPartitionType(pi, type, fsCode)) return r;
  return ReadPiBootSector(pi);
}

}  // namespace

ZKRESULT enFormat(PI* pi, std::uint8_t fsCode, const char* label, std::uint32_t flags) {
  return enFormatEx(pi, fsCode, label, flags, nullptr);
}

ZKRESULT enFormatEx(PI* pi, std::uint8_t fsCode, const char* label, std::uint32_t flags,
                    const FAT_FORMAT_OPTIONS* fatOptions) {
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  DbgPrint("\nenFormat (%c) ...", pi->driveLetter);
  // A file system the engine cannot make is refused before anything is written. Each file
  // system's format settles its layout and reads its sectors before it overwrites the partition's
  // first sector and writes the new volume, so a refused format leaves the old volume whole.
  if (ZKRESULT r = FormatAvailable(fsCode)) {
    DbgPrint("\nenFormat: no format for file-system code %u; the partition is left as it is", fsCode);
    return r;
  }
  // So is a partition too small for the file system's format.
  if (ZKRESULT r = FormatFits(fsCode, pi->sectorCount)) {
    DbgPrint("\nenFormat: the partition is too small for this file system; it is left as it is (zkRet == %lu)", r);
    return r;
  }
  // So is a FAT layout that cannot be made.
  if (fsCode == FS_FAT || fsCode == FS_FAT32) {
    if (ZKRESULT r = CheckFatFormatLayout(pi->sectorCount, fsCode, fatOptions)) {
      DbgPrint("\nenFormat: no FAT layout fits; the partition is left as it is (zkRet == %lu)", r);
      return r;
    }
  }
  FILESYSTEM* fs = nullptr;
  ZKRESULT rc = ZK_OK;
  std::uint32_t madeFree = 0;  // the free sectors an NTFS or ext2 format counted as it made the volume
  {
    LOCKED_HANDLE handle(pi);
    rc = handle.Result();
    const bool hidden = IsHiddenType(pi->typeByte);
    const std::uint32_t scan = flags & FORMAT_SCAN;
    if (rc == ZK_OK) {
      switch (fsCode) {
        case FS_FAT:
        case FS_FAT32: {
          char dos[kDosLabelBytes];
          Convert(CP_SLOT_DOS, dos, sizeof(dos), label);
          rc = FormatFat(pi, fsCode, label ? dos : nullptr, scan, hidden, fatOptions, &fs);
          break;
        }
        case FS_NTFS: {
          char16_t wide[kWideLabelBytes / 2];
          Convert(CP_SLOT_UTF16, wide, sizeof(wide), label);
          // The cluster size asked for rides in the format options (0: the default for the size).
          rc = ntfsFormat(pi, label ? wide : nullptr, scan, fatOptions ? fatOptions->sectorsPerCluster : 0,
                          &madeFree);
          if (rc == ZK_OK) rc = SetPartitionType(pi, GetHiddenType(0x07, hidden), FS_NTFS);
          break;
        }
        case FS_HPFS: {
          char dos[kDosLabelBytes];
          Convert(CP_SLOT_DOS, dos, sizeof(dos), label);
          rc = hpfsFormat(pi, label ? dos : nullptr, scan);
          if (rc == ZK_OK) rc = SetPartitionType(pi, GetHiddenType(0x07, hidden), FS_HPFS);
          break;
        }
        case FS_EXT2: {
          char unix[kUnixLabelBytes];
          Convert(CP_SLOT_UNIX, unix, sizeof(unix), label);
          rc = ext2Format(pi, label ? unix : nullptr, scan, &madeFree);
          if (rc == ZK_OK) rc = SetPartitionType(pi, 0x83, FS_EXT2);
          break;
        }
        case FS_LINUX_SWAP:
          rc = lswapFormat(pi, nullptr, scan);
          if (rc == ZK_OK) rc = SetPartitionType(pi, 0x82, FS_LINUX_SWAP);
          break;
        default: rc = ERR_UNKNOWN_FS_CODE; break;
      }
    }
    if (rc == ZK_OK) {
      pi->flags &= ~PI_FLAG_UNREADABLE;
      if (IsPrimaryOfFirstDisk(pi)) rc = DeleteNavsysFiles();
      if (pi->driveLetter != '*' && !IsTypeNativeToOs(pi->typeByte, pi->fsCode)) pi->driveLetter = '*';
    }
    if (rc == ZK_OK) {
      if (label) std::snprintf(pi->label, kPiTextSize, "%s", label);
      else if (fsCode != FS_LINUX_SWAP) pi->label[0] = '\0';
      // The counts are the engine's own view; a layer that cannot count yet keeps every sector used.
      // The NTFS and ext2 formats count their own volume: their bitmaps (64 MiB of NTFS bitmap on
      // 2 TiB, 2.5 MiB of ext2 bitmaps on 64 GiB) are not read back.
      if (fsCode == FS_NTFS || fsCode == FS_EXT2) StoreUsedFreeSects(pi, madeFree);
      else UpdateUsedFreeSects(pi, 0);
      rc = SetLegalOps(pi);
    }
    if (fs) CloseFileSystem(fs);
  }
  DbgPrint("\nenFormat complete (zkRet == %lu)", rc);
  return rc;
}

ZKRESULT enGetLabel(PI* pi, char* buffer, std::uint32_t length) {
  if (!pi || !buffer || length == 0) {
    DbgPrint("enGetLabel: Error invalid parameter passed for pi, pLabel or buffer length.\n");
    return ERR_INVALID_PARAMETER;
  }
  *buffer = '\0';
  char work[kWideLabelBytes] = {};
  ZKRESULT rc = ZK_OK;
  auto deliver = [&](int slot) { ConvertSlots(GetUserCodePageSlot(), buffer, length, slot, work); };
  switch (pi->fsCode) {
    case FS_FAT:
    case FS_FAT32:
    case FS_HPFS:
      if (pi->fsCode != FS_HPFS && length <= 10) {
        rc = ERR_INVALID_PARAMETER;
        break;
      }
      rc = pi->fsCode == FS_HPFS ? GetBootSectorLabel(pi, work, sizeof(work) - 1)
                                 : FatReadVolumeLabel(pi, work, sizeof(work) - 1);
      if (rc != ZK_OK) break;
      TrimTrailingBlanks(work);
      if (std::strcmp(work, "NO NAME") == 0) work[0] = '\0';
      deliver(CP_SLOT_DOS);
      break;
    case FS_NTFS: {
      char16_t wide[kWideLabelBytes / 2] = {};
      rc = GetVolumeLabelW(pi, wide, sizeof(wide) - 2);
      if (rc != ZK_OK) break;
      ConvertSlots(GetUserCodePageSlot(), buffer, length, CP_SLOT_UTF16, wide);
      break;
    }
    case FS_EXT2:
      rc = ext2GetLabel(pi, work, sizeof(work) - 1);
      if (rc == ZK_OK) deliver(CP_SLOT_UNIX);
      break;
    case FS_LINUX_SWAP:
      rc = lswapGetLabel(pi, work, sizeof(work) - 1);
      if (rc == ZK_OK) deliver(CP_SLOT_DOS);
      break;
    default: rc = ERR_UNKNOWN_FS_CODE; break;
  }
  if (rc != ZK_OK) DbgPrint("enGetLabel: Error (zkRet == %lu)", rc);
  return rc;
}

namespace {

// The ext2 superblock's volume name (16 bytes, NUL-padded).
ZKRESULT SetExt2Label(PI* pi, const char* label) {
  char unix[kUnixLabelBytes];
  Convert(CP_SLOT_UNIX, unix, sizeof(unix), label);
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 1, FS_EXT2)) return r;
  auto* ext2 = dynamic_cast<EXT2_FILESYSTEM*>(fs);
  ZKRESULT r = !ext2 ? ERR_INVALID_PARAMETER : ext2->IsOpen() ? ZK_OK : ext2->Init();
  if (r == ZK_OK && !ext2->GetFs()) r = ERR_EXT2_NOT_OPEN;
  if (r == ZK_OK) {
    ext2_super_block* super = ext2->GetFs()->super;
    std::memset(super->s_volume_name, 0, sizeof(super->s_volume_name));
    std::memcpy(super->s_volume_name, unix, std::min(std::strlen(unix), sizeof(super->s_volume_name)));
    ext2fs_mark_super_dirty(ext2->GetFs());
    // The name goes into every superblock copy, as the host's tools put it; nothing else changes.
    ext2->GetFs()->flags &= ~EXT2_FLAG_MASTER_SB_ONLY;
    ext2->GetFs()->flags |= EXT2_FLAG_SUPER_ONLY;
    r = ext2->UnInit();
  }
  CloseFileSystem(fs);
  return r;
}

}  // namespace

ZKRESULT enSetLabel(PI* pi, const char* label) {
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  DbgPrint("\nenSetLabel (%c) ...", pi->driveLetter);
  ZKRESULT rc = ZK_OK;
  {
    LOCKED_HANDLE handle(pi);
    rc = handle.Result();
    if (rc == ZK_OK) {
      switch (pi->fsCode) {
        case FS_FAT:
        case FS_FAT32: {
          char dos[kDosLabelBytes];
          Convert(CP_SLOT_DOS, dos, sizeof(dos), label);
          FILESYSTEM* fs = nullptr;
          rc = OpenFileSystem(pi, &fs, 0, 0);
          if (rc == ZK_OK) rc = GetFatServices()->SetVolumeLabel(fs, dos);
          if (fs) CloseFileSystem(fs);
          break;
        }
        case FS_EXT2: rc = SetExt2Label(pi, label); break;
        case FS_NTFS:
        case FS_HPFS:
        case FS_LINUX_SWAP:
          DbgPrint("\nenSetLabel: the labels of file system %u are not changed by this engine",
                   static_cast<unsigned>(pi->fsCode));
          rc = ERR_UNSUPPORTED_REQUEST;
          break;
        default: rc = ERR_UNKNOWN_FS_CODE; break;
      }
    }
  }
  if (rc == ZK_OK) std::snprintf(pi->label, kPiTextSize, "%s", label ? label : "");
  DbgPrint("\nenSetLabel complete (zkRet == %lu)", rc);
  return rc;
}
