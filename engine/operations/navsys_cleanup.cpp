// The clean-up of a disk utility's directory-cache files "\NCDTREE\NAVSYS??.DAT", which name
// places on the disk and go stale when partitions change. The two characters after "NAVSYS" come
// from the volume's own directory entry: only legal short-name characters make a path, and the
// file is deleted only through the engine's FAT driver on the locked partition, never by a path
// through the host.
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/os_glue.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/filesystem.h"
#include "engine/operations/fat_services.h"
#include "engine/operations/partition_ops.h"
#include "foundation/debug_log.h"

namespace {

constexpr ZKRESULT kNothingToDo = 184;
constexpr ZKRESULT ERR_SHARING_VIOLATION = 37;
constexpr char kCacheDirectory[] = "\\NCDTREE";

bool SameLetters(const std::uint8_t* bytes, const char* upper, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t c = bytes[i];
    if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
    if (c != static_cast<std::uint8_t>(upper[i])) return false;
  }
  return true;
}

// A character that may stand in a short name: letters, digits, the short-name punctuation and the
// bytes of the OEM code page's upper half; never a path separator, a dot or a control byte.
bool IsShortNameCharacter(std::uint8_t c) {
  if (c >= 0x80) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}

// The file's path on the volume, or "" when the entry's name characters cannot make one.
std::string CachePath(const FAT_RAW_DIR_ENTRY& e) {
  std::string path = std::string(kCacheDirectory) + "\\NAVSYS";
  for (std::size_t i = 6; i < 8; ++i) {
    const std::uint8_t c = e[i];
    if (c == ' ') continue;
    if (!IsShortNameCharacter(c)) return "";
    path += static_cast<char>(c);
  }
  return path + ".DAT";
}

}  // namespace

ZKRESULT DeleteNavsysFile(PI* pi) {
  if (!pi) return ERR_BAD_POINTER;
  FILESYSTEM* fs = nullptr;
  ZKRESULT rc = OpenFileSystem(pi, &fs, 0, 0);
  if (rc != ZK_OK) return rc;
  std::vector<FAT_RAW_DIR_ENTRY> entries;
  rc = GetFatServices()->ReadDirectoryEntries(fs, kCacheDirectory, &entries);
  if (rc == ERR_FAT_NOT_FOUND) {
    entries.clear();
    rc = ZK_OK;
  } else if (rc == ERR_BAD_BOOT_SECTOR) {
    // The table names a FAT partition that holds no FAT volume (not formatted yet): no files.
    DbgPrint("NAVSYS??.DAT: partition at %lu holds no FAT volume; nothing to remove\n", pi->startSector);
    entries.clear();
    rc = ZK_OK;
  }
  bool lockedHere = false;
  for (std::size_t i = 0; rc == ZK_OK && i < entries.size(); ++i) {
    const FAT_RAW_DIR_ENTRY& e = entries[i];
    if (e[0] == 0) break;
    if (!SameLetters(e.data(), "NAVSYS", 6) || !SameLetters(e.data() + 8, "DAT", 3)) continue;
    DbgPrint("NAVSYS??.DAT File detected on %c:\n", pi->driveLetter);
    const std::string path = CachePath(e);
    if (path.empty()) {
      DbgPrint("NAVSYS??.DAT: the entry's name holds characters no short name has; it is left alone\n");
      continue;
    }
    if (!(pi->flags & PI_FLAG_LOCKED)) {
      const ZKRESULT lock = fs->Lock();
      if (lock == ERR_LOCK_DENIED || lock == ERR_SHARING_VIOLATION || lock == ERR_PROGRAM_DRIVE) {
        // The host uses the partition: nothing is written to it.
        DbgPrint("NAVSYS??.DAT: the partition is in use by the host; the file stays\n");
        break;
      }
      if (lock != ZK_OK) {
        rc = lock;
        break;
      }
      lockedHere = true;
    }
    rc = GetFatServices()->DeleteFile(fs, path.c_str());
    if (rc == ZK_OK) DbgPrint("NAVSYS??.DAT File removed\n");
  }
  // The host reads the volume afresh; no lock is kept for it.
  if (lockedHere) {
    std::uint32_t restart = 0;
    const ZKRESULT told = NotifyPartitionChanged(PARTITION_CHANGE_FILES, pi, &restart, pi->startSector, pi->startSector);
    if (rc == ZK_OK) rc = told;
    fs->Unlock(0);
  }
  CloseFileSystem(fs);
  return rc;
}

ZKRESULT DeleteNavsysFiles() {
  DRIVE_INFO* disk = nullptr;
  zkGetDiskList(&disk);
  while (disk && disk->diskNumber != 0) disk = disk->next;
  if (!disk) return ZK_OK;
  ZKRESULT rc = ZK_OK;
  for (PI* p = disk->firstPi; p && rc == ZK_OK; p = p->next) {
    if ((p->flags & PI_FLAG_LOGICAL) || (p->fsCode != FS_FAT && p->fsCode != FS_FAT32)) continue;
    rc = DeleteNavsysFile(p);
    if (rc == ERR_LAYER_NOT_AVAILABLE) {
      DbgPrint("DeleteNavsysFiles: FAT volumes cannot be read in this engine; partition at %lu is not searched\n",
               p->startSector);
      rc = ZK_OK;
    }
  }
  return rc == kNothingToDo ? ZK_OK : rc;
}
