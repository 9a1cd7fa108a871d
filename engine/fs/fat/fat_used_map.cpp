// The used-space maps of a FAT volume, which decide what an image or a copy carries: the system
// area (boot sectors, FAT copies, the FAT12/16 root), every directory sector, the sectors of each
// file up to its size, and every cluster of the FAT's lost chains. Swap and hibernation files can be cut to their first 4 KB, in the map
// or on the volume itself.
#include <algorithm>
#include <cstring>

#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"

namespace {

constexpr std::uint32_t kSector = 512;
// What is kept of a swap or hibernation file.
constexpr std::uint32_t kSwapKeepBytes = 4096;
constexpr std::uint32_t kSwapKeepSectors = kSwapKeepBytes / kSector;
// The check's finding for a file whose chain does not hold its size.
constexpr ZKRESULT ERR_FILE_SIZE_CHAIN = 2003;

bool ExtensionStartsWithS(const FAT_DIR_ENTRY& e) { return e.name[8] == 'S' || e.name[8] == 's'; }

bool IsSwapFile(const FAT_DIR_ENTRY& e) {
  return std::memcmp(e.name, "PAGEFILESYS", 11) == 0 || std::memcmp(e.name, "WIN386  SWP", 11) == 0;
}

bool IsHibernationFile(const FAT_DIR_ENTRY& e, const char* longName) {
  if (std::memcmp(e.name, "HIBER", 5) != 0 || std::memcmp(e.name + 8, "SYS", 3) != 0 || !longName) return false;
  static const char kName[] = "hiberfile.sys";
  for (std::size_t i = 0; i < sizeof(kName); ++i) {
    const char a = longName[i];
    if ((a >= 'A' && a <= 'Z' ? a + 32 : a) != kName[i]) return false;
  }
  return true;
}

// A new map of the volume's sectors, all clear, with its header values.
ZKRESULT NewSectorMap(std::uint32_t sectors, Bitmap** out) {
  *out = nullptr;
  auto* map = new Bitmap;
  if (!map) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = map->Create(sectors, 0)) {
    delete map;
    return r;
  }
  map->SetUnitCount(sectors);
  map->SetUnitsPerBit(1);
  *out = map;
  return ZK_OK;
}

// Sets the sectors before the data area.
ZKRESULT MarkSystemArea(Bitmap* map, std::uint32_t firstDataSector) {
  if (ZKRESULT r = map->Set(0, firstDataSector)) return r;
  map->SetMark2(firstDataSector ? firstDataSector - 1 : 0);
  return ZK_OK;
}

void SetLastUsed(Bitmap* map) { map->SetMark1(map->GetPrevSet(map->GetValidBits())); }

// Clusters that the FAT gives out but that no file's chain and no directory reaches (lost chains).
// They go into the map whole: the FAT that is stored with the volume claims them, and without their
// data a restore would leave them holding whatever the target had there.
ZKRESULT MarkLostClusters(const FAT_FILESYSTEM& fs, FAT_DIR_BLOCKS* tree, Bitmap* map) {
  const std::uint32_t last = fs.GetLastCluster();
  const std::uint32_t spc = fs.GetSectorsPerCluster();
  if (last < 2 || spc == 0) return ZK_OK;
  Bitmap reached;
  if (ZKRESULT r = reached.Create(last + 1, 0)) return r;
  // Every file's whole chain; a chain that runs into one seen before ends there.
  for (const FAT_DIR_ENTRY* e = tree->GetFirstFileEntry(); e; e = tree->GetNextFileEntry(false)) {
    std::uint32_t c = fs.GetStartCluster(*e);
    for (std::uint32_t k = 0; k < last && c >= 2 && c <= last && !reached.IsSet(c); ++k) {
      if (ZKRESULT r = reached.SetBit(c)) return r;
      c = fs.GetNextCluster(c);
    }
  }
  const Bitmap* directories = tree->GetBlockMap();
  const std::uint32_t sectors = map->GetValidBits();
  std::uint32_t runStart = 0, runLength = 0;
  for (std::uint32_t c = 2; c <= last; ++c) {
    const std::uint32_t next = fs.GetNextCluster(c);
    if (next == 0 || next == FAT_BAD || reached.IsSet(c)) continue;
    const std::uint32_t s = fs.ClusterToSector(c);
    if ((directories && directories->IsSet(s)) || s >= sectors) continue;
    const std::uint32_t n = std::min(spc, sectors - s);
    if (runLength && runStart + runLength == s) {
      runLength += n;
      continue;
    }
    if (runLength)
      if (ZKRESULT r = map->Set(runStart, runLength)) return r;
    runStart = s;
    runLength = n;
  }
  return runLength ? map->Set(runStart, runLength) : ZK_OK;
}

}  // namespace

ZKRESULT FAT_FILESYSTEM::GenerateBitmap(Bitmap** out, std::uint32_t flags) {
  if (!out) return ERR_INVALID_PARAMETER;
  delete *out;
  *out = nullptr;
  // A check leaves the volume read but not marked loaded: it is read again rather than refused.
  if (ZKRESULT r = InitIfNeeded()) return r;
  // A volume that reaches past its partition makes an image no restore can take back.
  if (ZKRESULT r = CheckVolumeInPartition()) return r;
  Bitmap* map = nullptr;
  ZKRESULT r = NewSectorMap(GetTotalSectors(), &map);
  if (r == ZK_OK && (flags & BITMAP_SYSTEM_AREA)) r = MarkSystemArea(map, GetFirstDataSector());
  if (r == ZK_OK) r = MarkUsedSectors(map, map, flags);
  if (r != ZK_OK) {
    delete map;
    return r;
  }
  SetLastUsed(map);
  *out = map;
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::GenerateBitmaps(Bitmap** first, Bitmap** second, std::uint32_t flags) {
  const bool wantFirst = (flags & BITMAP_SYSTEM_AREA) != 0;
  const bool wantSecond = (flags & BITMAP_SECOND_MAP) != 0;
  if ((wantFirst && !first) || (wantSecond && !second)) return ERR_INVALID_PARAMETER;
  if (first) *first = nullptr;
  if (second) *second = nullptr;
  if (ZKRESULT r = InitIfNeeded()) return r;
  if (ZKRESULT r = CheckVolumeInPartition()) return r;
  Bitmap* a = nullptr;
  Bitmap* b = nullptr;
  ZKRESULT r = ZK_OK;
  if (wantFirst) {
    r = NewSectorMap(GetTotalSectors(), &a);
    if (r == ZK_OK) r = MarkSystemArea(a, GetFirstDataSector());
  }
  if (r == ZK_OK && wantSecond) r = NewSectorMap(GetTotalSectors(), &b);
  if (r == ZK_OK) r = MarkUsedSectors(a, b, flags);
  if (r != ZK_OK) {
    delete a;
    delete b;
    return r;
  }
  if (a) SetLastUsed(a);
  if (b) SetLastUsed(b);
  if (first) *first = a;
  if (second) *second = b;
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::MarkUsedSectors(Bitmap* metadata, Bitmap* data, std::uint32_t flags) {
  if (((flags & BITMAP_SYSTEM_AREA) && !metadata) || ((flags & BITMAP_FILE_DATA) && !data))
    return ERR_INVALID_PARAMETER;
  // A tree that somebody else loaded stays theirs; one loaded here goes when the maps are made.
  const bool ownTree = GetDirTree() == nullptr;
  if (ZKRESULT r = LoadDirTree()) return r;
  FAT_DIR_BLOCKS* tree = GetDirTree();
  ZKRESULT r = ZK_OK;
  if (flags & BITMAP_SYSTEM_AREA) {
    const Bitmap* blocks = tree->GetBlockMap();
    r = blocks ? metadata->OrAt(*blocks, 0) : ERR_OUT_OF_MEMORY;
  }
  if (r == ZK_OK && (flags & BITMAP_FILE_DATA)) {
    // A hibernation file is known by its long name, which the tree's entry walk does not give: the
    // root's hiberfile.sys is looked up by path first and recognised again by its start cluster.
    std::uint32_t hiberStart = 0;
    if (flags & BITMAP_TRIM_SWAP) {
      FAT_FILE_HANDLE* h = nullptr;
      if (FileOpen("\\hiberfile.sys", &h, FAT_MASK_ANY) == ZK_OK) {
        if (h->IsFile()) hiberStart = h->GetStartCluster();
        delete h;
      }
    }
    for (const FAT_DIR_ENTRY* e = tree->GetFirstFileEntry(); e && r == ZK_OK; e = tree->GetNextFileEntry(false)) {
      const bool hiber = hiberStart != 0 && GetStartCluster(*e) == hiberStart;
      r = MarkFileData(*e, data, flags, hiber ? "hiberfile.sys" : nullptr);
    }
    if (r == ZK_OK) r = MarkLostClusters(*this, tree, data);
  }
  if (ownTree) DeleteDirTree();
  return r;
}

ZKRESULT FAT_FILESYSTEM::MarkFileData(const FAT_DIR_ENTRY& e, Bitmap* map, std::uint32_t flags, const char* longName) {
  if (!map) return ERR_INVALID_PARAMETER;
  std::uint32_t sectors = static_cast<std::uint32_t>((std::uint64_t{EntrySize(e)} + kSector - 1) / kSector);
  if (sectors == 0) return ZK_OK;
  if ((flags & BITMAP_TRIM_SWAP) && sectors > kSwapKeepSectors && ExtensionStartsWithS(e) &&
      (IsSwapFile(e) || IsHibernationFile(e, longName)))
    sectors = kSwapKeepSectors;
  const std::uint32_t spc = GetSectorsPerCluster();
  const std::uint32_t clusters = (sectors + spc - 1) / spc;
  const std::uint32_t lastPart = sectors % spc ? sectors % spc : spc;
  // Contiguous clusters are set as one run.
  std::uint32_t runStart = 0, runLength = 0;
  std::uint32_t c = GetStartCluster(e);
  for (std::uint32_t k = 0; k < clusters && c >= 2 && c <= GetLastCluster(); ++k) {
    // A cluster of the file that the FAT gives out as free would be handed to the next file
    // written there (on a restore or a copy, at once): such a volume is refused until it is
    // repaired, not carried with a cluster that two owners claim.
    const std::uint32_t next = GetNextCluster(c);
    if (next == 0) {
      DbgPrint("FAT map: cluster %lu of a file is free in the FAT\n", c);
      return ERR_FILE_SIZE_CHAIN;
    }
    const std::uint32_t s = ClusterToSector(c);
    const std::uint32_t n = k + 1 == clusters ? lastPart : spc;
    if (runLength && runStart + runLength == s) {
      runLength += n;
    } else {
      if (runLength)
        if (ZKRESULT r = map->Set(runStart, runLength)) return r;
      runStart = s;
      runLength = n;
    }
    c = next;
  }
  return runLength ? map->Set(runStart, runLength) : ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::TruncateSwapFiles() {
  if (ZKRESULT r = LoadDirTree()) return r;
  FAT_DIR_BLOCKS* tree = GetDirTree();
  const std::uint32_t spc = GetSectorsPerCluster();
  const std::uint32_t keep = std::max<std::uint32_t>(1, kSwapKeepSectors / spc);
  bool cut = false;
  bool changed = false;
  for (FAT_DIR_ENTRY* e = tree->GetFirstFileEntry(); e; e = tree->GetNextFileEntry(changed)) {
    changed = false;
    if (!ExtensionStartsWithS(*e) || !IsSwapFile(*e) || EntrySize(*e) <= kSwapKeepBytes) continue;
    zk::StoreLE32(e->size, kSwapKeepBytes);
    changed = cut = true;
    // The chain keeps its first clusters; the rest is freed. A chain cannot be longer than the
    // volume has clusters, so a loop ends there.
    std::uint32_t c = GetStartCluster(*e);
    for (std::uint32_t k = 1; k < keep && c >= 2 && c <= GetLastCluster(); ++k) {
      const std::uint32_t next = GetNextCluster(c);
      if (next < 2 || next > GetLastCluster()) {
        c = 0;
        break;
      }
      c = next;
    }
    if (c < 2 || c > GetLastCluster()) continue;
    std::uint32_t next = GetNextCluster(c);
    SetNextCluster(c, FAT_EOC, 0);
    for (std::uint32_t k = 0; k <= GetClusterCount() && next >= 2 && next <= GetLastCluster(); ++k) {
      const std::uint32_t after = GetNextCluster(next);
      SetNextCluster(next, 0, 0);
      next = after;
    }
  }
  if (changed) tree->MarkLastReturnedModified();
  if (!cut) return ZK_OK;
  return tree->WriteDirectory(false, false);
}
