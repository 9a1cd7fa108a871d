/*
 * Carries a change of partition numbers into the boot files in two passes. The NT pass visits the
 * FAT, FAT32 and NTFS partitions of the first disk, reads each menu whole, has boot_text compute
 * the new text and stores it only when it differs. The Linux pass visits the disks that are not
 * remote, first sector 0 and then each eligible partition, for the loader's root device and the
 * /etc files. Numbers come from the in-memory partition list, so a created partition must already
 * be in it and a deleted one still there.
 */
#include "engine/operations/boot_files.h"

#include <cstring>
#include <string>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/lilo.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "engine/fs/filesystem.h"
#include "engine/operations/boot_text.h"
#include "foundation/debug_log.h"
#include "foundation/file_object.h"
#include "foundation/progress.h"

namespace {

constexpr char kBootIni[] = "\\BOOT.INI";
// The new text is written here first and then takes BOOT.INI's name.
constexpr char kBootIniNew[] = "\\BOOTINI.$$$";
constexpr std::uint32_t kUpdatingSystemInfo = 477;
constexpr std::uint32_t kShared = FILE_FLAG_SHARED;
constexpr char kEtcFiles[][16] = {"/etc/fstab", "/etc/lilo.conf"};

// FS_BAD_TABLE is tested apart from the kind bits, so a record with that code is passed over
// whatever its kind.
bool IsPlaceholder(const PI* pi) {
  return (GetPiKind(pi) & (PI_KIND_FREE | PI_KIND_EXTENDED | PI_KIND_EPBR)) != 0 || pi->fsCode == FS_BAD_TABLE;
}

bool IsPrimaryPi(const PI* pi) { return (GetPiKind(pi) & PI_KIND_PRIMARY) != 0; }
bool IsLogicalPi(const PI* pi) { return (GetPiKind(pi) & PI_KIND_LOGICAL) != 0; }

// Null when no disk in the list carries the flag; UpdateNTBootFiles turns that into an error.
DRIVE_INFO* FirstDisk() {
  DRIVE_INFO* disk = nullptr;
  zkGetDiskList(&disk);
  while (disk && !(disk->flags & DRIVE_FLAG_FIRST)) disk = disk->next;
  return disk;
}

void LogUnableToUpdate(const PI* part) {
  DbgPrint("UpdateNTBootFiles: Unable to update boot.ini on partition %c\n", part->driveLetter);
}

// The whole of \BOOT.INI of the partition. *present false: the file is skipped (missing, not
// openable, empty or unreadable); a non-zero answer ends the whole update.
ZKRESULT ReadBootIni(PI* part, std::string* text, bool* present) {
  *present = false;
  FILE_BASE* file = nullptr;
  // A missing file is normal and stays silent; other open failures are logged. Both let the update
  // go on to the next partition.
  if (ZKRESULT r = zkFileOpen(&file, kBootIni, FILE_READ | kShared, part, 0, 0)) {
    if (r != ERR_FILE_NOT_FOUND) LogUnableToUpdate(part);
    return ZK_OK;
  }
  std::uint64_t size = 0;
  ZKRESULT r = zkFileGetSize(file, &size);
  // Both size errors end the whole update. The limit keeps the casts to 32 bits below lossless:
  // 0xFFFFFFFF bytes still pass, one more does not.
  if (r) r = ERR_BOOT_FILE_SIZE;
  else if (size >= 0x100000000ull) r = ERR_BOOT_FILE_TOO_LARGE;
  if (r == ZK_OK && size > 0) {
    text->resize(size);
    std::uint32_t count = 0;
    const ZKRESULT read = zkFileRead(file, text->data(), static_cast<std::uint32_t>(size), &count);
    // A short read counts as unreadable, since the rest of the resized string would be zero bytes
    // that a rewrite would store in the menu.
    if (read == ZK_OK && count == size) *present = true;
    else DbgPrint("UpdateNTBootFiles: boot.ini on partition %c not read (zkRet == %lu); left as it is\n",
                  part->driveLetter, read);
  }
  zkFileClose(file, 0, nullptr);
  return r;
}

// Runs `op` on an unopened file object of the path.
template <class OP>
ZKRESULT OnFile(PI* part, const char* path, OP op) {
  FILE_BASE* file = nullptr;
  if (ZKRESULT r = zkFileOpen(&file, path, FILE_INIT_ONLY | kShared, part, 0, 0)) return r;
  const ZKRESULT r = op(file);
  // The object was only initialised, never opened, so it is freed and not closed.
  zkFileFree(file);
  return r;
}

// Writes the new text to a new file, then lets it take BOOT.INI's place with the old attributes.
// Where the file system's driver cannot create files (NTFS), \BOOT.INI is rewritten in place: the
// new text over the old one, then the file cut to its length.
ZKRESULT RewriteBootIniInPlace(PI* part, const std::string& text) {
  FILE_BASE* file = nullptr;
  // A file that cannot be opened is skipped with success, but once writing has begun a failure is
  // returned and ends the update.
  if (zkFileOpen(&file, kBootIni, FILE_READ_WRITE | kShared, part, 0, 0) != ZK_OK) {
    LogUnableToUpdate(part);
    return ZK_OK;
  }
  std::uint32_t count = 0;
  ZKRESULT r = zkFileWrite(file, text.data(), static_cast<std::uint32_t>(text.size()), &count);
  if (r == ZK_OK && count != text.size()) r = ERR_FILE_SHORT_WRITE;
  // The cut comes after the write because a shorter text leaves the old tail behind: 280 bytes
  // over a 300-byte file keep 20 old bytes until this call.
  if (r == ZK_OK) r = zkFileSetSize(file, static_cast<std::uint32_t>(text.size()), 0);
  // The close writes back, so its result counts too; an earlier error takes precedence over it.
  const ZKRESULT closed = zkFileClose(file, FILE_CLOSE_WRITE_BACK, nullptr);
  if (r == ZK_OK) r = closed;
  if (r) DbgPrint("UpdateNTBootFiles: boot.ini on partition %c not rewritten (zkRet == %lu)\n", part->driveLetter, r);
  return r;
}

// The order of steps matters: the new file is written and closed, then the old one is deleted,
// then the new one renamed. Up to the deletion a failure can be undone by dropping the new file.
ZKRESULT ReplaceBootIni(PI* part, const std::string& text, std::uint32_t attributes) {
  FILE_BASE* file = nullptr;
  if (ZKRESULT made = zkFileOpen(&file, kBootIniNew, FILE_CREATE_ALWAYS | kShared, part, 0, 0)) {
    // This one code selects the rewrite in place; after other failures to create the file, the
    // partition is skipped and its menu stays.
    if (made == ERR_NOT_POSSIBLE) return RewriteBootIniInPlace(part, text);
    LogUnableToUpdate(part);
    return ZK_OK;
  }
  std::uint32_t count = 0;
  ZKRESULT r = zkFileSetSize(file, 0, 0);
  if (r == ZK_OK) r = zkFileWrite(file, text.data(), static_cast<std::uint32_t>(text.size()), &count);
  if (r == ZK_OK && count != text.size()) r = ERR_FILE_SHORT_WRITE;
  if (r == ZK_OK) r = zkFileSetSize(file, static_cast<std::uint32_t>(text.size()), 0);
  const ZKRESULT closed = zkFileClose(file, FILE_CLOSE_WRITE_BACK, nullptr);
  if (r == ZK_OK) r = closed;
  // Only a whole new text replaces the old one.
  if (r == ZK_OK) r = OnFile(part, kBootIni, [](FILE_BASE* f) { return f->Delete(); });
  if (r) {
    // The old menu is still the one to use, so the new file is dropped; the result of that is
    // ignored and the first error is returned.
    OnFile(part, kBootIniNew, [](FILE_BASE* f) { return f->Delete(); });
    DbgPrint("UpdateNTBootFiles: boot.ini on partition %c kept its old text (zkRet == %lu)\n", part->driveLetter, r);
    return r;
  }
  // From here the old file is gone and the new one holds the only copy of the menu, so a failed
  // rename must not delete it.
  r = OnFile(part, kBootIniNew, [](FILE_BASE* f) { return f->Rename(kBootIni, nullptr, nullptr); });
  if (r) {
    DbgPrint("UpdateNTBootFiles: the new boot.ini on partition %c is left as BOOTINI.$$$ (zkRet == %lu)\n",
             part->driveLetter, r);
    return r;
  }
  // The attributes belong to the file just renamed, so they can be set only now. On failure the
  // new text is already in place.
  if (zkFileSetAttributes(kBootIni, attributes, part, 0) != ZK_OK) return ERR_BOOT_FILE_ATTRIBUTES;
  return ZK_OK;
}

// One partition's \BOOT.INI after the change; a non-zero answer ends the whole update.
ZKRESULT UpdateBootIniOn(PI* part, std::uint32_t code, ARC_NAME target, ARC_NAME source) {
  std::uint32_t attributes = 0;
  // Read before anything changes, because the replacement is a different file and the old
  // attributes vanish with the deleted one.
  if (zkFileGetAttributes(kBootIni, &attributes, part, 0) != ZK_OK) return ZK_OK;  // no such file
  std::string text;
  bool present = false;
  if (ZKRESULT r = ReadBootIni(part, &text, &present)) return r;
  if (!present) return ZK_OK;
  std::string updated;
  // A copy adds an entry: for source partition(1) and target partition(2), a line
  // partition(1)\WINDOWS="Windows" gains a sibling partition(2)\WINDOWS="Windows (#1)". A create
  // or delete shifts the existing numbers instead.
  const bool changed = code == BOOT_FILES_COPY ? AddBootIniCopyEntry(text, source, target, &updated)
                                               : RenumberBootIni(text, code, target, &updated);
  if (!changed) return ZK_OK;
  DbgPrint("UpdateNTBootFiles: boot.ini on partition %c rewritten\n", part->driveLetter);
  return ReplaceBootIni(part, updated, attributes);
}

// ---- Linux names ----

bool PassedOverForLinux(const PI* p) {
  // Skipping matters beyond speed: a boot sector that cannot be read would return an error and
  // stop the pass for the remaining partitions and disks.
  if (p->fsCode == FS_FREE || p->fsCode == FS_EPBR || p->fsCode == FS_BAD_TABLE || p->fsCode == FS_NTFS ||
      p->fsCode == FS_DYNAMIC)
    return true;
  if (p->typeByte == 0x86 || p->typeByte == 0x87 || p->typeByte == 0x42) return true;
  // Without access there is neither a boot sector nor a file to read.
  return !(p->flags & PI_FLAG_ACCESSIBLE);
}

// One /etc file of an open ext2 volume. A missing file is no error.
ZKRESULT RenumberHdaInFile(EXT2_FILESYSTEM* fs, const char* path, std::uint32_t diskNumber,
                           std::uint32_t partitionNumber, std::uint32_t code, std::uint32_t sourceNumber) {
  if (!fs) return ERR_INVALID_PARAMETER;
  // The text code handles four disks, /dev/hda to /dev/hdd, and numbers up to 98; beyond that the
  // file is not even opened.
  if (diskNumber > 3 || partitionNumber > 98) return ZK_OK;
  EXT2_FILE_HANDLE* handle = nullptr;
  if (fs->OpenFile(path, &handle) != ZK_OK) return ZK_OK;
  const std::uint64_t size = fs->GetFileSize(handle);
  ZKRESULT r = size >= 0x100000000ull ? ERR_BOOT_FILE_TOO_LARGE : ZK_OK;
  std::string text;
  if (r == ZK_OK) {
    text.resize(size);
    std::uint32_t got = 0;
    r = fs->Read(handle, text.data(), static_cast<std::uint32_t>(size), &got);
    // A short read is an error, otherwise the zero-filled rest of the string could be written back
    // into the file.
    if (r == ZK_OK && got != size) r = ERR_FILE_READ;
  }
  // The handle is closed on success and failure alike, and before ReplaceFile works on the same
  // path.
  const ZKRESULT closed = fs->CloseFile(handle);
  if (r == ZK_OK) r = closed;
  if (r) return r;
  std::string updated;
  std::uint32_t deleted = 0;
  // Creating partition 6 on disk 0 turns /dev/hda6 into /dev/hda7 and leaves /dev/hda5. Deleting 6
  // turns /dev/hda7 into /dev/hda6, while mentions of /dev/hda6 itself are counted and kept.
  const bool changed = RenumberHdText(text, diskNumber, partitionNumber, code, sourceNumber, &updated, &deleted);
  if (deleted)
    DbgPrint("RenumberHdaInFile: %s names the deleted partition /dev/hd%c%lu %lu times; left as it is\n", path,
             static_cast<char>('a' + diskNumber), partitionNumber, deleted);
  if (!changed) return ZK_OK;
  r = fs->ReplaceFile(path, updated.data(), static_cast<std::uint32_t>(updated.size()));
  if (r == ERR_EXT2_NOT_IMPLEMENTED) {
    DbgPrint("RenumberHdaInFile: %s is a symbolic link; the file it names is left as it is\n", path);
    return ZK_OK;
  }
  if (r == ZK_OK) DbgPrint("RenumberHdaInFile: %s rewritten\n", path);
  return r;
}

// The loader's root devices in the boot sector of the disk (pi null) or of the partition.
ZKRESULT UpdateLiloRoots(DRIVE_INFO* disk, PI* pi, std::uint32_t diskNumber, std::uint32_t partitionNumber,
                         std::uint32_t code, std::uint32_t sourceNumber) {
  zkhandle handle = 0;
  if (pi) {
    if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  }
  LILO_HEADER header;
  // Exactly one source is given: the disk for its sector 0, or the open handle for the partition's
  // boot sector.
  ZKRESULT r = ReadLiloBootSector(pi ? nullptr : disk, handle, &header);
  // A sector without the signature, or with another stage, is not written and counts as success.
  if (r == ZK_OK && std::memcmp(header.sector.signature, "LILO", 4) == 0 && header.sector.stage == 1)
    r = UpdateLiloRootDevice(disk, &header, diskNumber, partitionNumber, code, sourceNumber);
  if (pi) zkLogClose(handle);
  return r;
}

}  // namespace

// Primaries are ranked by slot, not by list order: with slots 0 and 2 in use, slot 2 is number 2.
// A logical partition follows all primaries, so the second logical after two primaries is 4. A
// record absent from its disk's list gives 0.
std::uint32_t GetArcPartitionNumber(const PI* pi) {
  if (!pi || !pi->disk) return 0;
  std::uint32_t primaries = 0, before = 0, logicals = 0;
  bool found = false;
  for (const PI* p = pi->disk->firstPi; p; p = p->next) {
    if (IsPrimaryPi(p)) {
      ++primaries;
      if (p != pi && p->slot < pi->slot) ++before;
    } else if (IsLogicalPi(p) && !found) {
      ++logicals;
    }
    // Set after the counting above, so a logical partition includes itself; primaries listed later
    // are still counted.
    if (p == pi) found = true;
  }
  if (!found) return 0;
  if (IsPrimaryPi(pi)) return before + 1;
  if (IsLogicalPi(pi)) return primaries + logicals;
  return 0;
}

// Primary numbers keep their gaps, unlike ARC numbers: slot 2 is 3 even when slot 1 is empty.
// Logical ones count up from 5 in list order, so the third is 7.
std::uint32_t GetLinuxPartitionNumber(const PI* pi) {
  if (!pi || !pi->disk) return 0;
  if (IsPrimaryPi(pi)) return pi->slot + 1u;
  if (!IsLogicalPi(pi)) return 0;
  std::uint32_t number = 5;
  for (const PI* p = pi->disk->firstPi; p; p = p->next) {
    if (p == pi) return number;
    if (IsLogicalPi(p)) ++number;
  }
  return 0;
}

ZKRESULT UpdateBootFiles(std::uint32_t code, PI* pi, PI* source) {
  if (!pi) return ERR_INVALID_PARAMETER;
  if (IsRemoteDisk(pi) || IsPlaceholder(pi)) return ZK_OK;
  ZKRESULT r = UpdateNTBootFiles(code, pi, source);
  // With a source number of 0, a copy ends the Linux pass at once; a caller that wants the Linux
  // names of a copy changed must pass the source's number itself.
  if (r == ZK_OK) r = UpdateLinuxBootFiles(code, pi, GetLinuxPartitionNumber(pi), 0);
  return r;
}

ZKRESULT UpdateNTBootFiles(std::uint32_t code, PI* pi, PI* source) {
  if (!pi) return ERR_INVALID_PARAMETER;
  if (!pi->disk || IsPlaceholder(pi)) return ZK_OK;
  // For a create, entries at or above this number move up; for a delete, the equal one goes and
  // higher ones move down. It is taken once, before any menu changes.
  const ARC_NAME target{pi->disk->diskNumber, GetArcPartitionNumber(pi)};
  ARC_NAME from;
  if (source && source->disk) from = ARC_NAME{source->disk->diskNumber, GetArcPartitionNumber(source)};
  if (code == BOOT_FILES_COPY && !source) return ZK_OK;

  DRIVE_INFO* first = FirstDisk();
  if (!first || !first->firstPi) return ERR_BOOT_FILES_NO_FIRST_DISK;
  std::uint32_t total = 0;
  for (PI* p = first->firstPi; p; p = p->next) ++total;

  PROGRESS progress;
  progress.SetTextId(kUpdatingSystemInfo);
  std::uint32_t looked = 0;
  ZKRESULT r = ZK_OK;
  // The first error stops the loop; menus already rewritten on earlier partitions stay rewritten.
  for (PI* p = first->firstPi; p && r == ZK_OK; p = p->next) {
    progress.SetPosition(looked++, total);
    if (p->fsCode != FS_FAT && p->fsCode != FS_FAT32 && p->fsCode != FS_NTFS) continue;
    // The files of a partition that is being deleted go with it.
    if (code == BOOT_FILES_DELETE && p == pi) continue;
    r = UpdateBootIniOn(p, code, target, from);
  }
  progress.Done();
  return r;
}

ZKRESULT UpdateLinuxBootFiles(std::uint32_t code, PI* pi, std::uint32_t partitionNumber, std::uint32_t sourceNumber) {
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  if (code == BOOT_FILES_CREATE || code == BOOT_FILES_DELETE) {
    // Only the numbers of logical partitions after this one can change.
    const PI* after = pi->next;
    // A single free-space record at the end of the list counts as nothing after the partition.
    if (!after || (after->fsCode == FS_FREE && !after->next) || (IsPrimaryPi(pi) && pi->slot == 3) ||
        partitionNumber < 5)
      return ZK_OK;
  }
  // A copy renames its source's number; 0 names no partition.
  if (code == BOOT_FILES_COPY && sourceNumber == 0) return ZK_OK;
  const std::uint32_t diskNumber = pi->disk->diskNumber;
  DRIVE_INFO* disk = nullptr;
  zkGetDiskList(&disk);
  for (; disk; disk = disk->next) {
    if (disk->flags & DRIVE_FLAG_REMOTE) continue;
    // Sector 0 comes first, with a null partition; the number of the changed disk is passed along,
    // since any disk's files may name it.
    if (ZKRESULT r = UpdateLinuxPartitionBootFiles(disk, nullptr, diskNumber, partitionNumber, code, sourceNumber))
      return r;
    for (PI* p = disk->firstPi; p; p = p->next) {
      if (PassedOverForLinux(p)) continue;
      // Its boot sector and /etc files disappear with the partition.
      if (code == BOOT_FILES_DELETE && p == pi) continue;
      if (ZKRESULT r = UpdateLinuxPartitionBootFiles(disk, p, diskNumber, partitionNumber, code, sourceNumber))
        return r;
    }
  }
  return ZK_OK;
}

ZKRESULT UpdateLinuxPartitionBootFiles(DRIVE_INFO* disk, PI* pi, std::uint32_t diskNumber,
                                       std::uint32_t partitionNumber, std::uint32_t code, std::uint32_t sourceNumber) {
  if (!disk) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = UpdateLiloRoots(disk, pi, diskNumber, partitionNumber, code, sourceNumber)) return r;
  if (pi && pi->fsCode == FS_EXT2) return UpdateEtcFiles(code, pi, diskNumber, partitionNumber, sourceNumber);
  return ZK_OK;
}

ZKRESULT UpdateEtcFiles(std::uint32_t code, PI* pi, std::uint32_t diskNumber, std::uint32_t partitionNumber,
                        std::uint32_t sourceNumber) {
  if (!pi) return ERR_INVALID_PARAMETER;
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, FS_EXT2)) return r;
  auto* ext2 = dynamic_cast<EXT2_FILESYSTEM*>(fs);
  // A volume object of another class takes the same path as a failed Init: logged, closed and
  // passed over with success.
  ZKRESULT r = ext2 ? ext2->Init() : ERR_LAYER_NOT_AVAILABLE;
  if (r) {
    // A volume this engine cannot open keeps its files; the partition change stands.
    DbgPrint("UpdateEtcFiles: the ext2 volume at sector %lu is not opened (zkRet == %lu); /etc left as it is\n",
             pi->startSector, r);
    if (ext2) ext2->UnInit();
    CloseFileSystem(fs);
    return ZK_OK;
  }
  for (const char* path : kEtcFiles) {
    r = RenumberHdaInFile(ext2, path, diskNumber, partitionNumber, code, sourceNumber);
    if (r) break;
  }
  // UnInit must precede CloseFileSystem, which gives up the object. Its error is reported only
  // when both files went well.
  const ZKRESULT closed = ext2->UnInit();
  if (r == ZK_OK) r = closed;
  CloseFileSystem(fs);
  return r;
}
