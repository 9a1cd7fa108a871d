// The routines the operation and information objects use around the imaging jobs: the list of
// chosen image partitions, the smallest size of one, the size estimate of a new image, and the
// partition that holds a path (the image, the log, the error or the debug file).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/hidden_partitions.h"
#include "engine/operations/engine.h"
#include "engine/operations/image_restore.h"
#include "engine/operations/resize_ops.h"
#include "engine/operations/image_jobs.h"
#include "engine/operations/image_store.h"
#include "foundation/file_access.h"
#include "foundation/logging_file.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "imagestore/part_store.h"
#include "engine/operations/op_interfaces.h"
#include "engine/operations/partition_lookup.h"
#include "engine/operations/partition_select.h"
#include "engine/operations/partition_text.h"

namespace zk::jobs {

namespace {

// A factor to multiply bytes by, not a number of bytes: 3,145,728 * kMiB is 3.0.
constexpr double kMiB = 1.0 / 1048576.0;
// The partition flag of a stored NetWare volume.
constexpr std::uint32_t kPartFlagVolume = 0x10;

// The array size is deduced from the argument, so this works on real arrays and not on pointers.
// Longer text is cut, the result is terminated, and null gives an empty string.
template <std::size_t N>
void CopyText(char (&to)[N], const char* text) {
  std::snprintf(to, N, "%s", text ? text : "");
}

// MB rounded to one decimal as the user sees it: printed with "%6.1f" and read back.
double RoundedMB(double mb) {
  // 256.2012 is printed as " 256.2" and read back as 256.2; strtod skips the leading blanks.
  char text[64];
  std::snprintf(text, sizeof text, "%6.1f", mb);
  return std::strtod(text, nullptr);
}

// Whether the path lies on the partition. An empty path lies on none, and a path that cannot be
// made full is looked up as it was given.
bool SamePath(PI* pi, const std::string& path) {
  if (path.empty()) return false;
  char full[FILESYS_PATH_BUFFER] = {};
  const char* p = FileSysGetFullPath(path.c_str(), full, sizeof full) ? full : path.c_str();
  PI* holder = nullptr;
  return jobs::FindPartitionByPath(p, &holder) == ZK_OK && holder == pi;
}

}  // namespace

// Numbers count from 1 here and from 0 in OpenPartition. The entry is left untouched until the
// record has been read, and the partition is closed again on every return after it was opened.
ZKRESULT FillImagePartitionEntry(PartStore* store, std::uint32_t number, IMAGE_PARTITION_ENTRY* entry) {
  if (!store || !entry || number == 0) return ERR_JOB_NO_ENTRY;
  if (const std::uint32_t r = store->OpenPartition(number - 1)) return r;
  // The record comes from the image file: its values are checked before they size anything.
  IMAGE_RECORD record;
  if (const ZKRESULT r = ReadImageRecord(store, &record)) {
    store->ClosePartition();
    return r;
  }
  *entry = IMAGE_PARTITION_ENTRY{};
  entry->driveLetter = static_cast<char>(store->GetDriveLetter());
  char label[101] = {};
  store->GetPartLabel(label, sizeof label);
  CopyText(entry->label, label);
  entry->fsCode = static_cast<std::uint8_t>(record.fileSystemType);
  entry->tableType = static_cast<std::uint8_t>(record.partitionType);
  CopyText(entry->typeName, GetPartitionTypeName(entry->fsCode, entry->tableType));
  const double bytesPerSector = record.sectorSize;
  // The first factor is a double, so the whole product is computed in floating point and cannot
  // overflow an integer: 512 bytes * 8 sectors * 262,144 blocks is 1024 MB.
  entry->usedMB = bytesPerSector * record.sectorsPerBlock * record.usedBlockCount * kMiB;
  entry->storedSizeMB = record.totalSectors * bytesPerSector * kMiB;
  // Starts as the stored size; BuildImagePartitionList replaces it with the size chosen by the
  // user, while storedSizeMB keeps the original.
  entry->sizeMB = entry->storedSizeMB;
  entry->minimumMB = record.minimumSectors * bytesPerSector * kMiB;
  entry->partFlags = record.partFlags;
  entry->number = static_cast<std::uint16_t>(number);
  entry->isVolume = (record.partFlags & kPartFlagVolume) ? 1 : 0;
  entry->next = nullptr;
  store->ClosePartition();
  return ZK_OK;
}

// Appends the selected partitions in ascending order. After an error the entries built so far
// remain in *list, and the caller still has to free them with FreeImagePartitionList.
ZKRESULT BuildImagePartitionList(CPartitionSelect* selection, IMAGE_PARTITION_ENTRY** list) {
  if (!list) return ERR_INVALID_PARAMETER;
  *list = nullptr;
  CFSInfo* info = selection ? selection->GetInfo() : nullptr;
  // The cast below is valid only for an image, so this test must come first.
  if (!info || !info->IsImage()) return ERR_JOB_NO_ENTRY;
  PartStore* store = static_cast<CFSImageInfo*>(info)->GetPartStore();
  IMAGE_PARTITION_ENTRY** tail = list;
  for (std::uint32_t n = info->GetFirstPartition(); n <= info->GetLastPartition(); ++n) {
    if (!selection->IsSelected(n)) continue;
    const double chosen = selection->GetSelectedSize(n);
    auto* entry = new (std::nothrow) IMAGE_PARTITION_ENTRY;
    if (!entry) return ERR_OUT_OF_MEMORY;
    // Turns the selection's number into a position in the image counted from 1: with a first
    // partition of 5, number 7 becomes 3.
    if (const ZKRESULT r = FillImagePartitionEntry(store, n - info->GetFirstPartition() + 1, entry)) {
      // The entry is not linked yet, so FreeImagePartitionList would not find it.
      delete entry;
      return r;
    }
    // A chosen size of 0 or less keeps the stored size.
    if (chosen > 0) entry->sizeMB = chosen;
    *tail = entry;
    tail = &entry->next;
  }
  return ZK_OK;
}

// Unhooks each entry before deleting it and leaves *list null, so a second call does nothing.
void FreeImagePartitionList(IMAGE_PARTITION_ENTRY** list) {
  if (!list) return;
  while (IMAGE_PARTITION_ENTRY* e = *list) {
    *list = e->next;
    delete e;
  }
}

// The fewest sectors that keep the cluster count in the range of its FAT type, whose limits are
// 4085 and 65,525 clusters. It returns 0 when the partition is not FAT or cannot be read, which
// leaves the other bound in GetImagePartitionLeastMB to decide.
std::uint32_t FatTypeLeastSectors(PartStore* store, std::uint32_t number) {
  if (!store || number == 0 || store->OpenPartition(number - 1) != ZK_OK) return 0;
  IMAGE_RECORD record;
  std::uint64_t least = 0;
  // The tests on fatParam1 and fatParam2 guard the arithmetic below against a division by zero and
  // an unsigned subtraction that wraps.
  const bool fat = ReadImageRecord(store, &record) == ZK_OK &&
                   (record.fileSystemType == FS_FAT || record.fileSystemType == FS_FAT32) && record.fatParam1 != 0 &&
                   record.totalSectors > record.fatParam2;
  if (fat) {
    // With 1,000,000 sectors, fatParam2 500 and fatParam1 8 there are 124,937 clusters, so the
    // least is 500 + 65,525 * 8 = 524,700 sectors. Below 4085 clusters the volume keeps its full
    // size.
    const std::uint64_t clusters = (record.totalSectors - record.fatParam2) / record.fatParam1;
    least = clusters < 4085 ? record.totalSectors
                            : record.fatParam2 + std::uint64_t{clusters < 65525 ? 4085u : 65525u} * record.fatParam1;
    least = std::min<std::uint64_t>(least, record.totalSectors);
  }
  store->ClosePartition();
  return static_cast<std::uint32_t>(least);
}

ZKRESULT GetImagePartitionLeastMB(const char* imagePath, std::uint32_t number, double* mb) {
  int error = 0;
  PartStore* store = PartStoreOpenReadOnly(imagePath, nullptr, &error);
  if (!store) return error ? static_cast<ZKRESULT>(error) : ERR_IMAGE_CORRUPT;
  // The larger of the two bounds holds. 524,700 sectors are 256.2012 MB and come out as 256.3; the
  // tiny amount subtracted keeps a rounding error from pushing an exact tenth up to the next.
  const std::uint32_t least = std::max(GetImageMinSectsByIndex(store, number), FatTypeLeastSectors(store, number));
  // Up to the next tenth: the figure said is room enough.
  if (mb) *mb = std::ceil(least / 2048.0 * 10.0 - 1e-9) / 10.0;
  store->Release();
  return ZK_OK;
}

// Gives the image's own minimum to the nearest tenth, without the FAT type bound. It can therefore
// lie slightly below the true figure: 524,700 sectors give 256.2, where GetImagePartitionLeastMB
// rounds up.
ZKRESULT GetImagePartitionSizeMB(const char* imagePath, std::uint32_t number, double* mb) {
  int error = 0;
  PartStore* store = PartStoreOpenReadOnly(imagePath, nullptr, &error);
  if (!store) return error ? static_cast<ZKRESULT>(error) : ERR_IMAGE_CORRUPT;
  if (mb) *mb = RoundedMB(GetImageMinSectsByIndex(store, number) / 2048.0);
  store->Release();
  return ZK_OK;
}

ZKRESULT EstimateImageSpace(SELECTED_PARTITION* list, bool split, std::uint32_t spanMB, std::uint32_t flags,
                            IMAGE_SPACE_ESTIMATE* estimate) {
  if (!estimate) return ERR_BAD_POINTER;
  *estimate = IMAGE_SPACE_ESTIMATE{};
  // A span of 0 would be a divisor below.
  if (split && spanMB == 0) return ERR_INVALID_PARAMETER;
  for (const SELECTED_PARTITION* item = list; item; item = item->next) {
    // A NetWare volume has no partition record here; its size shows when it is stored.
    if (!item->record) continue;
    // 4,194,304 sectors with 2,000,000 used give 1024 + 1 + 2,000,000 sectors, about 977.06 MB.
    const PI* pi = item->record;
    // One sector of bitmap per 4096 sectors, one of record, and the stored sectors.
    const double sectors = double(pi->sectorCount >> 12) + 1.0 +
                           double((flags & JOB_ALL_SECTORS) ? pi->sectorCount : pi->usedSectors);
    estimate->mb += sectors / 2048.0;
  }
  estimate->mb60 = estimate->mb * 6 * 0.1;
  estimate->mb50 = estimate->mb * 0.5;
  // An estimate of zero, as for a list of NetWare volumes alone, is shown as 1 MB.
  for (double* mb : {&estimate->mb, &estimate->mb60, &estimate->mb50})
    if (*mb == 0) *mb = 1.0;
  if (split) {
    // The quotient is cut and one added: 977.06 MB in spans of 650 make 2 files, and an exact
    // multiple such as 1300 MB makes 3.
    estimate->volumes = static_cast<std::uint32_t>(estimate->mb / spanMB) + 1;
    estimate->volumes60 = static_cast<std::uint32_t>(estimate->mb60 / spanMB) + 1;
    estimate->volumes50 = static_cast<std::uint32_t>(estimate->mb50 / spanMB) + 1;
  }
  return ZK_OK;
}

// Finding nothing is not an error: the answer is ZK_OK with *out null, so callers must test the
// pointer as well as the result.
ZKRESULT FindPartitionByPath(const char* path, PI** out) {
  if (!out) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!path || !*path) return ZK_OK;
  DRIVE_INFO* disks = nullptr;
  if (const ZKRESULT r = enGetDiskList(&disks)) return r;
  PI* wanted = nullptr;
  char letter = 0;
  // The path is known not to be empty, so path[1] is at worst its terminator. Paths without a
  // drive letter go to HidPartGetPi.
  if (path[1] == ':' && path[0] != '*')
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  else
    wanted = HidPartGetPi(path);
  if (!letter && !wanted) return ZK_OK;
  for (DRIVE_INFO* d = disks; d; d = GetNextDisk(d)) {
    for (PI* pi = d->firstPi; pi; pi = pi->next) {
      // The cast is needed because toupper is undefined for negative char values. A partition
      // found by HidPartGetPi is compared by pointer, and must be in the disk list to be returned.
      const bool match = wanted ? pi == wanted
                                : std::toupper(static_cast<unsigned char>(pi->driveLetter)) == letter;
      if (match && pi->fsCode != FS_FREE) {
        *out = pi;
        return ZK_OK;
      }
    }
  }
  return ZK_OK;
}

// True when the image, the log, the error file or the debug file lies on the partition. A null
// image path is passed on as an empty one, which matches nothing.
bool IsPartitionInUse(PI* pi, const char* imagePath) {
  if (!pi) return false;
  if (SamePath(pi, imagePath ? imagePath : "")) return true;
  if (SamePath(pi, GetLogFileName()) || SamePath(pi, GetErrorFileName())) return true;
  const char* debugFile = nullptr;
  return SwitchIsSet(SW_DBG) && theSwitchTable->GetString(SW_DBG, &debugFile) == ZK_OK && debugFile &&
         SamePath(pi, debugFile);
}

// Returns the first such partition, or null, also for a null disk. The file-system code is tested
// first, as IsPartitionInUse may resolve up to four paths for a partition.
PI* FindPartitionInUseOnDisk(DRIVE_INFO* disk, const char* imagePath) {
  for (PI* pi = disk ? disk->firstPi : nullptr; pi; pi = pi->next)
    if (pi->fsCode != FS_FREE && pi->fsCode != FS_EPBR && jobs::IsPartitionInUse(pi, imagePath)) return pi;
  return nullptr;
}

}  // namespace zk::jobs
