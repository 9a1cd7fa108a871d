// The root directory between its two forms: the fixed area after the FATs (FAT12/16) and a
// cluster chain (FAT32), and the packing of its entries when it gets smaller.
//
// Each works on the volume's directory tree and its FAT in memory. Where a step makes the root
// live somewhere else, the new place is on disk before anything names it: the chain's sectors and
// its FAT entries are written before the "DYN_ROOT" entry replaces the fixed root, and the fixed
// root is written before the chain is freed.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_dir_entry.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_relayout.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "foundation/debug_log.h"

namespace {

constexpr std::uint32_t kSector = 512;
constexpr char kDynRootName[] = "DYN_ROOT   ";

// One directory sector as the tree holds it (from disk when the tree lacks it).
ZKRESULT ReadRootSector(FAT_FILESYSTEM* v, std::uint32_t sector, std::uint8_t* out) {
  FAT_DIR_BLOCKS* tree = v->GetDirTree();
  if (tree && tree->HasBlock(sector)) return tree->GetBlockData(sector, out, kSector);
  return v->ReadSectors(out, sector, 1);
}

// Replaces (or adds) one directory sector of the tree; the tree writes it later.
ZKRESULT PutRootSector(FAT_FILESYSTEM* v, std::uint32_t sector, const std::uint8_t* data, std::uint32_t cluster) {
  FAT_DIR_BLOCKS* tree = v->GetDirTree();
  if (tree->HasBlock(sector))
    if (ZKRESULT r = tree->DeleteBlock(sector)) return r;
  return tree->AddDirectoryBlock(sector, data, cluster);
}

// Entries up to the first free one (deleted entries count).
std::uint32_t CountUpToFree(const std::vector<std::uint8_t>& area) {
  std::uint32_t n = 0;
  for (std::size_t at = 0; at + kDirEntryBytes <= area.size() && area[at] != DIR_FREE; at += kDirEntryBytes) ++n;
  return n;
}

// The sectors of a cluster-chain root in order (bounded by the cluster count).
ZKRESULT RootChainSectors(FAT_FILESYSTEM* v, std::uint32_t head, std::vector<std::uint32_t>* sectors,
                          std::vector<std::uint32_t>* clusters) {
  const std::uint32_t spc = v->GetSectorsPerCluster();
  std::uint32_t c = head;
  for (std::uint32_t steps = 0; c >= 2 && c <= v->GetLastCluster(); ++steps) {
    if (steps > v->GetClusterCount()) return ERR_FAT_CHAIN;
    if (clusters) clusters->push_back(c);
    for (std::uint32_t s = 0; s < spc; ++s) sectors->push_back(v->ClusterToSector(c) + s);
    c = v->GetNextCluster(c);
  }
  return ZK_OK;
}

// Packs the entries that are neither free nor deleted to the front of the sectors, in order, and
// zeroes the rest. Entries behind the end marker are not entries.
ZKRESULT CompactSectors(FAT_FILESYSTEM* v, const std::vector<std::uint32_t>& sectors) {
  std::vector<std::uint8_t> area(sectors.size() * kSector);
  for (std::size_t i = 0; i < sectors.size(); ++i)
    if (ZKRESULT r = ReadRootSector(v, sectors[i], area.data() + i * kSector)) return r;
  std::vector<std::uint8_t> packed(area.size(), 0);
  std::size_t to = 0;
  for (std::size_t at = 0; at < area.size() && area[at] != DIR_FREE; at += kDirEntryBytes) {
    if (area[at] == DIR_DELETED) continue;
    std::memcpy(packed.data() + to, area.data() + at, kDirEntryBytes);
    to += kDirEntryBytes;
  }
  for (std::size_t i = 0; i < sectors.size(); ++i) {
    if (std::memcmp(area.data() + i * kSector, packed.data() + i * kSector, kSector) == 0) continue;
    if (ZKRESULT r = PutRootSector(v, sectors[i], packed.data() + i * kSector, 0)) return r;
  }
  // The list of start clusters names entries by their place, which has changed.
  v->GetDirTree()->ResetStartClustList();
  return ZK_OK;
}

}  // namespace

ZKRESULT FAT_FILESYSTEM::MakeRootChain(std::uint32_t* rootCluster) {
  if (!rootCluster) return ERR_INVALID_PARAMETER;
  if (!info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  if (info_->fatType == FAT_TYPE_32) return ERR_ROOT_WRONG_FAT_TYPE;
  if (ZKRESULT r = LoadDirTree()) return r;
  const std::uint32_t rootFirst = FirstRootSect(info_);
  const std::uint32_t rootSectors = FatInfoRootDirSectors(info_);
  const std::uint32_t spc = info_->sectorsPerCluster;
  std::vector<std::uint8_t> root(std::size_t{rootSectors} * kSector);
  for (std::uint32_t s = 0; s < rootSectors; ++s)
    if (ZKRESULT r = ReadRootSector(this, rootFirst + s, root.data() + std::size_t{s} * kSector)) return r;

  // The chain holds the entries up to the end marker and room for at least one more.
  const std::uint32_t entries = CountUpToFree(root);
  const std::uint32_t needed = (entries * kDirEntryBytes + kSector - 1) / kSector;
  std::uint32_t chainSectors = (needed + spc - 1) / spc * spc;
  if (needed % spc == 0 && entries % kDirEntriesPerSector == 0) chainSectors += spc;
  const std::uint32_t clusters = chainSectors / spc;

  std::vector<std::uint32_t> chain;
  std::uint32_t search = 2;
  for (std::uint32_t i = 0; i < clusters; ++i) {
    const std::uint32_t c = info_->fat->GetNextFreeCluster(search);
    if (c == kNoCluster || c > GetLastCluster()) {
      for (std::uint32_t taken : chain) SetNextCluster(taken, 0, 0);
      return ERR_NO_DISK_SPACE;
    }
    SetNextCluster(c, FAT_EOC, 0);
    if (!chain.empty()) SetNextCluster(chain.back(), c, 0);
    chain.push_back(c);
    search = c + 1;
  }

  // The chain's contents on disk first (the old root's sectors, zeros beyond), then its FAT.
  std::vector<std::uint8_t> cluster(std::size_t{spc} * kSector);
  for (std::uint32_t i = 0; i < clusters; ++i) {
    std::fill(cluster.begin(), cluster.end(), 0);
    for (std::uint32_t s = 0; s < spc; ++s) {
      const std::uint32_t from = i * spc + s;
      if (from < rootSectors) std::memcpy(cluster.data() + std::size_t{s} * kSector, root.data() + std::size_t{from} * kSector, kSector);
    }
    if (ZKRESULT r = WriteSectors(cluster.data(), ClusterToSector(chain[i]), spc)) return r;
    for (std::uint32_t s = 0; s < spc; ++s)
      if (ZKRESULT r = PutRootSector(this, ClusterToSector(chain[i]) + s, cluster.data() + std::size_t{s} * kSector,
                                     chain[i]))
        return r;
  }
  if (criticalWrite_) {
    const std::uint32_t e0 = info_->fat->GetNextCluster(0);
    SetNextCluster(0, e0 < kStepMarkLimit ? (e0 | 2) : 2, 0);
  }
  if (ZKRESULT r = FlushFat()) return r;

  // The fixed root now only names the chain.
  std::vector<std::uint8_t> sector(kSector, 0);
  auto* e = reinterpret_cast<FAT_DIR_ENTRY*>(sector.data());
  std::memcpy(e->name, kDynRootName, 11);
  e->attributes = ATTR_DIRECTORY;
  StampCreationTime(*e);
  StampWriteAccessTime(*e);
  SetEntryStartCluster(*e, chain.front(), info_->fatType == FAT_TYPE_32);
  if (ZKRESULT r = PutRootSector(this, rootFirst, sector.data(), 0)) return r;
  std::fill(sector.begin(), sector.end(), 0);
  for (std::uint32_t s = 1; s < rootSectors; ++s)
    if (ZKRESULT r = PutRootSector(this, rootFirst + s, sector.data(), 0)) return r;
  SetSecondRootCluster(chain.front());
  dirTree_->DropStartClustList();
  if (ZKRESULT r = dirTree_->WriteDirectory(false, false)) return r;
  *rootCluster = chain.front();
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::MoveRootToStaticArea() {
  if (!info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  const std::uint32_t head = info_->rootCluster ? info_->rootCluster : secondRootCluster_;
  if (head < 2) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = LoadDirTree()) return r;
  const std::uint32_t rootFirst = FirstRootSect(info_);
  const std::uint32_t rootSectors = FatInfoRootDirSectors(info_);
  std::vector<std::uint32_t> sectors, clusters;
  if (ZKRESULT r = RootChainSectors(this, head, &sectors, &clusters)) return r;
  std::vector<std::uint8_t> chain(sectors.size() * kSector);
  for (std::size_t i = 0; i < sectors.size(); ++i)
    if (ZKRESULT r = ReadRootSector(this, sectors[i], chain.data() + i * kSector)) return r;
  const std::uint32_t entries = CountUpToFree(chain);
  if ((entries * kDirEntryBytes + kSector - 1) / kSector > rootSectors) {
    DbgPrint("Static root is too small\r\n");
    return ERR_STATIC_ROOT_TOO_SMALL;
  }
  // The fixed root gets the chain's sectors (zeros beyond) and is written before the chain is
  // dropped and freed.
  std::vector<std::uint8_t> zero(kSector, 0);
  for (std::uint32_t s = 0; s < rootSectors; ++s) {
    const std::uint8_t* data = s < sectors.size() ? chain.data() + std::size_t{s} * kSector : zero.data();
    if (ZKRESULT r = PutRootSector(this, rootFirst + s, data, 0)) return r;
  }
  for (std::uint32_t s : sectors)
    if (dirTree_->HasBlock(s))
      if (ZKRESULT r = dirTree_->DeleteBlock(s)) return r;
  dirTree_->DropStartClustList();
  if (ZKRESULT r = dirTree_->WriteDirectory(false, false)) return r;
  for (std::uint32_t c : clusters) SetNextCluster(c, 0, 0);
  if (secondRootCluster_ == head) secondRootCluster_ = 0;
  // The root is fixed again: the step mark that says it lives in a chain goes with the chain, and
  // with no mark left entries 0 and 1 become what a formatter writes (entry 1 keeping the type
  // while the partition shows the in-progress type), so the next write of the FAT leaves no mark.
  const std::uint32_t e0 = info_->fat->GetNextCluster(0);
  if (e0 < kStepMarkLimit && (e0 & 2)) {
    const std::uint32_t rest = e0 & ~2u;
    SetNextCluster(0, rest ? rest : FAT_EOC, 0);
    if (!rest) {
      const bool keep = inProgressType_ && savedTypeByte_ != kTypeInProgress;
      SetNextCluster(1, keep ? FatTypeRecord(info_->fatType, savedTypeByte_) : 0xFFFFFFFF, 0);
    }
  }
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::CompactStaticRoot(std::uint32_t write) {
  if (!info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  if (info_->fatType == FAT_TYPE_32) return ERR_ROOT_WRONG_FAT_TYPE;
  if (ZKRESULT r = LoadDirTree()) return r;
  std::vector<std::uint32_t> sectors(FatInfoRootDirSectors(info_));
  for (std::uint32_t s = 0; s < sectors.size(); ++s) sectors[s] = FirstRootSect(info_) + s;
  if (ZKRESULT r = CompactSectors(this, sectors)) return r;
  return write ? dirTree_->WriteDirectory(false, false) : ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::CompactRootChain(std::uint32_t write) {
  if (!info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  if (info_->fatType != FAT_TYPE_32) return ERR_ROOT_WRONG_FAT_TYPE;
  if (ZKRESULT r = LoadDirTree()) return r;
  std::vector<std::uint32_t> sectors;
  if (ZKRESULT r = RootChainSectors(this, info_->rootCluster, &sectors, nullptr)) return r;
  if (ZKRESULT r = CompactSectors(this, sectors)) return r;
  return write ? dirTree_->WriteDirectory(false, false) : ZK_OK;
}
