// The used-space maps of an NTFS volume for imaging and copying, its bad clusters (the "$Bad" stream
// of $BadClus) and the smallest size a shrink may reach.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/partition_handles.h"
#include "disk/sect_list.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

using namespace ntfs;

namespace {

// Two sources feed the work here: the volume bitmap in memory, one bit per cluster, and the run
// lists of attributes opened through their file records. Maps for imaging and copying start as a
// copy of the volume bitmap and then lose the runs of whatever need not be carried over, so the
// volume's own bitmap stays as it was. A change to the bad clusters rebuilds the whole $Bad run
// list from a sorted list, then writes the record and after it the volume bitmap. A record opened
// on the way is closed again, after its attributes.
constexpr char16_t kBadName[] = u"$Bad";

// Clears every cluster of the attribute's runs on disk in the map.
ZKRESULT ClearRuns(const NTFS_ATTRIBUTE* attribute, Bitmap* map) {
  std::uint32_t count = 0;
  const NTFS_RUN* runs = attribute->Runs(&count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A hole carries a marker in place of a cluster number, so it must not reach Clear as a
    // position in the map.
    if (IsHoleLcn(runs[i].lcn) || runs[i].length == 0) continue;
    if (ZKRESULT r = map->Clear(runs[i].lcn, runs[i].length)) return r;
  }
  return ZK_OK;
}

// The last cluster (plus one) of the attribute's runs on disk; 0 without any.
std::uint32_t RunsEnd(const NTFS_ATTRIBUTE* attribute) {
  std::uint32_t count = 0, end = 0;
  const NTFS_RUN* runs = attribute->Runs(&count);
  // Runs follow VCN order, not disk order, so the highest end can belong to any of them. A run at
  // cluster 100 of length 8 gives 108, the first cluster after it.
  for (std::uint32_t i = 0; i < count; ++i)
    if (!IsHoleLcn(runs[i].lcn) && runs[i].lcn + runs[i].length > end) end = runs[i].lcn + runs[i].length;
  return end;
}

}  // namespace

// Answers whether the base record that an extension record points to still names it in its
// attribute list. The reference holds the record number in its low 48 bits and the sequence number
// in the high 16: 0x0005000000000020 means record 32, sequence number 5. A base record that cannot
// be opened counts as not listing it.
bool NTFS_FILESYSTEM::ListedByItsBase(std::uint32_t record, std::uint64_t baseReference) {
  const auto base = static_cast<std::uint32_t>(baseReference & 0xFFFFFFFFFFFFull);
  // A record cannot be its own extension, and a base record that is out of range or marked free is
  // refused before any open is tried.
  if (baseReference == 0 || base >= recordCount_ || base == record || !recordBitmap_->IsSet(base)) return false;
  NTFS_FRS* file = nullptr;
  if (OpenFrs(base, FRS_MODE_READ_IN_USE, &file) != ZK_OK) return false;
  // A different sequence number means the base record has since been reused for another file,
  // whose list says nothing about this record.
  bool listed = file->SequenceNumber() == static_cast<std::uint16_t>(baseReference >> 48);
  std::uint32_t length = 0;
  const std::uint8_t* list = listed ? file->AttributeList(&length) : nullptr;
  listed = false;
  for (const ATTRIBUTE_LIST_ENTRY* e = list ? NextListEntry(list, length, nullptr) : nullptr; e && !listed;
       e = NextListEntry(list, length, e))
    listed = e->segmentNumber.Get() == record;
  // The list was reached through the open file, so the walk has to be over before the file is
  // closed.
  CloseFrs(file);
  return listed;
}

// Works in two passes. The first reads the file records and marks in `named` the clusters that
// their mapping pairs point to; the second clears the volume bitmap bits that are set without a
// name. An error in the first pass returns before any cluster is freed, since the clusters of a
// record that was not understood would look unused. Bad clusters stay marked because the runs of
// $Bad name them.
ZKRESULT NTFS_FILESYSTEM::GiveBackUnnamedClusters(std::uint32_t* given) {
  *given = 0;
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (!volumeBitmap_ || !recordBitmap_) return ERR_NTFS_NO_BITMAP;
  const auto clusters = static_cast<std::uint32_t>(clusterCount_);
  std::vector<bool> named(clusters, false);
  std::vector<std::uint8_t> record(frsSize_);
  const RUN_LIMITS limits{clusterCount_, clusterCount_};
  bool bitsSet = false;
  for (std::uint32_t n = 0; n < recordCount_; ++n) {
    const bool marked = recordBitmap_->IsSet(n);
    // A slot that the record bitmap shows free may hold no readable record, so a failure counts
    // only for a marked one.
    if (ZKRESULT r = ReadFrs(n, record.data(), false)) {
      if (marked) return r;
      continue;
    }
    const FILE_RECORD_HEADER* header = RecordHeader(record.data());
    if (std::memcmp(header->magic, "FILE", 4) != 0) {
      if (marked) return ERR_NTFS_FRS_SIGNATURE;
      continue;
    }
    if (!(header->flags & FRS_FLAG_IN_USE)) continue;
    if (!marked) {
      // A record in use that the record bitmap shows free: an extension record whose bit a cut
      // cleared before its base record stopped naming it. Its clusters are named while the base
      // record (in use, of the same sequence number) lists it, and its bit is set again, so that it
      // is never handed out while the file still uses it.
      if (!ListedByItsBase(n, header->baseRecord)) continue;
      // Only the bitmap in memory changes here; it is written once, after the scan and before any
      // cluster is freed.
      recordBitmap_->Set(n, 1);
      bitsSet = true;
      DbgPrint("NTFS_FILESYSTEM: record %lu, listed by record %lu, is marked in use again\n", n,
               static_cast<std::uint32_t>(header->baseRecord & 0xFFFFFFFFu));
    }
    const std::uint8_t* a = nullptr;
    ZKRESULT walk = FirstAttribute(record.data(), frsSize_, &a);
    for (; walk == ZK_OK && AttributeAt(a)->type != ATTR_END; walk = NextAttribute(record.data(), frsSize_, &a)) {
      const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(a);
      if (!h->nonResident) continue;
      const NONRESIDENT_ATTRIBUTE* nr = AsNonResident(a);
      // Pairs that begin at or past the end of the attribute would make the remaining length below
      // zero or wrap around.
      if (nr->mappingPairsOffset >= h->length) return ERR_NTFS_RUN_LIST_TOO_LONG;
      // Segments are decoded one by one from their own starting VCN, so those in extension records
      // are covered when the scan reaches those records, without going through the base record.
      const ZKRESULT d = DecodeMappingPairs(a + nr->mappingPairsOffset, h->length - nr->mappingPairsOffset,
                                            nr->startingVcn, limits, nullptr, [&](const DECODED_RUN& run) {
                                              // An offset size of 0 marks a hole, which names no
                                              // cluster. Returning ZK_OK lets the decoding go on
                                              // with the next run.
                                              if (run.offsetBytes == 0 || run.lcn >= clusters) return ZK_OK;
                                              const std::uint32_t end = std::min(clusters, run.lcn + run.length);
                                              for (std::uint32_t c = run.lcn; c < end; ++c) named[c] = true;
                                              return ZK_OK;
                                            });
      if (d != ZK_OK) return d;
    }
    if (walk != ZK_OK) return walk;
  }
  if (bitsSet)
    if (ZKRESULT r = WriteMftBitmap()) return r;
  for (std::uint32_t c = 0; c < clusters; ++c)
    if (!named[c] && volumeBitmap_->IsSet(c)) {
      volumeBitmap_->ClearBit(c);
      ++*given;
    }
  if (*given == 0) return ZK_OK;
  DbgPrint("NTFS_FILESYSTEM: %lu clusters that no record names are free again\n", *given);
  // The free count moves by exactly the number of bits cleared, so that it keeps agreeing with the
  // bitmap.
  freeClusters_ += *given;
  MarkVolumeBitmapChanged();
  return WriteVolumeBitmap();
}

// Sets the bits of $Bitmap that lie past the last cluster, so that they never look like free
// clusters; *set tells whether one of them was clear on disk. With 1003 clusters and a value of
// 128 bytes, `first` is 125, three bytes are read, and bits 1003 to 1023 are set.
ZKRESULT NTFS_FILESYSTEM::SetBitmapPadding(bool* set) {
  *set = false;
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (!bitmapData_) return ERR_NTFS_NO_BITMAP;
  const std::uint64_t valueBytes = bitmapData_->GetValueSize();
  const std::uint64_t first = clusterCount_ / 8;  // the byte of the first bit past the last cluster
  // With 1024 clusters and 128 bytes the value ends with the last cluster and there is no padding.
  // A tail of more than 1 MiB is left alone.
  if (valueBytes <= first || valueBytes - first > 0x100000) return ZK_OK;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(valueBytes - first));
  // The first byte can also hold bits of real clusters (1000 to 1002 in the example), so it is
  // read and merged, not overwritten.
  if (ZKRESULT r = bitmapData_->Read(first, tail.data(), static_cast<std::uint32_t>(tail.size()))) return r;
  for (std::uint64_t bit = clusterCount_; bit < valueBytes * 8; ++bit) {
    // Bit 1003 of the example falls in tail[0], with mask 0x08.
    std::uint8_t& byte = tail[static_cast<std::size_t>(bit / 8 - first)];
    const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
    if (!(byte & mask)) *set = true;
    byte |= mask;
  }
  // The bitmap in memory follows, so that its next write keeps them set.
  if (volumeBitmap_)
    for (std::uint64_t bit = clusterCount_; bit < volumeBitmap_->GetValidBits(); ++bit)
      volumeBitmap_->SetBit(static_cast<std::uint32_t>(bit));
  if (!*set) return ZK_OK;
  DbgPrint("NTFS_FILESYSTEM: the bits of $Bitmap past cluster %lu are set again\n", static_cast<std::uint32_t>(clusterCount_));
  return bitmapData_->Write(first, tail.data(), static_cast<std::uint32_t>(tail.size()));
}

// On success the caller holds both handles and gives them back through CloseBadClusters. On
// failure nothing is left to close: the file is closed here when only the attribute could not be
// opened.
ZKRESULT NTFS_FILESYSTEM::OpenBadClusters(NTFS_FRS** file, NTFS_ATTRIBUTE** bad) {
  *bad = nullptr;
  if (ZKRESULT r = OpenFrs(FRS_BAD_CLUS, FRS_MODE_READ_IN_USE, file)) return r;
  const ZKRESULT r =
      (*file)->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_DATA, 4, kBadName, -1, bad);
  if (r != ZK_OK) CloseFrs(*file);
  return r;
}

void NTFS_FILESYSTEM::CloseBadClusters(NTFS_FRS*& file, NTFS_ATTRIBUTE*& bad) {
  // The attribute is a handle registered with the file, so it goes first.
  if (bad) file->CloseAttribute(bad);
  if (file) CloseFrs(file);
}

// Expects the clusters in ascending order without duplicates and replaces whatever $Bad held. With
// a total of 100 and clusters 5, 6 and 20 the runs become: hole of 5, cluster 5, cluster 6, hole
// of 13, cluster 20, hole of 79. A duplicate would add a cluster too many, and the length check
// further down would refuse the list.
ZKRESULT NTFS_FILESYSTEM::RebuildBadClusters(const std::vector<std::uint32_t>& clusters) {
  NTFS_FRS* file = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  if (ZKRESULT r = OpenBadClusters(&file, &bad)) return r;
  // The full length is noted before the runs are cut, because the new list has to cover exactly as
  // many clusters.
  const std::uint64_t total = bad->GetAllocatedSize() / bytesPerCluster_;
  // Bad cluster L sits at VCN L; the clusters between are holes.
  ZKRESULT r = bad->Truncate(0);
  std::uint64_t vcn = 0;
  for (std::size_t i = 0; r == ZK_OK && i < clusters.size(); ++i) {
    const std::uint32_t lcn = clusters[i];
    // The list is sorted, so everything after the first cluster past the end is past it too.
    if (lcn >= total) break;
    if (lcn > vcn) r = bad->AppendRun(LCN_HOLE_READ, static_cast<std::uint32_t>(lcn - vcn));
    if (r == ZK_OK) r = bad->AppendRun(lcn, 1);
    vcn = std::uint64_t{lcn} + 1;
  }
  // The closing hole brings the list back to its full length. For an empty input it is the only
  // run.
  if (r == ZK_OK && vcn < total) r = bad->AppendRun(LCN_HOLE_READ, static_cast<std::uint32_t>(total - vcn));
  std::uint32_t runs = 0;
  // The runs are fetched after the last append, since appending may move the array.
  const NTFS_RUN* list = bad->Runs(&runs);
  if (r == ZK_OK && (runs == 0 || std::uint64_t{list[runs - 1].vcn} + list[runs - 1].length != total)) {
    DbgPrint("NTFS_FILESYSTEM::AddBadClusters: size of $BAD in error\n");
    r = ERR_TOO_MANY_BAD_SECTORS;
  }
  // FlushRuns puts the new mapping pairs into the record in memory; file->Write then takes the
  // record to disk. Until that point a failed step leaves the record on disk with its old runs,
  // provided they still fit the base record.
  if (r == ZK_OK) r = bad->FlushRuns();
  if (r == ZK_OK) r = file->Write();
  CloseBadClusters(file, bad);
  // Truncate and AppendRun changed the volume bitmap in memory, freeing the old clusters and
  // marking the new ones. It is written once the record that explains those bits is on disk.
  if (r == ZK_OK) r = WriteVolumeBitmap();
  // Where clusters are large the mirror holds $BadClus's record too.
  if (r == ZK_OK) r = UpdateMftMirror(nullptr);
  return r;
}

// An empty list turns $Bad into a single hole over its whole length; the truncation inside the
// rebuild is what frees the old clusters.
ZKRESULT NTFS_FILESYSTEM::ClearBadClusters() {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  // The clusters leave $Bad and become free: nothing else holds them.
  return RebuildBadClusters({});
}

// Takes sectors counted from the start of the volume. The rebuild replaces the complete list, so
// the clusters already in $Bad are collected first and merged with the new ones; a null list just
// writes the existing ones again.
ZKRESULT NTFS_FILESYSTEM::AddBadSectors(SECT_LIST* sectors) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  std::vector<std::uint32_t> clusters;
  {
    NTFS_FRS* file = nullptr;
    NTFS_ATTRIBUTE* bad = nullptr;
    if (ZKRESULT r = OpenBadClusters(&file, &bad)) return r;
    std::uint32_t n = 0;
    const NTFS_RUN* runs = bad->Runs(&n);
    for (std::uint32_t i = 0; i < n; ++i)
      if (!IsHoleLcn(runs[i].lcn))
        for (std::uint32_t c = 0; c < runs[i].length; ++c) clusters.push_back(runs[i].lcn + c);
    // Closed here because the rebuild opens the same record and attribute itself.
    CloseBadClusters(file, bad);
  }
  const std::uint32_t spc = GetSectorsPerCluster();
  for (std::uint32_t i = 0; sectors && i < sectors->GetCount(); ++i) {
    // Several sectors can fall into one cluster: with 8 sectors per cluster, sectors 80 and 87
    // both give cluster 10.
    const std::uint32_t cluster = sectors->GetSector(i) / spc;
    if (cluster < clusterCount_) clusters.push_back(cluster);  // the backup boot sector lies past them
  }
  std::sort(clusters.begin(), clusters.end());
  // The rebuild needs strictly ascending clusters, and unique removes only neighbours, hence the
  // sort before it.
  clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
  return RebuildBadClusters(clusters);
}

// Makes the given sectors the complete content of $Bad, where AddBadSectors alone would keep the
// old clusters. The list is translated before anything is cleared, so a failure in that step
// leaves $Bad untouched.
ZKRESULT NTFS_FILESYSTEM::ResetBadClusters(SECT_LIST* sectors) {
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  // The listed sectors are absolute sectors of the disk; the volume counts from its start.
  PI* pi = GetPI();
  SECT_LIST own;
  ZKRESULT r = ZK_OK;
  for (std::uint32_t i = 0; sectors && i < sectors->GetCount() && r == ZK_OK; ++i) {
    const std::uint32_t s = sectors->GetSector(i);
    // The first test keeps the unsigned subtraction from wrapping. For a volume at sector 2048
    // with 1000 sectors, sector 2058 becomes 10, while 3048 lies just outside.
    if (s >= pi->startSector && s - pi->startSector < pi->sectorCount) r = own.Add(s - pi->startSector);
  }
  if (r == ZK_OK) r = ClearBadClusters();
  if (r == ZK_OK) r = AddBadSectors(&own);
  if (r == ZK_OK && (stateFlags_ & kStateVolumeBitmapChanged)) r = WriteVolumeBitmap();
  RecordPartitionChange(8, pi, 0);
  return r;
}

ZKRESULT NTFS_FILESYSTEM::CountBadClusters(std::uint64_t* count) {
  *count = 0;
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  NTFS_FRS* file = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  if (ZKRESULT r = OpenBadClusters(&file, &bad)) return r;
  std::uint32_t n = 0;
  const NTFS_RUN* runs = bad->Runs(&n);
  // The size of $Bad includes its holes and says nothing about bad clusters, so the lengths of the
  // real runs are added up.
  for (std::uint32_t i = 0; i < n; ++i)
    if (!IsHoleLcn(runs[i].lcn)) *count += runs[i].length;
  CloseBadClusters(file, bad);
  return ZK_OK;
}

// Sectors are counted from the start of the volume, as AddBadSectors takes them, not from the
// start of the disk as ResetBadClusters does. With 8 sectors per cluster, a run at cluster 10 of
// length 2 adds 16 sectors from sector 80.
ZKRESULT NTFS_FILESYSTEM::GetBadSectors(SECT_LIST* list) {
  if (!list) return ERR_INVALID_PARAMETER;
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  NTFS_FRS* file = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  if (ZKRESULT r = OpenBadClusters(&file, &bad)) return r;
  const std::uint32_t spc = GetSectorsPerCluster();
  std::uint32_t n = 0;
  const NTFS_RUN* runs = bad->Runs(&n);
  ZKRESULT r = ZK_OK;
  for (std::uint32_t i = 0; i < n && r == ZK_OK; ++i)
    if (!IsHoleLcn(runs[i].lcn)) r = list->AddRange(runs[i].lcn * spc, runs[i].length * spc);
  CloseBadClusters(file, bad);
  return r;
}

// Finds the smallest number of clusters at which the part that stays has enough free clusters for
// everything used above it, plus a spare. The search starts above the files that do not move and
// grows one cluster at a time. When no smaller size works the answer is the present cluster count.
ZKRESULT NTFS_FILESYSTEM::CalcMinSotf(std::uint32_t* minimum) {
  *minimum = 0;
  if (!IsLoaded()) return ERR_NTFS_NOT_OPEN;
  if (!volumeBitmap_ || !mftData_ || !bitmapData_) return ERR_NTFS_NO_BITMAP;
  const auto clusters = static_cast<std::uint32_t>(clusterCount_);
  // The clusters of $LogFile, $Bitmap and $MFT stay where they are: the shrink ends above them.
  NTFS_FRS* log = nullptr;
  NTFS_ATTRIBUTE* logData = nullptr;
  if (ZKRESULT r = OpenFrs(FRS_LOG_FILE, FRS_MODE_READ_IN_USE, &log)) return r;
  ZKRESULT r = log->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr, -1, &logData);
  std::uint32_t end = 0;
  if (r == ZK_OK) {
    end = RunsEnd(logData);
    log->CloseAttribute(logData);
  }
  CloseFrs(log);
  if (r != ZK_OK) return r;
  if (RunsEnd(bitmapData_) > end) end = RunsEnd(bitmapData_);
  if (RunsEnd(mftData_) > end) end = RunsEnd(mftData_);
  std::uint32_t i = end;  // the cluster after the highest one of the three
  if (i >= clusters) {
    *minimum = clusters;
    return ZK_OK;
  }
  std::uint32_t mftRuns = 0;
  const NTFS_RUN* mft = mftData_->Runs(&mftRuns);
  // Room for a second copy of $Bitmap and of the first run of $MFT is required on top of the
  // clusters to be moved.
  const std::uint64_t spare =
      bitmapData_->GetAllocatedSize() / bytesPerCluster_ + (mftRuns ? mft[0].length : 0);
  std::uint64_t free = volumeBitmap_->CountClear(0, i, 0xFFFFFFFF);
  // From here on `free` counts the clear bits from 0 to i and `used` the set bits above i. The
  // test avoids an empty range when i is the last cluster.
  std::uint64_t used = i + 1 < clusters ? volumeBitmap_->CountSet(i + 1, clusters - 1, 0xFFFFFFFF) : 0;
  // Each step narrows the gap by one: a set cluster that joins the kept part need not move, and a
  // clear one adds room. Starting at i = 40 with 10 free, 20 used and a spare of 4, the gap is 14,
  // so the loop stops at i = 54 and the minimum is 55 clusters.
  while (free < used + spare) {
    if (++i >= clusters) {
      *minimum = clusters;
      return ZK_OK;
    }
    if (volumeBitmap_->IsSet(i)) --used;
    else ++free;
  }
  *minimum = i + 1;
  const std::uint32_t spc = GetSectorsPerCluster();
  DbgPrint("CalcMinSotf: Minimum allowable resize = %lu sectors\n", *minimum * spc);
  DbgPrint("CalcMinSotf: Number of sectors to relocate in a minimum resize = %lu\n",
           static_cast<std::uint32_t>(used) * spc);
  return ZK_OK;
}


// Takes the clusters of the file's non-resident attributes out of the map. The first pass goes
// through the base record, the second through the attribute list for attributes that begin in an
// extension record. Opening the first segment brings in the runs of all segments, so each
// attribute is opened from its first segment only.
ZKRESULT NTFS_FILESYSTEM::ClearFileData(Bitmap* map, NTFS_FRS* file, std::uint32_t flags) {
  const std::uint32_t record = file->RecordNumber();
  // Non-resident file names stay in the map unless flag 0x04 is given, and security descriptors
  // unless 0x08 is; other types have their runs cleared.
  auto keeps = [flags](std::uint32_t type) {
    return (type == ATTR_FILE_NAME && !(flags & 0x04)) || (type == ATTR_SECURITY_DESCRIPTOR && !(flags & 0x08));
  };
  auto clear = [&](std::uint32_t type, std::int32_t nameLength, const char16_t* name, std::int32_t id,
                   bool external) -> ZKRESULT {
    const char* openFailed = external
                                 ? "GenerateBitmap error %lu initializing external attribute type %lu\n of base FRS[%lu]\n"
                                 : "GenerateBitmap error %lu initializing attribute type %lu in FRS[%lu]\n";
    const char* closeFailed =
        external ? "GenerateBitmap error %lu uninitializing external attribute type %lu\n of base FRS[%lu]\n"
                 : "GenerateBitmap error %lu uninitializing attribute type %lu in FRS[%lu]\n";
    NTFS_ATTRIBUTE* a = nullptr;
    ZKRESULT r = file->OpenAttribute(ATTR_MODE_EITHER, type, nameLength, name, id, &a);
    // An attribute that cannot be opened is logged and passed over. Its bits stay set, so the map
    // then holds more than needed rather than less.
    if (r != ZK_OK) {
      DbgPrint(openFailed, r, type, record);
      return ZK_OK;
    }
    if (a->IsNonResident() && !keeps(type)) r = ClearRuns(a, map);
    if (ZKRESULT c = file->CloseAttribute(a)) DbgPrint(closeFailed, c, type, record);
    return r;
  };
  char16_t name[256];
  const std::uint8_t* base = file->BaseRecord();
  const std::uint8_t* attribute = nullptr;
  ZKRESULT walk = FirstAttribute(base, frsSize_, &attribute);
  while (walk == ZK_OK && AttributeAt(attribute)->type != ATTR_END) {
    const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(attribute);
    // A later segment of an attribute is reached through its first one.
    const bool firstSegment = !h->nonResident || AsNonResident(attribute)->startingVcn == 0;
    if (firstSegment) {
      // The name sits unaligned in the record, so it is copied unit by unit. NTFS keeps the name
      // length in one byte, which the 256 units of the buffer cover.
      for (std::uint32_t i = 0; i < h->nameLength; ++i) name[i] = zk::LoadLE16(attribute + h->nameOffset + 2 * i);
      if (ZKRESULT r = clear(h->type, h->nameLength, name, h->id, false)) return r;
    }
    walk = NextAttribute(base, frsSize_, &attribute);
  }
  std::uint32_t listLength = 0;
  const std::uint8_t* list = file->AttributeList(&listLength);
  for (const ATTRIBUTE_LIST_ENTRY* e = list ? NextListEntry(list, listLength, nullptr) : nullptr; e;
       e = NextListEntry(list, listLength, e)) {
    // Entries for the base record were handled by the first pass, and later segments come with the
    // first one.
    if (e->segmentNumber == record || e->startingVcn != 0) continue;
    const auto* entryBytes = reinterpret_cast<const std::uint8_t*>(e);
    for (std::uint32_t i = 0; i < e->nameLength; ++i) name[i] = zk::LoadLE16(entryBytes + e->nameOffset + 2 * i);
    if (ZKRESULT r = clear(e->type, e->nameLength, name, -1, true)) return r;
  }
  return ZK_OK;
}

// Clears the file's data from the map except for its beginning, and raises *minimumUnit to the
// file's highest cluster, so the mark covers clusters whose bits are no longer set.
ZKRESULT NTFS_FILESYSTEM::DropLargeSystemFile(Bitmap* map, const char16_t* path, std::uint32_t* minimumUnit) {
  std::uint32_t record = 0;
  ZKRESULT r = FindFile(path, &record);
  if (r == ERR_NTFS_NAME_NOT_FOUND) return ZK_OK;  // nothing to leave out
  if (r != ZK_OK) {
    DbgPrint("GenerateBitmap: error %lu searching for %s\n", r, std::string(path, path + std::char_traits<char16_t>::length(path)).c_str());
    return r;
  }
  NTFS_FRS* file = nullptr;
  if ((r = OpenFrs(record, FRS_MODE_READ_IN_USE, &file))) return r;
  NTFS_ATTRIBUTE* data = nullptr;
  r = file->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr, -1, &data);
  if (r == ZK_OK) {
    // The first eight sectors (at least one cluster) stay in the image; the rest is left out.
    const std::uint32_t spc = GetSectorsPerCluster();
    // With 4 sectors per cluster two clusters stay; with 16 one does.
    std::uint32_t keep = spc >= 8 ? 1 : 8 / spc;
    std::uint32_t n = 0;
    const NTFS_RUN* runs = data->Runs(&n);
    for (std::uint32_t i = 0; i < n && r == ZK_OK; ++i) {
      if (IsHoleLcn(runs[i].lcn) || runs[i].length == 0) continue;
      const std::uint32_t last = runs[i].lcn + runs[i].length - 1;
      if (last > *minimumUnit) *minimumUnit = last;
      r = map->Clear(runs[i].lcn, runs[i].length);
      const std::uint32_t kept = keep < runs[i].length ? keep : runs[i].length;
      // The run is cleared whole and its head set again, which also restores bits that
      // ClearFileData had removed earlier. `keep` carries over between runs: with 2 to keep and a
      // first run of 1 cluster, the second run keeps 1 more.
      if (r == ZK_OK && kept) r = map->Set(runs[i].lcn, kept);
      keep -= kept;
    }
    file->CloseAttribute(data);
  }
  CloseFrs(file);
  return r;
}

// Mark 1 is the last set cluster at the time of the call, or 0 for an empty map, so the call has
// to be repeated after bits change.
void NTFS_FILESYSTEM::SetMapValues(Bitmap* map) const {
  const auto clusters = static_cast<std::uint32_t>(clusterCount_);
  map->SetUnitCount(clusters);
  map->SetUnitsPerBit(GetSectorsPerCluster());
  const std::uint32_t last = map->GetPrevSet(clusters);
  map->SetMark1(last == BITMAP_NONE ? 0 : last);
}

// Starts from the volume bitmap and removes bad clusters, then file data unless flag 0x02 is
// given, then most of the paging and hibernation files with flag 0x10. The caller owns the new
// map; on failure it is deleted and *out stays null.
ZKRESULT NTFS_FILESYSTEM::GenerateBitmap(Bitmap** out, std::uint32_t flags) {
  if (!out) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!IsLoaded() || !volumeBitmap_) return ERR_NTFS_NOT_OPEN;
  auto* map = new Bitmap;
  if (!map) return ERR_OUT_OF_MEMORY;
  ZKRESULT r = map->Copy(*volumeBitmap_);
  std::uint32_t minimum = 0;
  if (r == ZK_OK) {
    SetMapValues(map);
    r = CalcMinSotf(&minimum);
  }
  // The minimum is a count and the mark a cluster number: a minimum of 55 clusters gives unit 54.
  std::uint32_t minimumUnit = minimum ? minimum - 1 : 0;
  // Bad clusters hold nothing to keep.
  if (r == ZK_OK) {
    NTFS_FRS* file = nullptr;
    NTFS_ATTRIBUTE* bad = nullptr;
    r = OpenBadClusters(&file, &bad);
    if (r == ZK_OK) {
      r = ClearRuns(bad, map);
      CloseBadClusters(file, bad);
    }
  }
  if (r == ZK_OK && !(flags & 0x02)) {
    // Only the system records, directories, indexes and the metadata the flags name stay.
    for (std::uint32_t n = kSystemRecords; n < recordCount_ && r == ZK_OK; ++n) {
      if (!recordBitmap_->IsSet(n)) continue;
      NTFS_FRS* file = nullptr;
      if (ZKRESULT o = OpenFrs(n, FRS_MODE_READ_IN_USE, &file)) {
        // Extension records belong to their base record and are reached through it.
        if (o != ERR_NTFS_EXTENSION_AS_BASE) DbgPrint("GenerateBitmap error %lu initializing FRS[%lu]\n", o, n);
        // A record that cannot be opened keeps its clusters in the map, and the scan goes on.
        continue;
      }
      const std::uint16_t recordFlags = RecordHeader(file->BaseRecord())->flags;
      // Directories and view indexes keep all their clusters.
      if (!(recordFlags & (FRS_FLAG_DIRECTORY | FRS_FLAG_VIEW_INDEX))) r = ClearFileData(map, file, flags);
      CloseFrs(file);
    }
  }
  if (r == ZK_OK) SetMapValues(map);
  if (r == ZK_OK && (flags & 0x10)) {
    r = DropLargeSystemFile(map, u"\\PAGEFILE.SYS", &minimumUnit);
    if (r == ZK_OK) r = DropLargeSystemFile(map, u"\\HIBERFIL.SYS", &minimumUnit);
  }
  if (r != ZK_OK) {
    delete map;
    return r;
  }
  // Dropping the two files may have cleared the last set cluster, so mark 1 is taken again.
  SetMapValues(map);
  map->SetMark2(minimumUnit);
  *out = map;
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::GenerateBitmaps(Bitmap** first, Bitmap** second, std::uint32_t flags) {
  if (((flags & 0x01) && !first) || ((flags & 0x02) && !second)) return ERR_INVALID_PARAMETER;
  Bitmap* a = nullptr;
  Bitmap* b = nullptr;
  ZKRESULT r = ZK_OK;
  if (flags & 0x01) r = GenerateBitmap(&a, flags);
  if (r == ZK_OK && (flags & 0x02)) {
    r = GenerateBitmap(&b, flags);
    if (r == ZK_OK && a) r = b->Subtract(*a);
    if (r == ZK_OK) SetMapValues(b);
  }
  // Either both requested maps are handed over or neither: one that was already built is deleted
  // when the other fails.
  if (r != ZK_OK) {
    delete a;
    delete b;
    a = b = nullptr;
  }
  // An output that was passed but not asked for by the flags receives null.
  if (first) *first = a;
  if (second) *second = b;
  return r;
}

// Prepares the map for copying the volume to `target` and checks that no cluster to be copied
// lands on a bad sector there. The map belongs to this object and lives until the next call
// replaces it, so the caller must not delete it.
ZKRESULT NTFS_FILESYSTEM::MarkBadSectors(Bitmap** out, SECT_LIST* targetBad, PI* target) {
  if (!out) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!IsLoaded() || !volumeBitmap_) return ERR_NTFS_NOT_OPEN;
  if (!targetBad || !target) return ERR_INVALID_PARAMETER;
  // The map is a copy that this object keeps: the volume's own bitmap, which UnInit writes back,
  // never loses the bad clusters' bits.
  delete copyMap_;
  copyMap_ = new Bitmap;
  if (!copyMap_) return ERR_OUT_OF_MEMORY;
  ZKRESULT r = copyMap_->Copy(*volumeBitmap_);
  NTFS_FRS* file = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  if (r == ZK_OK) r = OpenBadClusters(&file, &bad);
  if (r != ZK_OK) {
    delete copyMap_;
    copyMap_ = nullptr;
    return r;
  }
  const std::uint32_t spc = GetSectorsPerCluster();
  const PI* source = GetPI();
  // On one disk, a bad cluster of the source may also lie inside the target's range, so what $Bad
  // knows is added to the target's list.
  const bool sameDisk = source && source->disk && source->disk == target->disk;
  const std::uint64_t targetStart = target->startSector;
  // A pending size, when there is one, takes the place of the present sector count.
  const std::uint64_t targetEnd = targetStart + (target->pendingSize ? target->pendingSize : target->sectorCount);
  bool added = false;
  std::uint32_t n = 0;
  const NTFS_RUN* runs = bad->Runs(&n);
  for (std::uint32_t i = 0; i < n && r == ZK_OK; ++i) {
    if (IsHoleLcn(runs[i].lcn)) continue;
    for (std::uint32_t c = 0; sameDisk && c < runs[i].length && r == ZK_OK; ++c) {
      // Absolute sector of the bad cluster: a volume at sector 2048 with 8 sectors per cluster has
      // cluster 10 at sector 2128. The 64-bit terms keep the product from wrapping.
      const std::uint64_t sector = std::uint64_t{source->startSector} + std::uint64_t{runs[i].lcn + c} * spc;
      if (sector >= targetStart && sector < targetEnd) {
        r = targetBad->AddRange(static_cast<std::uint32_t>(sector), spc);
        added = true;
      }
    }
    // Done for either disk, and before the check below, so that a bad sector of the target which
    // meets an already bad source cluster is no conflict.
    if (r == ZK_OK) r = copyMap_->Clear(runs[i].lcn, runs[i].length);
  }
  CloseBadClusters(file, bad);
  if (r == ZK_OK && added) targetBad->Sort();
  for (std::uint32_t i = 0; r == ZK_OK && i < targetBad->GetCount(); ++i) {
    const std::uint32_t s = targetBad->GetSector(i);
    // A cluster keeps its number on the target: with the target at sector 10000 and 8 sectors per
    // cluster, bad sector 10083 falls in cluster 10, and the copy is refused if that cluster is in
    // use.
    if (s >= targetStart && copyMap_->IsSet(static_cast<std::uint32_t>((s - targetStart) / spc)))
      r = ERR_BAD_SECTORS_IN_RANGE;
  }
  if (r != ZK_OK) return r;
  SetMapValues(copyMap_);
  *out = copyMap_;
  return ZK_OK;
}
