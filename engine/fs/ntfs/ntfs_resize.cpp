// ntfsResize: an NTFS volume given a new size in place. Growing takes the partition to its new
// size, lengthens "$Bad" of $BadClus to the new cluster count, gives $Bitmap the bits (and, when
// they no longer fit its clusters, more clusters) of the new clusters, and writes the boot sector
// with the new total to the new last sector and then to sector 0. The volume's own boot sector goes
// last: until it is written the volume is whole at its old size inside the larger partition.
// Shrinking moves every file's clusters ($MFT's own among them) out of the cut area first (each
// record written once its data is in the new place), cuts $Bad and $Bitmap, updates the record
// mirror, writes the boot sectors and then takes the partition to the new size. A shrink that the
// free room does not allow is refused before anything is written. Both report progress and answer a cancel until their first write (a shrink also between
// two files), and mark the partition while they write (see the mark below).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/move_marker.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "disk/switch_journal.h"
#include "disk/unordered_writes.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/fs/ntfs/ntfs_resize.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/error_texts.h"
#include "foundation/progress.h"

using namespace ntfs;

namespace {

// The caller's resize flag that asks for the read test of the sectors a grow adds.
constexpr std::uint32_t kResizeScan = 0x1;
// "Testing sectors" of the progress display.
constexpr std::uint32_t kTestingSectorsText = 427;

constexpr const char* kName = "NTFS Resize";
// The volume cannot give up the clusters asked for.
constexpr ZKRESULT kErrNoRoomToShrink = 506;
// Clusters a shrunk volume keeps free beyond what it holds.
constexpr std::uint32_t kShrinkSpare = 256;
// Records a shrink's journal takes at once (the files moved between two syncs of their records).
constexpr std::uint32_t kShrinkBatch = 1024;
// Records a grow's journal takes at once: $BadClus's and $Bitmap's, with room for extension
// records that their runs may spill into.
constexpr std::uint32_t kGrowBatch = 16;
// The most clusters a grow's journal takes from the old volume's free room.
constexpr std::uint32_t kGrowJournalClusters = 64;
// Progress texts of the engine's message table.
constexpr std::uint32_t MSG_GROWING = 426;
constexpr std::uint32_t MSG_SHRINKING = 438;

ZKRESULT Step(const char* step, ZKRESULT r) {
  if (r != ZK_OK) DbgPrint("%s: [%s] error %lu\n", kName, step, static_cast<unsigned long>(r));
  return r;
}

// ---- The mark of a resize under way ----
// While a resize writes the volume, the partition's entry has the in-progress type 0x3C and its
// last sector (where the backup boot sector is otherwise) holds the marker; every record written
// is first written whole to the record journal, so that a record cut short inside its sectors is
// written again from there when the disk is next opened (see ntfsRecoverInterrupted). The journal
// takes a batch of records in one write: a shrink hands it the records of many files at once.
constexpr std::uint8_t kInProgressType = 0x3C;
constexpr char kMarkerSignature[8] = {'Z', 'K', 'N', 'T', 'R', 'S', 'Z', '1'};
constexpr char kJournalSignature[8] = {'Z', 'K', 'N', 'T', 'J', 'R', 'N', '1'};
constexpr char kBatchSignature[8] = {'Z', 'K', 'N', 'T', 'J', 'R', 'N', 'B'};
// Sectors of the largest record the journal takes (4 KiB records).
constexpr std::uint32_t kJournalTargets = 8;
// The longest journal (sectors): 2 MiB.
constexpr std::uint32_t kJournalMaxSectors = 4096;
// The partition's own type while the recovery runs an interrupted shrink again (0: none).
std::uint8_t g_savedType = 0;

struct NTFS_RESIZE_MARKER {
  char signature[8];
  LeU32 oldSectors;      // the partition's size when the resize began
  LeU32 newSectors;      // the size it goes to
  LeU32 journalSector;   // the record journal's first sector in the partition
  LeU32 journalSectors;  // and its length
  std::uint8_t typeByte;  // the partition's own type
  std::uint8_t reserved[483];
  LeU32 crc;  // of the bytes before it
};
static_assert(sizeof(NTFS_RESIZE_MARKER) == 512);

// The journal's first sector: the batch of records that follows it, each one an entry sector
// and its image, is whole when the checksum holds.
struct NTFS_JOURNAL_BATCH {
  char signature[8];
  LeU32 records;  // entries that follow
  LeU32 sectors;  // the batch's length, this sector included
  std::uint8_t reserved[492];
  LeU32 crc;  // of the bytes before it and of the entries
};
static_assert(sizeof(NTFS_JOURNAL_BATCH) == 512);

// A journal entry's first sector; the record's image (as it goes to the disk) follows it.
struct NTFS_RECORD_JOURNAL {
  char signature[8];
  LeU32 record;
  LeU32 sectorCount;                // sectors of the image
  LeU32 sectors[kJournalTargets];   // the partition sector each one goes to
  std::uint8_t reserved[460];
  LeU32 crc;  // of the bytes before it and of the image
};
static_assert(sizeof(NTFS_RECORD_JOURNAL) == 512);

struct RESIZE_JOURNAL {
  NTFS_FILESYSTEM* volume = nullptr;
  std::uint32_t first = 0;    // partition sector
  std::uint32_t sectors = 0;  // its length
  std::vector<std::uint8_t> buffer;
};

// Records the journal takes in one batch of `sectors`, for records of `frsSectors`.
std::uint32_t JournalBatch(std::uint32_t sectors, std::uint32_t frsSectors) {
  return sectors > 1 && frsSectors <= kJournalTargets ? (sectors - 1) / (frsSectors + 1) : 0;
}

// Every batch of record images goes to the journal (one write) before any of them goes to its
// record: what was written before is on the disk first (a record the journal held last among
// it), and the batch is on the disk when this answers.
ZKRESULT JournalRecords(void* context, const NTFS_FILESYSTEM::FRS_IMAGE* images, std::uint32_t records) {
  auto* j = static_cast<RESIZE_JOURNAL*>(context);
  NTFS_FILESYSTEM* v = j->volume;
  const std::uint32_t count = v->GetFrsSectors();
  if (records == 0 || records > JournalBatch(j->sectors, count)) return ERR_INVALID_PARAMETER;
  const std::uint32_t length = 1 + records * (count + 1);
  j->buffer.assign(std::size_t{length} * kSectorSize, 0);
  const std::uint32_t spc = v->GetSectorsPerCluster();
  for (std::uint32_t n = 0; n < records; ++n) {
    std::uint8_t* entry = j->buffer.data() + std::size_t{1 + n * (count + 1)} * kSectorSize;
    auto* h = reinterpret_cast<NTFS_RECORD_JOURNAL*>(entry);
    std::memcpy(h->signature, kJournalSignature, sizeof h->signature);
    h->record = images[n].record;
    h->sectorCount = count;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t lcn = 0, inCluster = 0, left = 0;
      const std::uint64_t offset = std::uint64_t{images[n].record} * v->GetFrsSize() + std::uint64_t{i} * kSectorSize;
      if (ZKRESULT r = v->GetMftData()->MapOffset(offset, &lcn, &inCluster, &left)) return r;
      h->sectors[i] = lcn * spc + inCluster / kSectorSize;
    }
    std::memcpy(entry + kSectorSize, images[n].image, std::size_t{count} * kSectorSize);
    const std::uint32_t crc = MoveMarkerCrc(h, offsetof(NTFS_RECORD_JOURNAL, crc));
    h->crc = MoveMarkerCrcContinue(crc, images[n].image, std::size_t{count} * kSectorSize);
  }
  auto* b = reinterpret_cast<NTFS_JOURNAL_BATCH*>(j->buffer.data());
  std::memcpy(b->signature, kBatchSignature, sizeof b->signature);
  b->records = records;
  b->sectors = length;
  b->crc = MoveMarkerCrcContinue(MoveMarkerCrc(b, offsetof(NTFS_JOURNAL_BATCH, crc)), j->buffer.data() + kSectorSize,
                                 std::size_t{length - 1} * kSectorSize);
  if (ZKRESULT r = UNORDERED_WRITES::Sync()) return r;
  if (ZKRESULT r = v->WriteSectors(j->buffer.data(), j->first, length)) return r;
  return UNORDERED_WRITES::Sync();
}

constexpr char kTypeSignature[8] = {'Z', 'K', 'N', 'T', 'T', 'Y', 'P', '1'};

// The partition's own type kept in the sector of a change's journal head.
struct NTFS_CHANGE_TYPE {
  char signature[8];
  LeU64 serialNumber;      // the volume's, from its boot sector
  LeU32 partitionSectors;  // the partition's size when the change began
  std::uint8_t typeByte;
  std::uint8_t reserved[487];
  LeU32 crc;  // of the bytes before it
};
static_assert(sizeof(NTFS_CHANGE_TYPE) == 512);

// The change type sector as a partition sector.
std::uint32_t ChangeTypeSector(std::uint32_t partitionSectors) { return ntfsChangeJournalSpan(partitionSectors) - 1; }

NTFS_CHANGE_TYPE MakeChangeType(std::uint64_t serial, std::uint32_t sectors, std::uint8_t type) {
  NTFS_CHANGE_TYPE t{};
  std::memcpy(t.signature, kTypeSignature, sizeof t.signature);
  t.serialNumber = serial;
  t.partitionSectors = sectors;
  t.typeByte = type;
  t.crc = MoveMarkerCrc(&t, offsetof(NTFS_CHANGE_TYPE, crc));
  return t;
}

// The type the sector keeps for this volume and partition size; 0 when it keeps none.
std::uint8_t ReadChangeType(const std::uint8_t* sector, std::uint64_t serial, std::uint32_t sectors) {
  const auto* t = reinterpret_cast<const NTFS_CHANGE_TYPE*>(sector);
  if (std::memcmp(t->signature, kTypeSignature, sizeof t->signature) != 0 ||
      t->crc != MoveMarkerCrc(t, offsetof(NTFS_CHANGE_TYPE, crc)) || t->serialNumber != serial ||
      t->partitionSectors != sectors)
    return 0;
  return t->typeByte;
}

// Where the partition's own type may be kept for a partition of `sectors`: its change type
// sector, where the recovery looks for it while the entry shows the in-progress type without the
// marker beside it (before the marker is down, after it left). That sector must lie past the
// volume's `clusters` or in a free cluster, which is then kept from the allocator; 0 where it
// cannot be kept.
std::uint32_t OwnTypePlace(NTFS_FILESYSTEM* v, std::uint32_t sectors, std::uint32_t clusters) {
  const std::uint32_t spc = v->GetSectorsPerCluster();
  if (sectors < 3 || spc == 0) return 0;
  const std::uint32_t sector = ChangeTypeSector(sectors);
  const std::uint32_t cluster = sector / spc;
  if (cluster < clusters) {
    const Bitmap* map = v->GetVolumeBitmap();
    if (!map || !map->IsClear(cluster)) return 0;
    // Inside a range kept already (a shrink's cut area), nothing else is placed there either.
    if (v->ReservedRanges().Find(cluster, cluster + 1) < 0 && v->ReservedRanges().Add(cluster, 1) < 0) return 0;
  }
  return sector;
}

// The own type written to its place (when it has one): *keptFor is the partition size it is kept
// for, or 0.
ZKRESULT KeepOwnType(NTFS_FILESYSTEM* v, std::uint32_t place, std::uint32_t sectors, std::uint8_t type,
                     std::uint32_t* keptFor) {
  *keptFor = 0;
  if (place == 0) return ZK_OK;
  const NTFS_CHANGE_TYPE t = MakeChangeType(v->BootSector().serialNumber.Get(), sectors, type);
  if (ZKRESULT r = Step("SSETP01", v->WriteSectors(&t, place, 1))) return r;
  *keptFor = sectors;
  return ZK_OK;
}

// The partition marked before the resize's first write, in two steps: the journal's clusters
// (free, below the new end) kept from the allocator and the in-progress type; then, once the
// partition has the size whose last sector takes it, the marker, and from then on every record
// goes through the journal. A cut between the two leaves a whole volume under a marked entry. A
// partition table that takes no type (a GUID table) is left unmarked.
struct RESIZE_MARK {
  bool marked = false;
  std::uint8_t typeByte = 0;
  std::uint32_t keptFor = 0;  // the partition size whose change type sector keeps the type at the end
  std::uint32_t journalSector = 0;
  std::uint32_t journalSectors = 0;
  RESIZE_JOURNAL journal;
};

// `batch`: the records the journal should take at once; a journal for fewer (down to one) where
// the free room holds no longer run of clusters, and never more clusters than `most`.
ZKRESULT MarkPartition(NTFS_FILESYSTEM* v, PI* pi, RESIZE_MARK* mark, std::uint32_t batch = 1,
                       std::uint32_t most = 0) {
  const std::uint32_t spc = v->GetSectorsPerCluster();
  const bool gpt = pi->disk && (pi->disk->flags & DRIVE_FLAG_GPT);
  // The own type's place is kept from the allocator before the journal takes its clusters: beside
  // the volume's last sector, where the size the boot sector gives places it.
  const auto volumeSectors = static_cast<std::uint32_t>(v->BootSector().totalSectors.Get()) + 1;
  const std::uint32_t typePlace = gpt ? 0 : OwnTypePlace(v, volumeSectors, static_cast<std::uint32_t>(v->GetClusterCount()));
  const std::uint32_t entry = v->GetFrsSectors() + 1;
  batch = std::max<std::uint32_t>(1, std::min(batch, (kJournalMaxSectors - 1) / entry));
  while (batch > 1 && (1 + batch * entry + spc - 1) / spc > most) batch /= 2;
  std::uint32_t clusters = 0;
  std::vector<CLUSTER_RANGE> place;
  for (;; batch /= 2) {
    clusters = (1 + batch * entry + spc - 1) / spc;
    place.clear();
    const ZKRESULT r = v->AllocateClusterRuns(clusters, nullptr, true, &place);
    if (r == ZK_OK && place.size() == 1) break;
    if (batch <= 1) return Step("IBITM05", r != ZK_OK ? r : ERR_NTFS_VOLUME_FULL);
  }
  v->ReservedRanges().Add(place[0].first, clusters);
  // A shrink the recovery runs again keeps the type its first run saved.
  mark->typeByte = pi->typeByte == kInProgressType && g_savedType ? g_savedType : pi->typeByte;
  mark->journalSector = place[0].first * spc;
  mark->journalSectors = clusters * spc;
  if (gpt) return ZK_OK;
  // The own type is on the disk before the entry shows the in-progress type: a cut before the
  // marker is down (a grow's partition may have its new size by then) finds it there.
  std::uint32_t keptFor = 0;
  if (ZKRESULT r = KeepOwnType(v, typePlace, volumeSectors, mark->typeByte, &keptFor)) return r;
  const ZKRESULT t = SetPartitionType(pi, kInProgressType, pi->fsCode);
  if (t == ERR_GPT_DISK) return ZK_OK;
  if (t != ZK_OK) return Step("SSETP01", t);
  mark->marked = true;
  return ZK_OK;
}

ZKRESULT WriteMarker(NTFS_FILESYSTEM* v, PI* pi, std::uint32_t oldSectors, std::uint32_t newSectors,
                     RESIZE_MARK* mark) {
  if (!mark->marked) return ZK_OK;
  NTFS_RESIZE_MARKER m{};
  std::memcpy(m.signature, kMarkerSignature, sizeof m.signature);
  m.oldSectors = oldSectors;
  m.newSectors = newSectors;
  m.journalSector = mark->journalSector;
  m.journalSectors = mark->journalSectors;
  m.typeByte = mark->typeByte;
  m.crc = MoveMarkerCrc(&m, offsetof(NTFS_RESIZE_MARKER, crc));
  if (ZKRESULT r = Step("SSETP01", v->WriteSectors(&m, pi->sectorCount - 1, 1))) return r;
  mark->journal.volume = v;
  mark->journal.first = mark->journalSector;
  mark->journal.sectors = mark->journalSectors;
  v->SetFrsJournal(&JournalRecords, &mark->journal, JournalBatch(mark->journalSectors, v->GetFrsSectors()));
  return ZK_OK;
}

}  // namespace

ZKRESULT ntfsWriteChangeType(NTFS_FILESYSTEM* v, PI* pi, std::uint8_t ownType) {
  if (!v || !pi || pi->sectorCount < 3) return ERR_INVALID_PARAMETER;
  const NTFS_CHANGE_TYPE t = MakeChangeType(v->BootSector().serialNumber.Get(), pi->sectorCount, ownType);
  return v->WriteSectors(&t, ChangeTypeSector(pi->sectorCount), 1);
}

ZKRESULT ntfsClearChangeType(NTFS_FILESYSTEM* v, PI* pi) {
  if (!v || !pi || pi->sectorCount < 3) return ERR_INVALID_PARAMETER;
  const std::uint8_t zero[kSectorSize] = {};
  return v->WriteSectors(zero, ChangeTypeSector(pi->sectorCount), 1);
}

ZKRESULT ntfsWriteChangeMark(NTFS_FILESYSTEM* v, PI* pi, std::uint8_t ownType) {
  if (!v || !pi || pi->sectorCount < 3) return ERR_INVALID_PARAMETER;
  NTFS_RESIZE_MARKER m{};
  std::memcpy(m.signature, kMarkerSignature, sizeof m.signature);
  m.oldSectors = pi->sectorCount;
  m.newSectors = pi->sectorCount;
  m.typeByte = ownType;
  m.crc = MoveMarkerCrc(&m, offsetof(NTFS_RESIZE_MARKER, crc));
  return v->WriteSectors(&m, pi->sectorCount - 1, 1);
}

namespace {

// The end of a marked resize: the type back once the volume is whole, or, after a failure or a
// cancel, the recovery decides from what the disk holds.
ZKRESULT EndMark(NTFS_FILESYSTEM* v, PI* pi, RESIZE_MARK* mark, ZKRESULT result) {
  if (!mark->marked) return result;
  if (result == ZK_OK) {
    if (ZKRESULT r = Step("SSETP01", SetPartitionType(pi, mark->typeByte, FS_NTFS))) return r;
    // The type kept for the moments after the marker left goes once the entry has it back.
    if (mark->keptFor != 0 && mark->keptFor <= pi->sectorCount) {
      const std::uint8_t zero[kSectorSize] = {};
      if (ZKRESULT c = v->WriteSectors(zero, ChangeTypeSector(mark->keptFor), 1))
        DbgPrint("%s: the change type sector is left (%lu)\n", kName, static_cast<unsigned long>(c));
    }
    return ZK_OK;
  }
  bool recovered = false;
  const ZKRESULT again = ntfsRecoverInterrupted(pi, &recovered);
  DbgPrint("%s: stopped with %lu; the volume %s (%lu)\n", kName, static_cast<unsigned long>(result),
           recovered ? "is whole again" : "stays marked", static_cast<unsigned long>(again));
  return result;
}

// A percent step of the level (none: nothing to answer).
ZKRESULT Percent(PROGRESS* progress, std::uint32_t percent) { return progress ? progress->SetPercent(percent) : ZK_OK; }

}  // namespace

ZKRESULT NTFS_FILESYSTEM::GrowTo(std::uint32_t sectors, bool keepPartition, PROGRESS* progress, bool scan) {
  PI* pi = GetPI();
  if (!pi) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = Step("INIT101", InitEx(0, 0, 1, 1, 2))) return r;
  const std::uint32_t spc = GetSectorsPerCluster();
  const auto oldClusters = static_cast<std::uint32_t>(clusterCount_);
  if (sectors < 2 || spc == 0) return ERR_INVALID_PARAMETER;
  const std::uint32_t clusters = (sectors - 1) / spc;
  DbgPrint("%s: Resizing from %lu to %lu sectors\n", kName, static_cast<unsigned long>(pi->sectorCount),
           static_cast<unsigned long>(sectors));
  if (clusters < oldClusters) {
    UnInit();
    return ShrinkTo(sectors, keepPartition, progress);
  }
  if (progress) progress->SetTextId(MSG_GROWING);
  if (clusters == oldClusters) {
    // The clusters stay; the boot sector still gives the new total and its backup moves to the new
    // last sector (past the clusters, so free), the table growing first or shrinking last.
    ZKRESULT r = ZK_OK;
    const bool grows = sectors > pi->sectorCount;
    if (!keepPartition && grows) r = Step("LSETP01", SetPartitionSize(pi, sectors));
    auto* boot = reinterpret_cast<NTFS_BOOT_SECTOR*>(boot_);
    if (r == ZK_OK && boot->totalSectors != std::uint64_t{sectors} - 1) {
      boot->totalSectors = std::uint64_t{sectors} - 1;
      r = Step("BOOT201", WriteSectors(boot_, sectors - 1, 1));
      if (r == ZK_OK) r = Step("BOOT106", WriteSectors(boot_, 0, 1));
    }
    const ZKRESULT closed = UnInit();
    if (r == ZK_OK) r = closed;
    if (r == ZK_OK && !keepPartition && !grows && sectors != pi->sectorCount)
      r = Step("SSETP01", SetPartitionSize(pi, sectors));
    return r;
  }

  // The plan, nothing written yet: the volume loaded with room for the new clusters, $Bitmap's
  // size and the clusters it lacks.
  if (ZKRESULT r = Step("INIT102", InitEx(clusters, 0, 1, 1, 2))) return r;
  const std::uint32_t bits = Round64(clusters);
  const std::uint32_t bytes = bits / 8;
  const std::uint32_t needed = (bytes + bytesPerCluster_ - 1) / bytesPerCluster_;
  const auto held = static_cast<std::uint32_t>(bitmapData_->GetAllocatedSize() / bytesPerCluster_);
  // On request the sectors of the new clusters (the old volume's tail with them) are read first,
  // still without a write; the clusters of the unreadable ones join $Bad below.
  std::vector<std::uint32_t> unreadable;
  if (scan) {
    BAD_SECT_LIST tested;
    const std::uint32_t first = oldClusters * spc;
    const std::uint32_t keep = pi->sectorCount;
    pi->sectorCount = sectors;
    const SECTOR_TEST_RANGE range{pi->disk, pi->startSector, sectors};
    const ZKRESULT r = tested.TestSects(range, first, sectors - first, kTestingSectorsText, 0xFFFFFFFF);
    pi->sectorCount = keep;
    if (r != ZK_OK) {
      UnInit();
      return r;
    }
    for (std::uint32_t i = 0; i < tested.GetCount(); ++i) {
      const std::uint32_t cluster = tested.GetSector(i) / spc;
      if (cluster >= oldClusters && cluster < clusters) unreadable.push_back(cluster);
    }
    std::sort(unreadable.begin(), unreadable.end());
    unreadable.erase(std::unique(unreadable.begin(), unreadable.end()), unreadable.end());
    DbgPrint("%s: %lu unreadable clusters in the added room\n", kName, static_cast<unsigned long>(unreadable.size()));
  }
  NTFS_FRS* badFile = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  if (ZKRESULT r = Step("IBADC01", OpenBadClusters(&badFile, &bad))) return r;
  const auto badClusters = static_cast<std::uint32_t>(bad->GetAllocatedSize() / bytesPerCluster_);
  if (badClusters > clusters) {
    CloseBadClusters(badFile, bad);
    return Step("IBADC01", ERR_NTFS_NOT_FOUND);
  }

  // The last point the user may stop at: nothing is written yet.
  ZKRESULT r = Percent(progress, 10);
  if (r != ZK_OK) {
    CloseBadClusters(badFile, bad);
    UnInit();
    return r;
  }
  if (progress) progress->DisallowCancel();
  const std::uint32_t oldSectors = pi->sectorCount;
  RESIZE_MARK mark;
  // The journal takes $BadClus's and $Bitmap's records (and extension records their runs may
  // spill into) in one batch.
  if (!keepPartition) r = MarkPartition(this, pi, &mark, kGrowBatch, kGrowJournalClusters);
  // The new clusters are free; bits past the last cluster up to the map's 64-bit end stay set.
  if (r == ZK_OK) r = volumeBitmap_->Clear(oldClusters, clusters - oldClusters);
  if (r == ZK_OK && bits > clusters) r = volumeBitmap_->Set(clusters, bits - clusters);
  if (r == ZK_OK) freeClusters_ += clusters - oldClusters;

  if (r == ZK_OK && !keepPartition) {
    r = Step("LSETP01", SetPartitionSize(pi, sectors));
    // The marker in the partition's new last sector; unmarked, the boot sector as it stands, where
    // the tools look for it until the grown one is written.
    if (r == ZK_OK && mark.marked) r = WriteMarker(this, pi, oldSectors, sectors, &mark);
    else if (r == ZK_OK) r = Step("LSETP01", WriteSectors(boot_, sectors - 1, 1));
  }
  // The records, the bits and the mirror go out as one group: the bits first, then the records
  // through the journal, which has them whole before any is written in place; without a journal
  // the records follow the bits after a sync of their own.
  std::optional<UNORDERED_WRITES> group;
  group.emplace();
  HoldFrsWrites(HasFrsJournal() && FrsHoldLimit() >= 2);
  if (r == ZK_OK && badClusters < clusters) {
    // $Bad covers the new clusters: each unreadable one at its own VCN (marked used, so nothing
    // below is placed on it), holes between.
    // The volume counts its new clusters only once the boot sectors name them: for this marking
    // they count already.
    std::uint32_t vcn = badClusters;
    const std::uint64_t counted = clusterCount_;
    clusterCount_ = clusters;
    for (std::size_t i = 0; r == ZK_OK && i < unreadable.size(); ++i) {
      if (unreadable[i] < vcn) continue;
      if (unreadable[i] > vcn) r = Step("LBADC05", bad->AppendRun(LCN_HOLE_READ, unreadable[i] - vcn));
      if (r == ZK_OK) r = Step("LBADC05", bad->AppendRun(unreadable[i], 1));
      vcn = unreadable[i] + 1;
    }
    clusterCount_ = counted;
    if (r == ZK_OK && vcn < clusters) r = Step("LBADC05", bad->AppendRun(LCN_HOLE_READ, clusters - vcn));
    if (r == ZK_OK)
      r = Step("LBADC07", bad->SetSizes(std::uint64_t{clusters} * bytesPerCluster_, ~std::uint64_t{0},
                                         bad->GetInitializedSize(), false));
    if (r == ZK_OK) r = Step("LBADC07", bad->FlushRuns());
    if (r == ZK_OK) r = Step("LBADC08", badFile->Write());
  }
  CloseBadClusters(badFile, bad);
  if (r == ZK_OK) Percent(progress, 50);

  // $Bitmap: its added clusters come from the new room when its own are too few; the bits are
  // written before record 6 names them. Clusters of the new room are taken and written here, so
  // for this step the new clusters count already, as for $Bad's above. Taken from the new room
  // (the search starts at the old end), the old volume's part of the bits written over $Bitmap's
  // own clusters stays as the old volume has it: a cut before record 6 names the added clusters
  // leaves the old volume's accounting whole.
  if (r == ZK_OK) {
    const std::uint64_t counted = clusterCount_;
    clusterCount_ = clusters;
    if (needed > held) {
      const std::uint32_t rover = rover_, wrapped = roverWrapped_;
      rover_ = oldClusters;
      roverWrapped_ = 0;
      std::vector<CLUSTER_RANGE> added;
      r = Step("LBITM01", AllocateClusterRuns(needed - held, nullptr, false, &added));
      for (const CLUSTER_RANGE& run : added)
        if (r == ZK_OK) r = Step("LBITM01", bitmapData_->AppendRun(run.first, run.count));
      rover_ = rover;
      roverWrapped_ = wrapped;
    }
    if (r == ZK_OK) r = Step("LBITM02", bitmapData_->SetSizes(bytes, ~std::uint64_t{0}, bytes, false));
    if (r == ZK_OK) r = Step("LBITM03", bitmapData_->WriteBitmap(volumeBitmap_, bits));
    if (r == ZK_OK) r = Step("LBITM04", bitmapData_->FlushRuns());
    if (r == ZK_OK && !HasFrsJournal()) r = Step("LBITM04", UNORDERED_WRITES::Sync());
    if (r == ZK_OK) r = Step("LBITM04", bitmapFrs_->Write());
    clusterCount_ = counted;
  }
  HoldFrsWrites(false);
  if (r == ZK_OK) r = Step("LBITM04", WriteHeldFrs());
  DropHeldFrs();
  if (r == ZK_OK) stateFlags_ &= ~kStateVolumeBitmapChanged;
  // Records 6 and 8 changed: where a cluster of the mirror holds them too (clusters of 16 KB and
  // up), the mirror follows before the boot sectors name the grown volume.
  if (r == ZK_OK) r = Step("WMIRR01", UpdateMftMirror(nullptr));
  if (r == ZK_OK) Percent(progress, 90);
  // The own type is kept beside the new last sector before the backup boot sector takes the
  // marker's place.
  if (r == ZK_OK && mark.marked)
    r = KeepOwnType(this, OwnTypePlace(this, sectors, clusters), sectors, mark.typeByte, &mark.keptFor);
  if (const ZKRESULT synced = group->End(); r == ZK_OK) r = Step("WMIRR01", synced);

  // The boot sectors, one group: the backup in the new last sector (in place of the marker), then
  // sector 0. A cut between them is finished by the recovery either way: the marker, with $Bitmap
  // covering the new clusters, or the backup of the new size.
  if (r == ZK_OK) {
    group.emplace();
    auto* boot = reinterpret_cast<NTFS_BOOT_SECTOR*>(boot_);
    boot->totalSectors = std::uint64_t{sectors} - 1;
    r = Step("BOOT201", WriteSectors(boot_, sectors - 1, 1));
    if (r == ZK_OK) r = Step("BOOT106", WriteSectors(boot_, 0, 1));
    if (const ZKRESULT synced = group->End(); r == ZK_OK) r = Step("BOOT106", synced);
    if (r == ZK_OK) clusterCount_ = clusters;
  }
  group.reset();
  if (r != ZK_OK) {
    // Nothing of the grown volume is to be written by the unload.
    stateFlags_ &= ~kStateVolumeBitmapChanged;
  }
  const ZKRESULT closed = UnInit();
  SetFrsJournal(nullptr, nullptr);
  if (r == ZK_OK) r = closed;
  return EndMark(this, pi, &mark, r);
}

namespace {

// A file's clusters that lie at or above `end`, moved below it run by run (the allocator keeps to
// the volume's allocation limit and stays out of the reserved cut area).
ZKRESULT RelocateAttribute(NTFS_FILESYSTEM* volume, NTFS_ATTRIBUTE* a, std::uint32_t end,
                           std::vector<CLUSTER_RANGE>* left) {
  for (;;) {
    std::uint32_t count = 0;
    const NTFS_RUN* runs = a->Runs(&count);
    std::uint32_t from = 0, length = 0;
    for (std::uint32_t i = 0; i < count && length == 0; ++i) {
      const NTFS_RUN& run = runs[i];
      if (run.lcn == LCN_HOLE_READ || run.lcn == LCN_HOLE_MADE || run.lcn + run.length <= end) continue;
      from = run.lcn < end ? end : run.lcn;
      length = run.lcn + run.length - from;
    }
    if (length == 0) return ZK_OK;
    // One place for the whole run where the free room has one, else as many as it takes.
    std::vector<CLUSTER_RANGE> places;
    if (volume->AllocateClusterRuns(length, nullptr, true, &places) != ZK_OK || places.empty()) {
      places.clear();
      if (ZKRESULT r = volume->AllocateClusterRuns(length, nullptr, false, &places)) return r;
    }
    for (const CLUSTER_RANGE& place : places) {
      if (ZKRESULT r = a->MoveClusters(from, place.first, place.count)) return r;
      left->push_back({from, place.count});
      from += place.count;
    }
  }
}

}  // namespace

namespace {

// The mapping pairs of the runs' VCNs [first, last], with the end byte.
std::vector<std::uint8_t> SegmentPairs(const NTFS_RUN* runs, std::uint32_t count, std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint8_t> pairs;
  std::int64_t previous = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t begin = std::max<std::uint64_t>(runs[i].vcn, first);
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{runs[i].vcn} + runs[i].length - 1, last);
    if (begin > end) continue;
    const bool hole = runs[i].lcn == LCN_HOLE_READ || runs[i].lcn == LCN_HOLE_MADE;
    const std::int64_t lcn = hole ? 0 : static_cast<std::int64_t>(runs[i].lcn) + static_cast<std::int64_t>(begin - runs[i].vcn);
    std::uint32_t size = 0;
    const std::uint8_t* bytes =
        EncodeRunHeader(static_cast<std::int64_t>(end - begin + 1), hole ? 0 : lcn - previous, hole, &size);
    pairs.insert(pairs.end(), bytes, bytes + size);
    if (!hole) previous = lcn;
  }
  pairs.push_back(0);
  return pairs;
}

// The segment of the attribute (type and name) in the record that starts at `vcn`, or null.
std::uint8_t* FindSegment(std::uint8_t* record, std::uint32_t frsSize, std::uint32_t type, const std::u16string& name,
                          std::uint64_t vcn) {
  const std::uint8_t* a = nullptr;
  ZKRESULT walk = FirstAttribute(record, frsSize, &a);
  while (walk == ZK_OK && AttributeAt(a)->type != ATTR_END) {
    const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(a);
    bool same = h->type == type && h->nameLength == name.size() && h->nonResident && AsNonResident(a)->startingVcn == vcn;
    for (std::uint32_t i = 0; same && i < h->nameLength; ++i) same = zk::LoadLE16(a + h->nameOffset + 2 * i) == name[i];
    if (same) return const_cast<std::uint8_t*>(a);
    walk = NextAttribute(record, frsSize, &a);
  }
  return nullptr;
}

// Whether the list entry names the attribute (type and name).
bool EntryNames(const ATTRIBUTE_LIST_ENTRY* e, std::uint32_t type, const std::u16string& name) {
  if (e->type != type || e->nameLength != name.size()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(e);
  for (std::uint32_t i = 0; i < e->nameLength; ++i)
    if (zk::LoadLE16(bytes + e->nameOffset + 2 * i) != name[i]) return false;
  return true;
}

// Puts the pairs in place of the segment's own, moving what follows it; false when they do not
// fit the record (nothing changed). *from, *end and *delta tell which bytes moved.
bool PlacePairs(std::uint8_t* record, std::uint32_t frsSize, std::uint8_t* segment, const std::vector<std::uint8_t>& pairs,
                const std::uint8_t** from, const std::uint8_t** end, std::ptrdiff_t* delta) {
  auto* header = reinterpret_cast<FILE_RECORD_HEADER*>(record);
  auto* n = reinterpret_cast<NONRESIDENT_ATTRIBUTE*>(segment);
  const std::uint32_t inUse = header->bytesInUse;
  const std::uint32_t at = static_cast<std::uint32_t>(segment - record);
  const std::uint32_t oldLength = n->length;
  const std::uint32_t pairsAt = n->mappingPairsOffset;
  const std::uint32_t newLength = Round8(pairsAt + static_cast<std::uint32_t>(pairs.size()));
  if (inUse > frsSize || at + oldLength > inUse || pairsAt > oldLength) return false;
  if (std::uint64_t{inUse} - oldLength + newLength > frsSize) return false;
  *delta = static_cast<std::ptrdiff_t>(newLength) - static_cast<std::ptrdiff_t>(oldLength);
  std::uint8_t* after = segment + oldLength;
  std::memmove(after + *delta, after, inUse - (at + oldLength));
  *from = after;
  *end = record + inUse;
  std::memset(segment + pairsAt, 0, newLength - pairsAt);
  std::memcpy(segment + pairsAt, pairs.data(), pairs.size());
  n->length = newLength;
  header->bytesInUse = static_cast<std::uint32_t>(inUse + *delta);
  return true;
}

}  // namespace

ZKRESULT NTFS_FILESYSTEM::RewriteSegments(NTFS_FRS* file, NTFS_ATTRIBUTE* a, const std::u16string& name) {
  std::uint32_t listLength = 0;
  const std::uint8_t* list = file->AttributeList(&listLength);
  if (!list) return ERR_UNSUPPORTED_REQUEST;
  const std::uint32_t base = file->RecordNumber();
  std::uint32_t count = 0;
  const NTFS_RUN* runs = a->Runs(&count);
  // Every segment read and given its new pairs in memory first: nothing is written unless all fit.
  struct SEGMENT_RECORD {
    std::uint32_t record;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<SEGMENT_RECORD> records;
  std::vector<std::uint8_t> baseCopy(file->BaseRecord(), file->BaseRecord() + frsSize_);
  std::vector<std::uint64_t> baseVcns;
  for (const ATTRIBUTE_LIST_ENTRY* e = NextListEntry(list, listLength, nullptr); e; e = NextListEntry(list, listLength, e)) {
    if (!EntryNames(e, a->Type(), name)) continue;
    std::vector<std::uint8_t>* bytes = &baseCopy;
    if (e->segmentNumber != base) {
      SEGMENT_RECORD* x = nullptr;
      for (SEGMENT_RECORD& y : records) x = y.record == e->segmentNumber ? &y : x;
      if (!x) {
        x = &records.emplace_back(SEGMENT_RECORD{static_cast<std::uint32_t>(e->segmentNumber), std::vector<std::uint8_t>(frsSize_)});
        if (ZKRESULT r = ReadFrs(x->record, x->bytes.data(), true)) return r;
      }
      bytes = &x->bytes;
    } else {
      baseVcns.push_back(e->startingVcn);
    }
    std::uint8_t* segment = FindSegment(bytes->data(), frsSize_, a->Type(), name, e->startingVcn);
    if (!segment) return ERR_NTFS_NOT_FOUND;
    const auto* n = AsNonResident(segment);
    const std::vector<std::uint8_t> pairs = SegmentPairs(runs, count, n->startingVcn, n->lastVcn);
    const std::uint8_t* from = nullptr;
    const std::uint8_t* end = nullptr;
    std::ptrdiff_t delta = 0;
    if (!PlacePairs(bytes->data(), frsSize_, segment, pairs, &from, &end, &delta)) {
      DbgPrint("%s: [SMMFT01] the runs of the segment at VCN %lu do not fit record %lu\n", kName,
               static_cast<unsigned long>(n->startingVcn), static_cast<unsigned long>(e->segmentNumber));
      return ERR_UNSUPPORTED_REQUEST;
    }
  }
  // The extension records first, then the base record's own segments in the open file (its
  // handles follow the moved bytes; the caller writes it).
  for (SEGMENT_RECORD& x : records)
    if (ZKRESULT r = Step("SMMFT01", WriteFrs(x.record, x.bytes.data()))) return r;
  std::uint8_t* record = file->BaseRecord();
  for (const std::uint64_t vcn : baseVcns) {
    std::uint8_t* segment = FindSegment(record, frsSize_, a->Type(), name, vcn);
    if (!segment) return ERR_NTFS_NOT_FOUND;
    const std::vector<std::uint8_t> pairs = SegmentPairs(runs, count, vcn, AsNonResident(segment)->lastVcn);
    const std::uint8_t* from = nullptr;
    const std::uint8_t* end = nullptr;
    std::ptrdiff_t delta = 0;
    if (!PlacePairs(record, frsSize_, segment, pairs, &from, &end, &delta)) return ERR_UNSUPPORTED_REQUEST;
    if (delta) file->RecordBytesMoved(from, end, delta, nullptr);
  }
  file->MarkChanged();
  a->RunsWritten();
  return ZK_OK;
}

namespace {

// A non-resident attribute of a file, by the first segment its base record or its list names.
struct MOVABLE {
  std::uint32_t type;
  std::int32_t nameLength;
  std::u16string name;
  std::int32_t id;  // -1 when the list names it in an extension record
};

void MovableAttributes(NTFS_FRS* file, std::uint32_t frsSize, bool skipList, std::vector<MOVABLE>* wanted) {
  char16_t name[256];
  const std::uint32_t n = file->RecordNumber();
  const std::uint8_t* base = file->BaseRecord();
  const std::uint8_t* attribute = nullptr;
  ZKRESULT walk = FirstAttribute(base, frsSize, &attribute);
  while (walk == ZK_OK && AttributeAt(attribute)->type != ATTR_END) {
    const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(attribute);
    // A non-resident attribute list moves as a whole (see MoveListBelow).
    if (h->nonResident && AsNonResident(attribute)->startingVcn == 0 && (!skipList || h->type != ATTR_ATTRIBUTE_LIST)) {
      for (std::uint32_t i = 0; i < h->nameLength; ++i) name[i] = zk::LoadLE16(attribute + h->nameOffset + 2 * i);
      wanted->push_back({h->type, h->nameLength, std::u16string(name, h->nameLength), h->id});
    }
    walk = NextAttribute(base, frsSize, &attribute);
  }
  std::uint32_t listLength = 0;
  const std::uint8_t* list = file->AttributeList(&listLength);
  for (const ATTRIBUTE_LIST_ENTRY* e = list ? NextListEntry(list, listLength, nullptr) : nullptr; e;
       e = NextListEntry(list, listLength, e)) {
    if (e->segmentNumber == n || e->startingVcn != 0) continue;
    const auto* entryBytes = reinterpret_cast<const std::uint8_t*>(e);
    for (std::uint32_t i = 0; i < e->nameLength; ++i) name[i] = zk::LoadLE16(entryBytes + e->nameOffset + 2 * i);
    wanted->push_back({e->type, e->nameLength, std::u16string(name, e->nameLength), -1});
  }
}

}  // namespace

ZKRESULT NTFS_FILESYSTEM::PlanRelocation() {
  for (std::uint32_t n = 0; n < recordCount_; ++n) {
    if (!recordBitmap_->IsSet(n)) continue;
    NTFS_FRS* file = nullptr;
    if (ZKRESULT o = OpenFrs(n, FRS_MODE_READ_IN_USE, &file)) {
      if (o == ERR_NTFS_EXTENSION_AS_BASE) continue;
      DbgPrint("%s: [PLAN01] record %lu does not read whole (%lu); nothing is written\n", kName,
               static_cast<unsigned long>(n), static_cast<unsigned long>(o));
      return o;
    }
    std::vector<MOVABLE> wanted;
    MovableAttributes(file, frsSize_, false, &wanted);
    ZKRESULT r = ZK_OK;
    for (const MOVABLE& w : wanted) {
      // Every segment of the attribute, through the list, decodes into one run list.
      NTFS_ATTRIBUTE* a = nullptr;
      r = file->OpenAttribute(ATTR_MODE_EITHER, w.type, w.nameLength, w.name.c_str(), w.id, &a);
      if (r != ZK_OK) {
        DbgPrint("%s: [PLAN02] attribute %lx of record %lu does not read whole (%lu); nothing is written\n", kName,
                 static_cast<unsigned long>(w.type), static_cast<unsigned long>(n), static_cast<unsigned long>(r));
        break;
      }
      std::uint32_t count = 0;
      const NTFS_RUN* runs = a->Runs(&count);
      std::uint64_t clusters = 0;
      for (std::uint32_t i = 0; i < count; ++i) clusters += runs[i].length;
      if (a->IsNonResident() && clusters * bytesPerCluster_ < a->GetAllocatedSize()) {
        DbgPrint("%s: [PLAN03] the runs of attribute %lx of record %lu cover less than its allocation; nothing is "
                 "written\n", kName, static_cast<unsigned long>(w.type), static_cast<unsigned long>(n));
        r = ERR_NTFS_TOO_FEW_CLUSTERS;
      }
      file->CloseAttribute(a);
      if (r != ZK_OK) break;
    }
    CloseFrs(file);
    if (r != ZK_OK) return r;
  }
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::MoveListBelow(NTFS_FRS* file, std::uint32_t end, bool* moved,
                                         std::vector<CLUSTER_RANGE>* leftBehind) {
  std::vector<CLUSTER_RANGE> old;
  if (ZKRESULT r = file->ListClusters(&old)) return r;
  bool above = false;
  for (const CLUSTER_RANGE& c : old) above |= std::uint64_t{c.first} + c.count > end;
  if (!above) return ZK_OK;
  // The list is written anew into clusters below the end (its runs then fit the record: one run
  // where the room has one). Its old clusters stay marked on the disk until the record no longer
  // names them; the new ones are marked before it does.
  std::uint32_t length = 0;
  const std::uint8_t* value = file->AttributeList(&length);
  const std::vector<std::uint8_t> copy(value, value + length);
  if (ZKRESULT r = file->ReplaceAttributeList(copy.data(), length)) return r;
  *moved = true;
  for (const CLUSTER_RANGE& c : old) volumeBitmap_->Set(c.first, c.count);
  if (leftBehind) {
    // In a batch the bitmap goes out with the batch's copies and the old clusters are given back
    // once the batch's records are down.
    leftBehind->insert(leftBehind->end(), old.begin(), old.end());
    return file->Write();
  }
  ZKRESULT r = WriteVolumeBitmap();
  if (r == ZK_OK) r = file->Write();
  if (r == ZK_OK)
    for (const CLUSTER_RANGE& c : old) volumeBitmap_->Clear(c.first, c.count);
  MarkVolumeBitmapChanged();
  return r;
}

ZKRESULT NTFS_FILESYSTEM::RelocateAbove(std::uint32_t end, PROGRESS* progress, std::uint32_t low,
                                         std::uint32_t high) {
  std::uint32_t shown = low;
  // Files move in batches, so that the syncs do not grow with their number. The copies of a
  // batch's files and the bitmap that marks their new places used go out as one group of unordered
  // writes while the files' records are held in memory; the journal takes the records in one write
  // once that group is on the disk (it waits for it), and they go to their places in the group of
  // the next batch. The clusters the files leave are given back in memory only then: the bitmap
  // that frees them goes out with or after the records, and a cut in between finds them whole in
  // the journal (without a journal, the records are synced first).
  const std::uint64_t mirrorBytes = std::max<std::uint64_t>(4 * frsSize_, bytesPerCluster_);
  std::optional<UNORDERED_WRITES> group;
  std::vector<CLUSTER_RANGE> leftInBatch;
  bool mirrorInBatch = false;
  const auto commitBatch = [&]() -> ZKRESULT {
    if (leftInBatch.empty() && HeldFrsCount() == 0) return ZK_OK;
    HoldFrsWrites(false);
    ZKRESULT r = leftInBatch.empty() ? ZK_OK : WriteVolumeBitmap();
    if (r == ZK_OK) r = UNORDERED_WRITES::Sync();
    if (r == ZK_OK) r = WriteHeldFrs();
    // Records the mirror holds too: the mirror follows them, and the boot sectors name the
    // mirror's first cluster where it moved (sector 0 is written after everything before it is
    // down; a cut before is mended by the recovery, which replays the journal and makes the mirror
    // and the boot sectors agree with the records).
    if (r == ZK_OK && mirrorInBatch) r = FollowMirroredRecord();
    if (r == ZK_OK && !HasFrsJournal()) r = UNORDERED_WRITES::Sync();
    if (r != ZK_OK) return r;
    for (const CLUSTER_RANGE& c : leftInBatch) volumeBitmap_->Clear(c.first, c.count);
    MarkVolumeBitmapChanged();
    leftInBatch.clear();
    mirrorInBatch = false;
    return ZK_OK;
  };
  // The way out: a stop between two files keeps what the batch moved; a failure forgets the held
  // records (the disk keeps the records of the last batch written, whole).
  const auto finish = [&](ZKRESULT r) -> ZKRESULT {
    HoldFrsWrites(false);
    if (r == ZK_OK || r == ERR_USER_CANCELLED || r == ERR_USER_SKIP) {
      if (ZKRESULT c = commitBatch()) r = c;
    }
    // The clusters the last files left go free on the disk too (the steps after the moves write
    // the map only up to the new end): a shrink run again after a cut finds them free.
    if (r == ZK_OK && group) r = WriteVolumeBitmap();
    if (r != ZK_OK && r != ERR_USER_CANCELLED && r != ERR_USER_SKIP) DropHeldFrs();
    if (group)
      if (ZKRESULT e = group->End(); r == ZK_OK) r = e;
    return r;
  };
  for (std::uint32_t n = 0; n < recordCount_; ++n) {
    // Between two files: the one before is whole in its new place (or held with its batch).
    const auto percent = static_cast<std::uint32_t>(low + std::uint64_t{high - low} * n / recordCount_);
    if (progress && percent != shown) {
      shown = percent;
      if (ZKRESULT r = progress->SetPercent(percent)) return finish(r);
    }
    if (!recordBitmap_->IsSet(n)) continue;
    NTFS_FRS* file = nullptr;
    if (ZKRESULT o = OpenFrs(n, FRS_MODE_READ_IN_USE, &file)) {
      // Extension records are reached through their base record.
      if (o == ERR_NTFS_EXTENSION_AS_BASE) continue;
      return finish(o);
    }
    std::vector<MOVABLE> wanted;
    MovableAttributes(file, frsSize_, true, &wanted);
    // The records besides the base one that the file may write: those its list names.
    std::vector<std::uint32_t> extensions;
    std::uint32_t listLength = 0;
    const std::uint8_t* list = file->AttributeList(&listLength);
    for (const ATTRIBUTE_LIST_ENTRY* e = list ? NextListEntry(list, listLength, nullptr) : nullptr; e;
         e = NextListEntry(list, listLength, e))
      if (e->segmentNumber != n) extensions.push_back(static_cast<std::uint32_t>(e->segmentNumber));
    std::sort(extensions.begin(), extensions.end());
    extensions.erase(std::unique(extensions.begin(), extensions.end()), extensions.end());
    // $MFT moves alone: the records after it are read and written where its record says it lies,
    // and its record may spread its runs over records it takes. So does a file whose records the
    // journal cannot take in one batch.
    const bool alone = n == FRS_MFT;
    const auto records = static_cast<std::uint32_t>(1 + extensions.size());
    const bool batched = !alone && records <= FrsHoldLimit();
    // Clusters that the batch's records stopped naming (replaced attribute lists) stay taken until
    // the batch is down; when they grow to a fair share of the room left below the end, the batch
    // goes down first, so that a shrink to the least still finds its room.
    const auto roomShort = [&] {
      if (!HasHeldClusterFrees() || end == 0) return false;
      const std::uint64_t room = end - volumeBitmap_->CountSet(0, end - 1, 0xFFFFFFFF);
      return HeldClusterFreeCount() * 8 >= room;
    };
    {
      ZKRESULT r = ZK_OK;
      if (!batched || HeldFrsCount() + records > FrsHoldLimit() || roomShort()) r = commitBatch();
      if (r == ZK_OK && !batched && group) {
        r = group->End();
        group.reset();
      }
      if (r != ZK_OK) {
        CloseFrs(file);
        return finish(r);
      }
    }
    if (batched && !group) group.emplace();
    HoldFrsWrites(batched);
    // The clusters a file leaves stay marked used on the disk until its records name the new
    // ones (marked used before them): a cut in between leaves clusters lost, never a file whose
    // clusters the bitmap gives away.
    std::vector<CLUSTER_RANGE> left;
    std::vector<NTFS_ATTRIBUTE*> moved;
    std::vector<std::u16string> movedNames;
    bool anyMoved = false;
    ZKRESULT r = ZK_OK;
    // The copies and the bitmap that marks their places used need no order among themselves:
    // both reach the disk, with one sync, before the records that name the copies (the batch's
    // group; a file moved alone has one of its own). The moved attributes are written a few at a
    // time: their handles hold slots of the file, which has 12.
    std::optional<UNORDERED_WRITES> copies;
    if (!batched) copies.emplace();
    auto commit = [&]() -> ZKRESULT {
      if (left.empty()) return ZK_OK;
      anyMoved = true;
      ZKRESULT c = ZK_OK;
      for (const CLUSTER_RANGE& x : left)
        if (ZKRESULT s = volumeBitmap_->Set(x.first, x.count); c == ZK_OK) c = s;
      if (!batched) {
        if (c == ZK_OK) c = WriteVolumeBitmap();
        if (ZKRESULT e = copies->End(); c == ZK_OK) c = e;
      }
      for (std::size_t i = 0; i < moved.size() && c == ZK_OK; ++i) {
        // An attribute spread over extension records that FlushRuns does not rewrite ($MFT's own
        // data) keeps its segments and their VCNs.
        std::uint32_t length = 0;
        const bool listed = file->AttributeList(&length) != nullptr;
        c = listed && moved[i] == mftData_ ? ERR_UNSUPPORTED_REQUEST : moved[i]->FlushRuns();
        if (c == ERR_UNSUPPORTED_REQUEST && listed) c = RewriteSegments(file, moved[i], movedNames[i]);
        // $MFT's own runs that no longer fit the records holding them are spread afresh over
        // extension records (neither step above wrote anything when it answered so).
        if (c == ERR_UNSUPPORTED_REQUEST && moved[i] == mftData_) c = moved[i]->SpreadMftRuns();
      }
      if (c == ZK_OK) c = file->Write();
      // Written (or held with the batch): the clusters left behind are free once the records are
      // down. Not written: both places stay marked, the old ones that the records on the disk still
      // name and the new ones that they may name already.
      if (c == ZK_OK && batched) {
        leftInBatch.insert(leftInBatch.end(), left.begin(), left.end());
      } else if (c == ZK_OK) {
        for (const CLUSTER_RANGE& x : left) volumeBitmap_->Clear(x.first, x.count);
      }
      MarkVolumeBitmapChanged();
      for (NTFS_ATTRIBUTE*& a : moved) file->CloseAttribute(a);
      moved.clear();
      movedNames.clear();
      left.clear();
      return c;
    };
    constexpr std::size_t kMovedAtOnce = 8;
    for (const MOVABLE& w : wanted) {
      // $Bad is cut, not moved. $MFT's data moves like any other attribute: its copy is made
      // before record 0 names it, and the records read and written from then on are the copy.
      if (n == FRS_BAD_CLUS && w.type == ATTR_DATA) continue;
      NTFS_ATTRIBUTE* a = nullptr;
      // An attribute the list names in an extension record may be resident there: nothing to move.
      r = file->OpenAttribute(ATTR_MODE_EITHER, w.type, w.nameLength, w.name.c_str(), w.id, &a);
      if (r != ZK_OK) break;
      if (!a->IsNonResident()) {
        file->CloseAttribute(a);
        continue;
      }
      const std::size_t before = left.size();
      r = RelocateAttribute(this, a, end, &left);
      if (left.size() != before) {
        moved.push_back(a);
        movedNames.push_back(w.name);
      }
      else file->CloseAttribute(a);
      if (r != ZK_OK) break;
      if (moved.size() >= kMovedAtOnce && (r = commit()) != ZK_OK) break;
    }
    if (r == ZK_OK) {
      r = commit();
      if (r == ZK_OK) r = MoveListBelow(file, end, &anyMoved, batched ? &leftInBatch : nullptr);
    } else if (!left.empty()) {
      // A move that failed: nothing more is written for this file; its old clusters stay marked.
      for (const CLUSTER_RANGE& x : left) volumeBitmap_->Set(x.first, x.count);
      MarkVolumeBitmapChanged();
      anyMoved = true;
    }
    for (NTFS_ATTRIBUTE* a : moved) file->CloseAttribute(a);
    CloseFrs(file);
    if (r == ZK_OK && anyMoved && std::uint64_t{n} * frsSize_ < mirrorBytes) {
      // A record the mirror holds changed: the mirror follows (at once for a file moved alone, after
      // the batch's records for the others), and the boot sectors name $MFT's and the mirror's
      // first clusters where they moved.
      if (batched) mirrorInBatch = true;
      else r = FollowMirroredRecord();
    }
    if (r != ZK_OK) {
      DbgPrint("%s: [SCLR101] error %lu in FRS[%lu]\n", kName, static_cast<unsigned long>(r), static_cast<unsigned long>(n));
      return finish(r);
    }
  }
  return finish(ZK_OK);
}

ZKRESULT NTFS_FILESYSTEM::FreeUnlistedMftExtensions(std::uint32_t* freed) {
  *freed = 0;
  if (!IsLoaded() || !mftFrs_) return ERR_NTFS_NOT_OPEN;
  if (!recordBitmap_) return ERR_NTFS_NO_BITMAP;
  std::vector<std::uint32_t> listed;
  std::uint32_t listLength = 0;
  const std::uint8_t* list = mftFrs_->AttributeList(&listLength);
  for (const ATTRIBUTE_LIST_ENTRY* e = list ? NextListEntry(list, listLength, nullptr) : nullptr; e;
       e = NextListEntry(list, listLength, e))
    listed.push_back(e->segmentNumber);
  std::vector<std::uint32_t> unlisted, unused;
  std::vector<std::uint8_t> record(frsSize_);
  for (std::uint32_t n = 1; n < recordCount_; ++n) {
    if (!recordBitmap_->IsSet(n)) continue;
    if (ReadFrs(n, record.data(), false) != ZK_OK) continue;  // the check judges a record that does not read
    const FILE_RECORD_HEADER* header = RecordHeader(record.data());
    if (std::memcmp(header->magic, "FILE", 4) != 0) continue;
    // A record from 16 on whose bit was set for an extension record the cut kept from being
    // written: the bit goes, the record stays as it is.
    if (!(header->flags & FRS_FLAG_IN_USE)) {
      if (n >= kSystemRecords) unused.push_back(n);
      continue;
    }
    const std::uint64_t baseReference = header->baseRecord;
    if (baseReference == 0 || (baseReference & 0xFFFFFFFFFFFFull) != FRS_MFT) continue;
    if (std::find(listed.begin(), listed.end(), n) == listed.end()) unlisted.push_back(n);
  }
  if (unlisted.empty() && unused.empty()) return ZK_OK;
  for (const std::uint32_t n : unlisted)
    if (ZKRESULT r = FreeFrs(n)) return r;
  for (const std::uint32_t n : unused)
    if (ZKRESULT r = FreeFrs(n)) return r;
  if (ZKRESULT r = WriteMftBitmap()) return r;
  *freed = static_cast<std::uint32_t>(unused.size());
  for (const std::uint32_t n : unlisted) {
    if (ZKRESULT r = ReadFrs(n, record.data(), false)) return r;
    auto* header = reinterpret_cast<FILE_RECORD_HEADER*>(record.data());
    header->flags = static_cast<std::uint16_t>(header->flags & ~FRS_FLAG_IN_USE);
    if (ZKRESULT r = WriteFrs(n, record.data())) return r;
    ++*freed;
  }
  DbgPrint("%s: %lu records marked used that no file holds are free again\n", kName,
           static_cast<unsigned long>(*freed));
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::FollowMirroredRecord() {
  auto* boot = reinterpret_cast<NTFS_BOOT_SECTOR*>(boot_);
  std::uint32_t mirror = 0, lcn = 0, left = 0;
  // The mirror where the boot sector still names it gets the records too, so that it matches
  // $MFT until the boot sector names its new place.
  if (ZKRESULT r = Step("WMIRR01", UpdateMftMirror(&mirror))) return r;
  if (mirror != boot->mftMirrorLcn) {
    std::vector<std::uint8_t> records(std::max(4 * frsSize_, bytesPerCluster_));
    const auto clusters = static_cast<std::uint32_t>(records.size() / bytesPerCluster_);
    ZKRESULT r = Step("WMIRR01", ReadClusters(mirror, clusters, records.data()));
    if (r == ZK_OK) r = Step("WMIRR01", WriteClusters(static_cast<std::uint32_t>(boot->mftMirrorLcn), clusters, records.data()));
    if (r != ZK_OK) return r;
  }
  if (ZKRESULT r = Step("WMFT104", mftData_->LookupVcn(0, &lcn, &left))) return r;
  if (boot->mftLcn == lcn && boot->mftMirrorLcn == mirror) return ZK_OK;
  boot->mftLcn = lcn;
  boot->mftMirrorLcn = mirror;
  // The backup (in the sector after the volume) first, then sector 0; while a resize journals its
  // records that sector holds its marker, and the backup is put back when the resize ends.
  PI* pi = GetPI();
  if (pi && !frsJournal_ && !backupBootHeld_ && boot->totalSectors < pi->sectorCount)
    if (ZKRESULT r = Step("BOOT201", WriteSectors(boot_, static_cast<std::uint32_t>(boot->totalSectors), 1))) return r;
  return Step("BOOT106", WriteSectors(boot_, 0, 1));
}

ZKRESULT NTFS_FILESYSTEM::ShrinkTo(std::uint32_t sectors, bool keepPartition, PROGRESS* progress) {
  PI* pi = GetPI();
  const std::uint32_t spc = GetSectorsPerCluster();
  if (!pi || spc == 0 || sectors < 2) return ERR_INVALID_PARAMETER;  // the volume is loaded once first
  const std::uint32_t clusters = (sectors - 1) / spc;
  if (ZKRESULT r = Step("INIT102", InitEx(clusters, 0, 1, 1, 2))) return r;
  const auto oldClusters = static_cast<std::uint32_t>(clusterCount_);
  const std::uint32_t bits = Round64(clusters);
  const std::uint32_t bytes = bits / 8;
  const std::uint32_t needed = (bytes + bytesPerCluster_ - 1) / bytesPerCluster_;

  // The plan, nothing written yet: the clusters in use above the new end (but $Bad's) must find
  // room below it with room to spare. $MFT's data moves with the files (spread over extension
  // records, each segment keeps its VCNs).
  std::uint32_t usedAbove = volumeBitmap_->CountSet(clusters, oldClusters - 1, 0xFFFFFFFF);
  {
    NTFS_FRS* badFile = nullptr;
    NTFS_ATTRIBUTE* bad = nullptr;
    if (ZKRESULT r = Step("IBADC01", OpenBadClusters(&badFile, &bad))) return r;
    std::uint32_t count = 0;
    const NTFS_RUN* badRuns = bad->Runs(&count);
    for (std::uint32_t i = 0; i < count; ++i)
      if (badRuns[i].lcn != LCN_HOLE_READ && badRuns[i].lcn != LCN_HOLE_MADE && badRuns[i].lcn >= clusters)
        usedAbove -= std::min(usedAbove, badRuns[i].length);
    CloseBadClusters(badFile, bad);
  }
  const std::uint32_t freeBelow = volumeBitmap_->CountClear(0, clusters - 1, 0xFFFFFFFF);
  if (std::uint64_t{usedAbove} + needed + kShrinkSpare > freeBelow) {
    DbgPrint("%s: [IBITM04] %lu clusters above the new end, %lu free below it\n", kName,
             static_cast<unsigned long>(usedAbove), static_cast<unsigned long>(freeBelow));
    return kErrNoRoomToShrink;
  }
  // Every file and every attribute it has, through every list, must read whole before the first
  // write: a shape the moves could not follow is refused with the disk as it was.
  if (ZKRESULT r = PlanRelocation()) return r;
  if (progress) progress->SetTextId(MSG_SHRINKING);
  if (ZKRESULT r = Percent(progress, 10)) return r;
  reserved_.Add(clusters, oldClusters - clusters);
  // The partition marked, its marker in the last sector (the partition keeps its size until the
  // volume has the new one).
  RESIZE_MARK mark;
  ZKRESULT r = ZK_OK;
  if (!keepPartition) r = MarkPartition(this, pi, &mark, kShrinkBatch, kShrinkSpare / 2);
  if (r == ZK_OK) r = WriteMarker(this, pi, pi->sectorCount, sectors, &mark);

  // The moves: every file's record names its new clusters once their data is there; until the
  // boot sector changes, the volume is whole at its old size.
  if (r == ZK_OK) r = RelocateAbove(clusters, progress, 10, 90);
  if (r == ERR_USER_CANCELLED || r == ERR_USER_SKIP) {
    // Stopped between two files: the clusters the moved ones left are given back, and the volume
    // stays whole at its old size.
    const ZKRESULT stopped = r;
    r = WriteVolumeBitmap();
    if (r == ZK_OK) r = UpdateMftMirror(nullptr);
    reserved_.Clear();
    const ZKRESULT closed = UnInit();
    SetFrsJournal(nullptr, nullptr);
    DbgPrint("%s: stopped by the user while files moved; the volume keeps its size\n", kName);
    return EndMark(this, pi, &mark, r != ZK_OK ? r : closed != ZK_OK ? closed : stopped);
  }
  if (progress) progress->DisallowCancel();

  // $Bad cut to the new end.
  if (r == ZK_OK) {
    NTFS_FRS* badFile = nullptr;
    NTFS_ATTRIBUTE* bad = nullptr;
    r = Step("SBADC01", OpenBadClusters(&badFile, &bad));
    if (r == ZK_OK && bad->GetAllocatedSize() / bytesPerCluster_ > clusters) {
      r = Step("SBADC01", bad->Truncate(clusters));
      const std::uint64_t size = std::uint64_t{clusters} * bytesPerCluster_;
      if (r == ZK_OK) r = Step("SBADC02", bad->SetSizes(size, size, std::min(bad->GetInitializedSize(), size), true));
      if (r == ZK_OK) r = Step("SBADC02", bad->FlushRuns());
      if (r == ZK_OK) r = Step("SBADC03", badFile->Write());
    }
    if (badFile) CloseBadClusters(badFile, bad);
  }
  // $Bitmap: its clusters past what the smaller map needs are freed, the bits past the new end up
  // to the map's 64-bit end set, the map written before record 6 gives its new size.
  if (r == ZK_OK && bitmapData_->GetAllocatedSize() / bytesPerCluster_ > needed)
    r = Step("SBITM01", bitmapData_->Truncate(needed));
  if (r == ZK_OK) r = volumeBitmap_->Clear(clusters, oldClusters - clusters);
  if (r == ZK_OK) r = volumeBitmap_->Set(clusters, bits - clusters);
  if (r == ZK_OK) r = Step("SBITM02", bitmapData_->SetSizes(bytes, ~std::uint64_t{0}, bytes, true));
  if (r == ZK_OK) r = Step("SBITM03", bitmapData_->WriteBitmap(volumeBitmap_, bits));
  if (r == ZK_OK) r = Step("SBITM04", bitmapData_->FlushRuns());
  if (r == ZK_OK) r = Step("SBITM04", bitmapFrs_->Write());
  if (r == ZK_OK) {
    clusterCount_ = clusters;
    stateFlags_ &= ~kStateVolumeBitmapChanged;
  }
  if (r == ZK_OK) Percent(progress, 95);
  // The mirror of the first records (record 1 may have moved) and the boot sectors: the backup in
  // the new last sector, then sector 0; the partition follows.
  std::uint32_t mirror = 0;
  if (r == ZK_OK) r = Step("WMIRR01", UpdateMftMirror(&mirror));
  if (r == ZK_OK) {
    auto* boot = reinterpret_cast<NTFS_BOOT_SECTOR*>(boot_);
    boot->totalSectors = std::uint64_t{sectors} - 1;
    boot->mftMirrorLcn = mirror;
    r = Step("BOOT201", WriteSectors(boot_, sectors - 1, 1));
    if (r == ZK_OK) r = Step("BOOT106", WriteSectors(boot_, 0, 1));
    // Unmarked, a copy in the partition's last sector too, where the tools look until the
    // partition shrinks (marked, the marker stays there until then).
    if (r == ZK_OK && !keepPartition && !mark.marked && pi->sectorCount > sectors)
      r = Step("BOOT201", WriteSectors(boot_, pi->sectorCount - 1, 1));
  }
  // Marked, the partition takes the new size with the marker left past its end: the own type is
  // kept beside the new last sector first.
  if (r == ZK_OK && mark.marked && pi->sectorCount > sectors)
    r = KeepOwnType(this, OwnTypePlace(this, sectors, clusters), sectors, mark.typeByte, &mark.keptFor);
  reserved_.Clear();
  const ZKRESULT closed = UnInit();
  SetFrsJournal(nullptr, nullptr);
  if (r == ZK_OK) r = closed;
  if (r == ZK_OK && !keepPartition) r = Step("SSETP01", SetPartitionSize(pi, sectors));
  return EndMark(this, pi, &mark, r);
}

namespace {

bool IsNtfsBoot(const std::uint8_t* sector) {
  return std::memcmp(sector + 3, "NTFS    ", 8) == 0 && sector[510] == 0x55 && sector[511] == 0xAA;
}

// Whether a grow to `sectors` had written $Bitmap for its new cluster count (`boot`: the volume's
// boot sector as it stands).
bool GrowWritten(PI* pi, std::uint32_t sectors, const NTFS_BOOT_SECTOR& boot) {
  NTFS_FILESYSTEM volume(pi);
  bool written = false;
  // Loaded with room up to the new size: $Bitmap's record may already name clusters of the added
  // room, which the old cluster count does not reach. A cluster size the load refuses gives no room.
  const std::uint32_t spc = boot.sectorsPerCluster;
  const std::uint32_t room = spc != 0 && (spc & (spc - 1)) == 0 ? (sectors - 1) / spc : 0;
  if (volume.InitEx(room, 0, 1, 1, 2) == ZK_OK && volume.GetSectorsPerCluster()) {
    const std::uint32_t clusters = (sectors - 1) / volume.GetSectorsPerCluster();
    NTFS_FRS* frs = nullptr;
    NTFS_ATTRIBUTE* data = nullptr;
    if (clusters > volume.GetClusterCount() &&
        volume.OpenFrsAttribute(FRS_BITMAP, ATTR_DATA, 0, nullptr, &frs, &data) == ZK_OK) {
      written = data->GetValueSize() >= Round64(clusters) / 8;
      volume.CloseFrsAttribute(frs, data);
    }
  }
  volume.UnInit();
  return written;
}

// Whether a shrink to `sectors` had moved every file and begun to cut $Bad (the step after the
// moves): $Bad no longer reaches past the new cluster count.
bool ShrinkCutBegun(PI* pi, std::uint32_t sectors) {
  NTFS_FILESYSTEM volume(pi);
  bool begun = false;
  if (volume.InitEx(0, 0, 1, 1, 2) == ZK_OK && volume.GetSectorsPerCluster()) {
    const std::uint32_t clusters = (sectors - 1) / volume.GetSectorsPerCluster();
    NTFS_FRS* frs = nullptr;
    NTFS_ATTRIBUTE* bad = nullptr;
    static const char16_t kBad[] = u"$Bad";
    if (clusters < volume.GetClusterCount() &&
        volume.OpenFrsAttribute(FRS_BAD_CLUS, ATTR_DATA, 4, kBad, &frs, &bad) == ZK_OK) {
      begun = bad->GetAllocatedSize() <= std::uint64_t{clusters} * volume.GetBytesPerCluster();
      volume.CloseFrsAttribute(frs, bad);
    }
  }
  volume.UnInit();
  return begun;
}

// One entry of the record journal (its first sector at `entry`, `room` bytes from there to the
// journal's end) written again to its record; false when the entry is not whole.
bool ReplayJournalEntry(zkhandle h, PI* pi, const std::uint8_t* entry, std::size_t room, ZKRESULT* result) {
  const auto* e = reinterpret_cast<const NTFS_RECORD_JOURNAL*>(entry);
  if (room < kSectorSize || std::memcmp(e->signature, kJournalSignature, sizeof e->signature) != 0) return false;
  const std::uint32_t n = e->sectorCount;
  if (n < 1 || n > kJournalTargets || std::size_t{n + 1} * kSectorSize > room ||
      e->crc != MoveMarkerCrcContinue(MoveMarkerCrc(e, offsetof(NTFS_RECORD_JOURNAL, crc)), entry + kSectorSize,
                                      std::size_t{n} * kSectorSize))
    return false;
  // The sectors go in runs: a record's sectors lie together unless a cluster boundary parts them.
  for (std::uint32_t i = 0; i < n && *result == ZK_OK;) {
    if (e->sectors[i] >= pi->sectorCount) {
      ++i;
      continue;
    }
    std::uint32_t run = 1;
    while (i + run < n && e->sectors[i + run] == e->sectors[i] + run && e->sectors[i + run] < pi->sectorCount) ++run;
    *result = zkLogWrite(h, e->sectors[i], entry + std::size_t{i + 1} * kSectorSize, run);
    i += run;
  }
  if (*result == ZK_OK)
    DbgPrint("%s: record %lu written again from the journal\n", kName, static_cast<unsigned long>(e->record));
  return true;
}

// The records of the journal's batch written again, when the batch is whole (one whose write was
// cut short replays nothing: none of its records was written yet). A journal of a single entry
// is replayed as such.
ZKRESULT ReplayRecordJournal(zkhandle h, PI* pi, std::uint32_t first, std::uint32_t length) {
  if (length < 2 || length > kJournalMaxSectors + 128) return ZK_OK;  // a cluster of 64 KiB rounds it up
  std::vector<std::uint8_t> j(std::size_t{length} * kSectorSize);
  if (zkLogRead(h, first, j.data(), length) != ZK_OK) return ZK_OK;
  ZKRESULT r = ZK_OK;
  const auto* b = reinterpret_cast<const NTFS_JOURNAL_BATCH*>(j.data());
  if (std::memcmp(b->signature, kBatchSignature, sizeof b->signature) != 0) {
    ReplayJournalEntry(h, pi, j.data(), j.size(), &r);
    return r;
  }
  const std::uint32_t sectors = b->sectors;
  if (sectors < 2 || sectors > length ||
      b->crc != MoveMarkerCrcContinue(MoveMarkerCrc(b, offsetof(NTFS_JOURNAL_BATCH, crc)), j.data() + kSectorSize,
                                      std::size_t{sectors - 1} * kSectorSize))
    return ZK_OK;
  std::size_t at = kSectorSize;
  const std::size_t end = std::size_t{sectors} * kSectorSize;
  // The records of a batch need no order among themselves; they are all down when this answers.
  UNORDERED_WRITES replayed;
  for (std::uint32_t n = 0; n < b->records && r == ZK_OK; ++n) {
    const auto* e = reinterpret_cast<const NTFS_RECORD_JOURNAL*>(j.data() + at);
    if (!ReplayJournalEntry(h, pi, j.data() + at, end - at, &r)) break;
    at += std::size_t{e->sectorCount + 1} * kSectorSize;
  }
  if (ZKRESULT d = replayed.End(); r == ZK_OK) r = d;
  return r;
}

// Set while the recovery runs a shrink again: that shrink's own failure is not recovered by a
// shrink once more.
bool g_finishingShrink = false;

// Why the recovery left the partition marked, as the debug log has it.
std::string g_refusal;

// The recovery keeps the partition's mark: the reason goes to the debug log and is kept for the
// user (ntfsRecoveryRefusal).
void Refuse(const char* what, ZKRESULT code) {
  // A code's text that takes arguments is left out: only the number is given.
  const char* said = zk::ErrorTextSignature(code).empty() ? zk::ErrorTextCp932(code) : "";
  char text[400];
  std::snprintf(text, sizeof text, "%s (error %lu%s%s); the partition stays marked", what,
                static_cast<unsigned long>(code), *said ? ": " : "", said);
  g_refusal = text;
  DbgPrint("%s: %s\n", kName, text);
}

ZKRESULT Recover(zkhandle h, PI* pi, bool* recovered) {
  std::uint8_t first[kSectorSize], last[kSectorSize], other[kSectorSize];
  if (ZKRESULT r = zkLogRead(h, 0, first, 1)) return r;
  if (!IsNtfsBoot(first)) return ZK_OK;  // not a volume of ours: it stays marked
  if (ZKRESULT r = zkLogRead(h, pi->sectorCount - 1, last, 1)) return r;
  const auto* boot = reinterpret_cast<const NTFS_BOOT_SECTOR*>(first);
  const auto* m = reinterpret_cast<const NTFS_RESIZE_MARKER*>(last);
  const bool marker = std::memcmp(m->signature, kMarkerSignature, sizeof m->signature) == 0 &&
                      m->crc == MoveMarkerCrc(m, offsetof(NTFS_RESIZE_MARKER, crc));
  // A change of the files made as one step whose journal was committed is made whole from it
  // first; one cut before that left the volume as it was. A journal that fails its checksum leaves
  // the partition marked.
  if (marker && m->oldSectors == pi->sectorCount && m->newSectors == pi->sectorCount && m->journalSectors == 0 &&
      pi->disk && pi->startSector <= 0xFFFFFFFFu - pi->sectorCount) {
    const auto start = static_cast<std::uint32_t>(pi->startSector);
    const std::uint32_t span = ntfsChangeJournalSpan(pi->sectorCount);
    if (FindSwitchJournal(pi->disk, start, span)) {
      bool replayed = false;
      if (ZKRESULT r = ReplaySwitchJournal(pi->disk, start, span, &replayed)) {
        Refuse("the journal of the interrupted change does not replay", r);
        return r == ERR_DATA_CRC ? ZK_OK : r;
      }
      DbgPrint("%s: the interrupted change of the volume's files is finished from its journal\n", kName);
    }
  }
  // A change of the files marks the partition before its mark is down and after the mark left
  // again: the change type sector keeps the partition's own type for those moments.
  const bool changeMark = marker && m->oldSectors == pi->sectorCount && m->newSectors == pi->sectorCount &&
                          m->journalSectors == 0 && pi->sectorCount >= 3;
  // A resize keeps it there too, for the partition's size or, before its marker is down, for the
  // size the volume's boot sector gives (a grow's partition may have its new size already).
  std::uint8_t keptType = 0;
  std::uint32_t keptAt = 0;
  if (!marker) {
    const std::uint64_t volumeSectors = boot->totalSectors.Get() + 1;
    for (const std::uint64_t sectors : {std::uint64_t{pi->sectorCount}, volumeSectors}) {
      if (keptType || sectors < 3 || sectors > pi->sectorCount) continue;
      const auto size = static_cast<std::uint32_t>(sectors);
      if (zkLogRead(h, ChangeTypeSector(size), other, 1) != ZK_OK) continue;
      keptType = ReadChangeType(other, boot->serialNumber.Get(), size);
      keptAt = ChangeTypeSector(size);
    }
  }
  std::uint8_t type = 0x07;
  std::uint32_t newSectors = 0;
  const bool shrinking = marker && m->newSectors < m->oldSectors;
  if (marker || keptType) {
    // The partition's own type, unless the marker names one that would hide the volume or take it
    // for something else (empty, the in-progress type itself, an extended partition): NTFS's own.
    const std::uint8_t own = marker ? m->typeByte : keptType;
    switch (own) {
      case 0x00: case kInProgressType: case 0x05: case 0x0F: case 0x85:
        DbgPrint("%s: the marker's type %02X is not given back; the partition takes %02X\n", kName,
                 static_cast<unsigned>(own), static_cast<unsigned>(type));
        break;
      default:
        type = own;
    }
  }
  if (marker) {
    newSectors = m->newSectors;
    // The records last handed to the journal are written again whole: a write of one cut inside
    // its sectors is completed, a finished one is written as it stands.
    if (ZKRESULT r = ReplayRecordJournal(h, pi, m->journalSector, m->journalSectors)) return r;
  }
  // A shrink whose boot sector of the new size reached the new last sector is finished: sector 0
  // takes it and the partition the new size.
  bool shrunk = false;
  if (newSectors >= 2 && newSectors < pi->sectorCount) {
    if (ZKRESULT r = zkLogRead(h, newSectors - 1, other, 1)) return r;
    const auto* b = reinterpret_cast<const NTFS_BOOT_SECTOR*>(other);
    shrunk = IsNtfsBoot(other) && b->totalSectors == newSectors - 1 && b->serialNumber == boot->serialNumber;
  }
  const auto* lastBoot = reinterpret_cast<const NTFS_BOOT_SECTOR*>(last);
  // What takes the place of the marker (the partition's new size, the backup boot sector in its
  // last sector) comes after the volume's own repairs below: a recovery cut before its end finds
  // the marker again and runs once more, with every repair a shrink needs.
  bool sizeLeft = false, backupLeft = false;
  if (shrunk) {
    if (ZKRESULT r = zkLogWrite(h, 0, other, 1)) return r;
    sizeLeft = true;
  } else if (!marker && IsNtfsBoot(last) && lastBoot->serialNumber == boot->serialNumber &&
             lastBoot->totalSectors == pi->sectorCount - 1 && boot->totalSectors < lastBoot->totalSectors) {
    // A grow that had written the boot sector of the new size to the partition's last sector.
    if (ZKRESULT r = zkLogWrite(h, 0, last, 1)) return r;
    DbgPrint("%s: the interrupted grow to %lu sectors is finished\n", kName, static_cast<unsigned long>(pi->sectorCount));
  } else if (marker && newSectors >= 2 && newSectors < m->oldSectors && newSectors < pi->sectorCount &&
             !g_finishingShrink && ShrinkCutBegun(pi, newSectors)) {
    // Every file had moved and $Bad was being cut: the shrink runs again, finding nothing left to
    // move, and ends as it would have (the partition takes the new size).
    // Clusters a cut left marked that no record names (the old and the new place of a file caught
    // in between) are given back first: the shrink counts on the room they leave.
    {
      NTFS_FILESYSTEM volume(pi);
      volume.HoldBackupBoot(marker);
      std::uint32_t given = 0;
      ZKRESULT g = volume.InitEx(0, 0, 1, 1, 2);
      if (g == ZK_OK) g = volume.FreeUnlistedMftExtensions(&given);
      if (g == ZK_OK) g = volume.GiveBackUnnamedClusters(&given);
      if (ZKRESULT c = volume.UnInit(); g == ZK_OK) g = c;
      if (g != ZK_OK)
        DbgPrint("%s: the clusters the shrink left are kept (%lu)\n", kName, static_cast<unsigned long>(g));
    }
    g_finishingShrink = true;
    g_savedType = type;
    NTFS_FILESYSTEM volume(pi);
    const ZKRESULT r = volume.GrowTo(newSectors, false, nullptr);
    g_finishingShrink = false;
    g_savedType = 0;
    if (r != ZK_OK) {
      Refuse("the interrupted shrink does not finish", r);
      return ZK_OK;
    }
    DbgPrint("%s: the interrupted shrink to %lu sectors is finished\n", kName, static_cast<unsigned long>(newSectors));
  } else if (const std::uint32_t grownTo =
                 marker ? (newSectors > m->oldSectors && newSectors == pi->sectorCount ? newSectors : 0)
                        : (boot->totalSectors + 1 < pi->sectorCount ? pi->sectorCount : 0);
             grownTo != 0 && GrowWritten(pi, grownTo, *boot)) {
    // A grow whose $Bitmap already covers the new clusters ($Bad was lengthened before it, and its
    // added clusters may lie in the added room): only the boot sectors of the new size were left
    // to write. Without a marker: the grow was cut inside its write of the backup boot sector over
    // the marker, and the partition has the new size.
    newSectors = grownTo;
    auto* b = reinterpret_cast<NTFS_BOOT_SECTOR*>(first);
    b->totalSectors = std::uint64_t{newSectors} - 1;
    if (ZKRESULT r = zkLogWrite(h, newSectors - 1, first, 1)) return r;
    if (ZKRESULT r = zkLogWrite(h, 0, first, 1)) return r;
    DbgPrint("%s: the interrupted grow to %lu sectors is finished\n", kName, static_cast<unsigned long>(newSectors));
  } else {
    // The volume is whole at the size its boot sector gives: its backup goes back (in place of
    // the marker), also in the partition's last sector where a volume smaller than its partition
    // is looked for; both once the volume is repaired.
    backupLeft = true;
  }
  // The volume as its boot sector now gives it: the mirror gets $MFT's first records as they
  // stand, and the boot sectors name the clusters where records 0 and 1 say $MFT and the mirror
  // lie (a cut may have come between a record the mirror holds and the mirror or the boot sector).
  {
    NTFS_FILESYSTEM volume(pi);
    volume.HoldBackupBoot(marker);
    ZKRESULT r = volume.InitEx(0, 0, 1, 1, 2);
    if (r == ZK_OK) r = volume.FollowMirroredRecord();
    // A grow cut after its new bits reached $Bitmap but before the boot sector named the new size:
    // the bits past the volume's last cluster are set again.
    bool padded = false;
    if (r == ZK_OK) r = volume.SetBitmapPadding(&padded);
    // A shrink cut between a file's new place and its record, or between the record and the
    // bitmap, left the clusters of one of the two places marked used and named by no record:
    // they are free again.
    std::uint32_t given = 0;
    // A cut while $MFT's runs were spread afresh may have left extension records of $MFT that
    // record 0 does not name; freed first, the clusters they name count as unnamed below.
    if (r == ZK_OK && shrinking)
      if (ZKRESULT f = volume.FreeUnlistedMftExtensions(&given))
        DbgPrint("%s: the extension records the shrink left are kept (%lu)\n", kName, static_cast<unsigned long>(f));
    if (r == ZK_OK && shrinking)
      if (ZKRESULT g = volume.GiveBackUnnamedClusters(&given))
        DbgPrint("%s: the clusters the shrink left are kept (%lu); the check finds them\n", kName,
                 static_cast<unsigned long>(g));
    const ZKRESULT closed = volume.UnInit();
    if (r == ZK_OK) r = closed;
    if (r != ZK_OK) {
      Refuse("the volume does not load or cannot be repaired", r);
      return ZK_OK;
    }
  }
  // Sector 0 as the repairs left it (they may have named $MFT's or the mirror's new place) is the
  // backup's content.
  if (sizeLeft || backupLeft)
    if (ZKRESULT r = zkLogRead(h, 0, first, 1)) return r;
  if (sizeLeft) {
    if (ZKRESULT r = zkLogWrite(h, newSectors - 1, first, 1)) return r;
    if (ZKRESULT r = SetPartitionSize(pi, newSectors)) return r;
    DbgPrint("%s: the interrupted shrink to %lu sectors is finished\n", kName, static_cast<unsigned long>(newSectors));
  }
  // The marker of a change leaves below: the type it keeps goes to the change type sector first.
  if (changeMark && backupLeft) {
    const NTFS_CHANGE_TYPE t = MakeChangeType(boot->serialNumber.Get(), pi->sectorCount, type);
    if (ZKRESULT r = zkLogWrite(h, ChangeTypeSector(pi->sectorCount), &t, 1)) return r;
  }
  if (backupLeft) {
    if (boot->totalSectors < pi->sectorCount)
      if (ZKRESULT r = zkLogWrite(h, static_cast<std::uint32_t>(boot->totalSectors), first, 1)) return r;
    if (boot->totalSectors != pi->sectorCount - 1)
      if (ZKRESULT r = zkLogWrite(h, pi->sectorCount - 1, first, 1)) return r;
    DbgPrint("%s: the interrupted resize left the volume whole at %lu sectors\n", kName,
             static_cast<unsigned long>(boot->totalSectors + 1));
  }
  if (ZKRESULT r = SetPartitionType(pi, type, FS_NTFS)) return r;
  *recovered = true;
  if ((changeMark && backupLeft) || keptType) {
    const std::uint8_t zero[kSectorSize] = {};
    if (ZKRESULT r = zkLogWrite(h, keptType ? keptAt : ChangeTypeSector(pi->sectorCount), zero, 1))
      DbgPrint("%s: the change type sector is left (%lu)\n", kName, static_cast<unsigned long>(r));
  }
  return ZK_OK;
}

}  // namespace

ZKRESULT ntfsRecoverInterrupted(PI* pi, bool* recovered) {
  if (!pi || !recovered) return ERR_INVALID_PARAMETER;
  *recovered = false;
  g_refusal.clear();
  if (pi->sectorCount < 2) return ZK_OK;
  zkhandle h = 0;
  if (ZKRESULT r = zkLogOpen(pi, &h)) return r;
  const ZKRESULT r = Recover(h, pi, recovered);
  zkLogClose(h);
  if (r != ZK_OK && g_refusal.empty()) Refuse("the recovery stopped", r);
  return r;
}

const char* ntfsRecoveryRefusal() { return g_refusal.c_str(); }

ZKRESULT ntfsResize(PI* pi, std::uint32_t sectors, std::uint32_t keep, std::uint32_t flags) {
  if (!pi) return ERR_INVALID_PARAMETER;
  std::unique_ptr<PROGRESS> level(new PROGRESS);
  if (!level) return ERR_OUT_OF_MEMORY;
  level->AllowCancel();
  NTFS_FILESYSTEM volume(pi);
  const ZKRESULT r = volume.GrowTo(sectors, keep != 0, level.get(), (flags & kResizeScan) != 0);
  // The volume has its new size: a cancel answered now changes nothing.
  level->Done();
  return r;
}
