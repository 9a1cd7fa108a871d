// ntfsFormat: an empty NTFS volume of version 1.2. The volume is laid out in memory: the cluster
// bitmap, the sixteen system records, $LogFile, $AttrDef, $UpCase and the root's index block; each
// is written in whole runs of clusters, the records and their mirror after the data they describe,
// and the two boot sectors last.
#include "engine/fs/ntfs/ntfs_format.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/partition_handles.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/format_start.h"
#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/ntfs_boot_image.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "engine/fs/ntfs/ntfs_security_descriptor.h"
#include "engine/fs/ntfs/ntfs_sizes.h"
#include "engine/fs/ntfs/ntfs_times.h"
#include "engine/fs/ntfs/update_sequence.h"
#include "foundation/code_page.h"
#include "foundation/date_time.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/progress.h"

using namespace ntfs;

namespace {

inline constexpr std::uint32_t MSG_TESTING_BAD_SECTORS = 427;
inline constexpr std::uint32_t MSG_CREATING_STRUCTURES = 440;

inline constexpr std::uint32_t kFrsSize = 1024;
inline constexpr std::uint32_t kFrsSectors = kFrsSize / ntfs::kSectorSize;
inline constexpr std::uint32_t kIndexBlockSize = 4096;
inline constexpr std::uint32_t kMftBytes = kSystemRecords * kFrsSize;
inline constexpr std::uint32_t kMirroredRecords = 4;
inline constexpr std::uint32_t kBootBytes = 8192;        // $Boot: the first 16 sectors
inline constexpr std::uint32_t kMftBitmapOffset = 8192;  // the record bitmap's cluster
inline constexpr std::uint32_t kAttrDefBytes = 36000;
inline constexpr std::uint32_t kUpCaseBytes = 65536 * 2;
inline constexpr std::uint32_t kLogPageSize = 4096;
inline constexpr std::uint32_t kLogHeadPages = 5;
inline constexpr std::uint16_t kRestartVolumeIsClean = 0x0002;
inline constexpr std::uint32_t kMaxBadRuns = 100;
inline constexpr std::uint32_t kMoveWindow = 63;  // sectors a start may move past bad ones
inline constexpr std::uint32_t kQuickTestMft = 64;
inline constexpr std::uint32_t kQuickTestMirror = 8800;
inline constexpr std::uint32_t kHiddenSystem = 0x06;
inline constexpr std::uint32_t kFileNameIndexView = 0x10000000;  // the directory bit of $FILE_NAME flags
inline constexpr std::uint16_t kRootSequence = FRS_ROOT;

// One run of a non-resident attribute; a hole has no clusters on disk.
struct RUN {
  std::uint32_t lcn;
  std::uint32_t length;
  bool hole;
};

// The security descriptor kind of each system record (1 file with data, 2 no data, 3 a directory).
constexpr std::uint8_t kSecurityKind[kSystemRecords] = {1, 1, 1, 2, 1, 3, 1, 1, 1, 3, 1, 2, 2, 2, 2, 2};
constexpr std::u16string_view kSystemNames[11] = {u"$MFT",    u"$MFTMirr", u"$LogFile", u"$Volume", u"$AttrDef", u".",
                                                  u"$Bitmap", u"$Boot",    u"$BadClus", u"$Quota",  u"$UpCase"};
// The order of the root's entries: the upper-case order of the names.
constexpr std::uint32_t kIndexOrder[11] = {4, 8, 6, 7, 2, 0, 1, 9, 10, 3, 5};

struct ATTRIBUTE_DEFINITION {
  std::u16string_view name;
  std::uint32_t type;
  std::uint32_t flags;
  std::uint64_t minimum;
  std::uint64_t maximum;
};
inline constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
constexpr ATTRIBUTE_DEFINITION kAttributeDefinitions[] = {
    {u"$STANDARD_INFORMATION", 0x10, 0x40, 48, 48},
    {u"$ATTRIBUTE_LIST", 0x20, 0x80, 0, kNoLimit},
    {u"$FILE_NAME", 0x30, 0x42, 68, 578},
    {u"$VOLUME_VERSION", 0x40, 0x40, 8, 8},
    {u"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, kNoLimit},
    {u"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {u"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
    {u"$DATA", 0x80, 0, 0, kNoLimit},
    {u"$INDEX_ROOT", 0x90, 0x40, 0, kNoLimit},
    {u"$INDEX_ALLOCATION", 0xA0, 0x80, 0, kNoLimit},
    {u"$BITMAP", 0xB0, 0x80, 0, kNoLimit},
    {u"$SYMBOLIC_LINK", 0xC0, 0x80, 0, kNoLimit},
    {u"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
    {u"$EA", 0xE0, 0, 0, 65536},
};
inline constexpr std::uint32_t kAttributeDefinitionSize = 160;

void StoreName(std::uint8_t* at, std::u16string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) zk::StoreLE16(at + 2 * i, name[i]);
}

// A file record being built: attributes are appended in the order the record keeps them.
class FORMAT_RECORD {
 public:
  // An empty record in the layout of version 1.x volumes (update sequence at 42, no record number).
  void Init(std::uint16_t sequence, std::uint16_t flags) {
    std::memset(buffer, 0, sizeof(buffer));
    auto* h = Header();
    std::memcpy(h->magic, "FILE", 4);
    h->usaOffset = kUsaOffsetOld;
    h->usaCount = kFrsSectors + 1;
    h->sequenceNumber = sequence;
    h->flags = flags;
    const std::uint16_t first = static_cast<std::uint16_t>(Round8(kUsaOffsetOld + 2u * (kFrsSectors + 1)));
    h->firstAttributeOffset = first;
    h->bytesInUse = first + 8u;
    h->bytesAllocated = kFrsSize;
    std::memset(buffer + first, 0xFF, 4);
  }

  FILE_RECORD_HEADER* Header() { return reinterpret_cast<FILE_RECORD_HEADER*>(buffer); }

  // A resident attribute with the value; its value in the record.
  std::uint8_t* Resident(std::uint32_t type, std::u16string_view name, const void* value, std::uint32_t length,
                         std::uint8_t residentFlags = 0) {
    const std::uint32_t valueOffset = Round8(24 + 2 * static_cast<std::uint32_t>(name.size()));
    std::uint8_t* a = Append(type, name, Round8(valueOffset + length), false);
    auto* r = reinterpret_cast<RESIDENT_ATTRIBUTE*>(a);
    r->valueLength = length;
    r->valueOffset = static_cast<std::uint16_t>(valueOffset);
    r->residentFlags = residentFlags;
    if (length) std::memcpy(a + valueOffset, value, length);
    return a + valueOffset;
  }

  // A non-resident attribute over the runs (VCN 0 on).
  void NonResident(std::uint32_t type, std::u16string_view name, const std::vector<RUN>& runs, std::uint64_t allocated,
                   std::uint64_t dataSize, std::uint64_t initialized) {
    std::vector<std::uint8_t> pairs;
    std::int64_t previous = 0;
    std::uint64_t clusters = 0;
    for (const RUN& run : runs) {
      std::uint32_t size = 0;
      const std::int64_t offset = run.hole ? 0 : std::int64_t{run.lcn} - previous;
      const std::uint8_t* encoded = EncodeRunHeader(run.length, offset, run.hole, &size);
      pairs.insert(pairs.end(), encoded, encoded + size);
      if (!run.hole) previous = run.lcn;
      clusters += run.length;
    }
    pairs.push_back(0);
    const std::uint32_t pairsOffset = Round8(64 + 2 * static_cast<std::uint32_t>(name.size()));
    std::uint8_t* a = Append(type, name, Round8(pairsOffset + static_cast<std::uint32_t>(pairs.size())), true);
    auto* n = reinterpret_cast<NONRESIDENT_ATTRIBUTE*>(a);
    n->startingVcn = 0;
    n->lastVcn = clusters - 1;
    n->mappingPairsOffset = static_cast<std::uint16_t>(pairsOffset);
    n->allocatedSize = allocated;
    n->dataSize = dataSize;
    n->initializedSize = initialized;
    std::memcpy(a + pairsOffset, pairs.data(), pairs.size());
  }

  // The value of the record's first resident attribute of the type, or null.
  std::uint8_t* Value(std::uint32_t type, std::uint32_t* length = nullptr) {
    std::uint32_t at = Header()->firstAttributeOffset;
    while (at + sizeof(RESIDENT_ATTRIBUTE) <= kFrsSize) {
      auto* a = reinterpret_cast<RESIDENT_ATTRIBUTE*>(buffer + at);
      if (a->type == ATTR_END) break;
      if (a->type == type && !a->nonResident) {
        if (length) *length = a->valueLength;
        return buffer + at + a->valueOffset;
      }
      at += a->length;
    }
    return nullptr;
  }
  RESIDENT_ATTRIBUTE* Attribute(std::uint32_t type) {
    std::uint8_t* value = Value(type);
    if (!value) return nullptr;
    std::uint32_t at = Header()->firstAttributeOffset;
    for (;;) {
      auto* a = reinterpret_cast<RESIDENT_ATTRIBUTE*>(buffer + at);
      if (a->type == type && !a->nonResident) return a;
      at += a->length;
    }
  }

  // Whether an attribute did not fit (it was left out).
  bool Overflowed() const { return overflow_; }

  std::uint8_t buffer[kFrsSize];

 private:
  std::uint8_t* Append(std::uint32_t type, std::u16string_view name, std::uint32_t length, bool nonResident) {
    auto* h = Header();
    const std::uint32_t at = h->bytesInUse - 8;
    if (at + length + 8 > kFrsSize) {
      // A long run list ($Bad with many bad clusters): built aside, never written.
      overflow_ = true;
      scratch_.assign(length, 0);
      return scratch_.data();
    }
    std::uint8_t* a = buffer + at;
    std::memset(a, 0, length);
    auto* header = reinterpret_cast<ATTRIBUTE_RECORD_HEADER*>(a);
    header->type = type;
    header->length = length;
    header->nonResident = nonResident ? 1 : 0;
    header->nameLength = static_cast<std::uint8_t>(name.size());
    header->nameOffset = static_cast<std::uint16_t>(nonResident ? 64 : 24);
    header->id = h->nextAttributeId;
    h->nextAttributeId = static_cast<std::uint16_t>(h->nextAttributeId + 1);
    StoreName(a + header->nameOffset, name);
    h->bytesInUse = at + length + 8;
    std::memset(buffer + at + length, 0, 8);
    std::memset(buffer + at + length, 0xFF, 4);
    return a;
  }

  bool overflow_ = false;
  std::vector<std::uint8_t> scratch_;
};

// The clusters of the new volume in use, kept as sorted extents: a new volume uses a handful of
// places, so the bitmap of a large volume (64 MiB for 2 TiB) is never built bit by bit in memory;
// its bytes are made piece by piece as they are written.
class CLUSTER_MAP {
 public:
  explicit CLUSTER_MAP(std::uint32_t clusters) : count_(clusters) {}
  static std::uint64_t Round64Bits(std::uint32_t clusters) {
    return (std::uint64_t{clusters} + 63) & ~std::uint64_t{63};
  }

  void Set(std::uint32_t c) { Mark(c, 1); }
  // Marks [first, first + count) used, clipped to the volume.
  void Mark(std::uint32_t first, std::uint64_t count) {
    if (first >= count_ || count == 0) return;
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(count_, std::uint64_t{first} + count));
    // The extents that touch or overlap the new one merge with it.
    auto at = std::lower_bound(used_.begin(), used_.end(), first,
                               [](const EXTENT& e, std::uint32_t c) { return e.end < c; });
    std::uint32_t from = first, to = end;
    auto last = at;
    while (last != used_.end() && last->first <= to) {
      from = std::min(from, last->first);
      to = std::max(to, last->end);
      ++last;
    }
    at = used_.erase(at, last);
    used_.insert(at, EXTENT{from, to});
  }
  void SetRover(std::uint32_t c) { rover_ = c; }

  // `count` clusters from the rover on (wrapping once), marked used: in one run when contiguous,
  // else in as few runs as the free space allows. ERR_NTFS_VOLUME_FULL when they do not exist.
  ZKRESULT Allocate(std::uint32_t count, bool contiguous, std::vector<RUN>* runs) {
    runs->clear();
    if (count == 0) return ZK_OK;
    if (contiguous) {
      for (int pass = 0; pass < 2; ++pass) {
        const std::uint32_t from = pass == 0 ? rover_ : 0;
        const std::uint32_t to = pass == 0 ? count_ : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                          count_, std::uint64_t{rover_} + count));
        bool found = false;
        ForEachGap(from, to, [&](std::uint32_t start, std::uint32_t length) {
          if (length < count) return true;
          runs->push_back({start, count, false});
          found = true;
          return false;
        });
        if (found) break;
      }
      if (runs->empty()) return ERR_NTFS_VOLUME_FULL;
    } else {
      std::uint32_t needed = count;
      for (int pass = 0; pass < 2 && needed; ++pass) {
        const std::uint32_t from = pass == 0 ? rover_ : 0;
        const std::uint32_t to = pass == 0 ? count_ : rover_;
        ForEachGap(from, to, [&](std::uint32_t start, std::uint32_t length) {
          const std::uint32_t take = std::min(length, needed);
          if (!runs->empty() && runs->back().lcn + runs->back().length == start)
            runs->back().length += take;
          else
            runs->push_back({start, take, false});
          needed -= take;
          return needed != 0;
        });
      }
      if (needed) {
        runs->clear();
        return ERR_NTFS_VOLUME_FULL;
      }
    }
    for (const RUN& r : *runs) Mark(r.lcn, r.length);
    rover_ = runs->back().lcn + runs->back().length;
    return ZK_OK;
  }

  // The bitmap's bytes from `offset` on into out[0, length): a bit set for each cluster in use and
  // for the bits past the last cluster up to the next multiple of 64.
  void FillBytes(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
    std::memset(out, 0, length);
    const std::uint64_t first = offset * 8, end = (offset + length) * 8;
    auto set = [&](std::uint64_t from, std::uint64_t to) {  // bits [from, to) of the window
      from = std::max(from, first);
      to = std::min(to, end);
      for (std::uint64_t c = from; c < to;) {
        if (c % 8 == 0 && to - c >= 8) {
          const std::uint64_t bytes = (to - c) / 8;
          std::memset(out + (c - first) / 8, 0xFF, bytes);
          c += bytes * 8;
          continue;
        }
        out[(c - first) / 8] = static_cast<std::uint8_t>(out[(c - first) / 8] | 1u << (c % 8));
        ++c;
      }
    };
    auto at = std::lower_bound(used_.begin(), used_.end(), first,
                               [](const EXTENT& e, std::uint64_t c) { return e.end <= c; });
    for (; at != used_.end() && at->first < end; ++at) set(at->first, at->end);
    set(count_, Round64Bits(count_));
  }
  // The clusters in use.
  std::uint64_t UsedCount() const {
    std::uint64_t n = 0;
    for (const EXTENT& e : used_) n += e.end - e.first;
    return n;
  }
  // Whether the bitmap's bytes [offset, offset + length) are all zero.
  bool BytesClear(std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t first = offset * 8, end = (offset + length) * 8;
    if (end > count_) return false;
    auto at = std::lower_bound(used_.begin(), used_.end(), first,
                               [](const EXTENT& e, std::uint64_t c) { return e.end <= c; });
    return at == used_.end() || at->first >= end;
  }

 private:
  struct EXTENT {
    std::uint32_t first, end;
  };
  // Calls take(start, length) for each free stretch of [from, to) in order while it returns true.
  template <class TAKE>
  void ForEachGap(std::uint32_t from, std::uint32_t to, TAKE take) const {
    auto at = std::lower_bound(used_.begin(), used_.end(), from,
                               [](const EXTENT& e, std::uint32_t c) { return e.end <= c; });
    std::uint32_t c = from;
    for (; c < to; ++at) {
      const std::uint32_t stop = at == used_.end() ? to : std::min(to, at->first);
      if (stop > c && !take(c, stop - c)) return;
      if (at == used_.end()) return;
      c = std::max(c, at->end);
    }
  }

  std::uint32_t count_;
  std::vector<EXTENT> used_;  // sorted, apart from each other: [first, end)
  std::uint32_t rover_ = 0;
};

std::uint64_t ClustersOf(const std::vector<RUN>& runs) {
  std::uint64_t n = 0;
  for (const RUN& r : runs) n += r.length;
  return n;
}

class NTFS_FORMATTER {
 public:
  NTFS_FORMATTER(PI* pi, const char16_t* label, std::uint32_t flags, std::uint32_t spc)
      : pi_(pi), label_(label), flags_(flags), spc_(spc) {}

  // The free sectors of the new volume.
  std::uint32_t FreeSectors() const {
    const std::uint64_t free = (g_.clusterCount - map_->UsedCount()) * g_.sectorsPerCluster;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(free, 0xFFFFFFFF));
  }
  std::uint32_t LogSectors() const { return g_.logFileBytes / ntfs::kSectorSize; }
  ~NTFS_FORMATTER() {
    if (open_) zkLogClose(handle_);
  }

  ZKRESULT Run(PROGRESS* level) {
    if (ZKRESULT r = NtfsFormatGeometry(pi_->sectorCount, spc_, &g_)) return r;
    if (!(pi_->flags & PI_FLAG_LOCKED)) return ERR_LOCK_VIOLATION;
    if (ZKRESULT r = zkLogOpen(pi_, &handle_)) return r;
    open_ = true;
    bpc_ = g_.sectorsPerCluster * ntfs::kSectorSize;
    if (ZKRESULT r = level->SetPercent(5)) return r;
    BAD_SECT_LIST bad;
    if (ZKRESULT r = TestSectors(level, &bad)) return r;
    bad.Sort();
    if (ZKRESULT r = PlaceStarts(bad)) return r;
    if (ZKRESULT r = level->SetPercent(flags_ & 1 ? 60 : 25)) return r;
    level->SetRange(flags_ & 1 ? 60 : 25, 95);
    {
      PROGRESS child;
      child.SetTextId(MSG_CREATING_STRUCTURES);
      if (ZKRESULT r = CreateSystemFiles(bad, &child)) return r;
    }
    level->SetRange(95, 100);
    if (ZKRESULT r = WriteBootSectors()) return r;
    pi_->serial = static_cast<std::uint32_t>(serial_);
    const ZKRESULT closed = zkLogClose(handle_);
    open_ = false;
    if (closed) return closed;
    return level->SetPercent(100);
  }

 private:
  ZKRESULT TestSectors(PROGRESS* level, BAD_SECT_LIST* bad) {
    const SECTOR_TEST_RANGE range{pi_->disk, pi_->startSector, g_.sectors};
    if (flags_ & 1) {
      level->SetRange(5, 50);
      return bad->TestSects(range, 0, g_.sectors, MSG_TESTING_BAD_SECTORS, 0xFFFFFFFF);
    }
    level->SetRange(5, 10);
    if (ZKRESULT r = bad->TestSects(range, g_.mftSector, kQuickTestMft, MSG_TESTING_BAD_SECTORS, 0xFFFFFFFF)) return r;
    level->SetRange(10, 15);
    const std::uint32_t count = std::min(kQuickTestMirror, g_.sectors - g_.mirrorSector);
    if (ZKRESULT r = bad->TestSects(range, g_.mirrorSector, count, MSG_TESTING_BAD_SECTORS, 0xFFFFFFFF)) return r;
    level->SetRange(0, 100);
    return ZK_OK;
  }

  static bool AnyListed(const SECT_LIST& bad, std::uint32_t first, std::uint32_t count) {
    const std::uint32_t* begin = bad.GetSectors();
    const std::uint32_t* end = begin + bad.GetCount();
    const std::uint32_t* at = std::lower_bound(begin, end, first);
    return at != end && *at - first < count;
  }

  std::uint32_t MirrorClusters() const {
    // Four records: whole clusters of them, at least one.
    return std::max<std::uint32_t>(1, kMirroredRecords * kFrsSize / bpc_);
  }

  // The MFT and its mirror move past bad sectors (in steps of a cluster, at most 63 sectors): each
  // must lie wholly on good sectors, and so must the boot sectors, $Boot and the record bitmap.
  ZKRESULT PlaceStarts(const SECT_LIST& bad) {
    const std::uint32_t spc = g_.sectorsPerCluster;
    if (bad.GetCount() == 0) return ZK_OK;
    auto place = [&](std::uint32_t* start, std::uint32_t sectors) {
      for (std::uint32_t at = *start; at < *start + kMoveWindow; at += spc)
        if (!AnyListed(bad, at, sectors)) {
          *start = at;
          return true;
        }
      return false;
    };
    const std::uint32_t bitmapSector = kMftBitmapOffset / ntfs::kSectorSize;
    if (!place(&g_.mftSector, kMftBytes / ntfs::kSectorSize) || !place(&g_.mirrorSector, MirrorClusters() * spc) ||
        AnyListed(bad, 0, kBootBytes / ntfs::kSectorSize) || AnyListed(bad, bitmapSector, std::max(spc, 1u)) ||
        AnyListed(bad, g_.sectors - 1, 1)) {
      DbgPrint("ntfsFormat: bad sectors where the boot sectors, $MFT or its mirror must lie\n");
      return ERR_NTFS_FORMAT_TOO_MANY_BAD;
    }
    return ZK_OK;
  }

  // Writes a file into its runs: the first `dataBytes` from `data`, then `fill` bytes up to
  // `fileBytes`, and zeros in the rest of the last cluster. What lies in `data` goes out from there;
  // the other pieces are made in one small buffer, so a large file of a repeated byte needs no
  // buffer of its size.
  ZKRESULT WriteRuns(const std::vector<RUN>& runs, const std::uint8_t* data, std::uint64_t dataBytes,
                     std::uint64_t fileBytes = 0, std::uint8_t fill = 0) {
    constexpr std::uint64_t kPiece = 256 * 1024;
    fileBytes = std::max(fileBytes, dataBytes);
    std::vector<std::uint8_t> made;
    std::uint64_t offset = 0;  // the file's bytes before the run
    for (const RUN& run : runs) {
      if (run.hole) continue;
      const std::uint64_t runBytes = std::uint64_t{run.length} * bpc_;
      const std::uint64_t firstSector = std::uint64_t{run.lcn} * g_.sectorsPerCluster;
      for (std::uint64_t in = 0; in < runBytes;) {
        const std::uint64_t at = offset + in;
        std::uint64_t n = 0;
        const std::uint8_t* from = nullptr;
        if (at < dataBytes && dataBytes - at >= ntfs::kSectorSize) {
          n = std::min(runBytes - in, (dataBytes - at) / ntfs::kSectorSize * ntfs::kSectorSize);
          from = data + at;
        } else {
          n = std::min(kPiece, runBytes - in);
          made.resize(n);
          const std::uint64_t given = at < dataBytes ? dataBytes - at : 0;
          const std::uint64_t fillEnd = std::min(at + n, fileBytes);
          const std::uint64_t filled = fillEnd > at + given ? fillEnd - at - given : 0;
          if (given) std::memcpy(made.data(), data + at, given);
          std::memset(made.data() + given, fill, filled);
          std::memset(made.data() + given + filled, 0, n - given - filled);
          from = made.data();
        }
        if (ZKRESULT r = Write(firstSector + in / ntfs::kSectorSize, from, n / ntfs::kSectorSize)) return r;
        in += n;
      }
      offset += runBytes;
    }
    return ZK_OK;
  }

  // The volume bitmap into its run: the pieces that hold a bit in use are written, the stretches
  // between them made to read as zeros by the disk (a hole of an image file, BLKZEROOUT of a block
  // device) instead of being sent zeros. The run's last cluster is zero past the bitmap.
  ZKRESULT WriteVolumeBitmap(const RUN& run) {
    constexpr std::uint64_t kPiece = 1 << 20;
    const std::uint64_t runBytes = std::uint64_t{run.length} * bpc_;
    const std::uint64_t firstSector = std::uint64_t{run.lcn} * g_.sectorsPerCluster;
    std::vector<std::uint8_t> piece;
    std::uint64_t zeroFrom = 0, at = 0;  // bytes of the run
    auto flushZeros = [&]() -> ZKRESULT {
      if (zeroFrom == at) return ZK_OK;
      return zkLogZeroRange(handle_, static_cast<std::uint32_t>(firstSector + zeroFrom / ntfs::kSectorSize),
                            static_cast<std::uint32_t>((at - zeroFrom) / ntfs::kSectorSize));
    };
    auto pieceAt = [&](std::uint64_t offset) { return std::min(kPiece, runBytes - offset); };
    while (at < runBytes) {
      // A stretch of clear pieces goes out as one request.
      zeroFrom = at;
      while (at < runBytes && map_->BytesClear(at, pieceAt(at))) at += pieceAt(at);
      if (ZKRESULT r = flushZeros()) return r;
      if (at == runBytes) break;
      piece.resize(pieceAt(at));
      map_->FillBytes(at, piece.data(), piece.size());
      if (ZKRESULT r = Write(firstSector + at / ntfs::kSectorSize, piece.data(), piece.size() / ntfs::kSectorSize))
        return r;
      at += piece.size();
    }
    return ZK_OK;
  }

  // Large writes go out in pieces of at most 8 MiB.
  ZKRESULT Write(std::uint64_t sector, const std::uint8_t* data, std::uint64_t sectors) {
    constexpr std::uint64_t kPiece = 16384;
    while (sectors) {
      const std::uint64_t n = std::min(sectors, kPiece);
      if (ZKRESULT r = zkLogWrite(handle_, static_cast<std::uint32_t>(sector), data, static_cast<std::uint32_t>(n)))
        return r;
      sector += n;
      data += n * ntfs::kSectorSize;
      sectors -= n;
    }
    return ZK_OK;
  }

  void BaseRecord(std::uint32_t n) {
    FORMAT_RECORD& rec = records_[n];
    const std::uint16_t flags = n == FRS_ROOT ? FRS_FLAG_IN_USE | FRS_FLAG_DIRECTORY : FRS_FLAG_IN_USE;
    rec.Init(static_cast<std::uint16_t>(n == 0 ? 1 : n), flags);
    std::uint8_t si[48] = {};
    for (int i = 0; i < 4; ++i) zk::StoreLE64(si + 8 * i, now_);
    zk::StoreLE32(si + 32, kHiddenSystem);
    rec.Resident(ATTR_STANDARD_INFORMATION, {}, si, sizeof(si));
  }

  void FileName(std::uint32_t n, std::uint64_t allocated, std::uint64_t dataSize) {
    const std::u16string_view name = kSystemNames[n];
    std::uint8_t value[sizeof(FILE_NAME_VALUE) + 2 * 16] = {};
    auto* v = reinterpret_cast<FILE_NAME_VALUE*>(value);
    v->parentRecord = FRS_ROOT;
    v->parentSequence = kRootSequence;
    v->creationTime = now_;
    v->modificationTime = now_;
    v->recordChangeTime = now_;
    v->accessTime = now_;
    v->allocatedSize = allocated;
    v->dataSize = dataSize;
    v->flags = kHiddenSystem | (n == FRS_ROOT ? kFileNameIndexView : 0);
    v->nameLength = static_cast<std::uint8_t>(name.size());
    v->nameSpace = NAMESPACE_WIN32_AND_DOS;
    StoreName(value + sizeof(FILE_NAME_VALUE), name);
    // Indexed: the root holds an entry for it.
    records_[n].Resident(ATTR_FILE_NAME, {}, value,
                         sizeof(FILE_NAME_VALUE) + 2 * static_cast<std::uint32_t>(name.size()), 0x01);
  }

  void Security(std::uint32_t n) {
    std::uint8_t d[kMaxBuiltInDescriptor];
    const std::uint32_t length = BuildBuiltInSecurityDescriptor(kSecurityKind[n], d);
    records_[n].Resident(ATTR_SECURITY_DESCRIPTOR, {}, d, length);
  }

  // A system file whose unnamed $DATA lies in the runs.
  void DataFile(std::uint32_t n, const std::vector<RUN>& runs, std::uint64_t dataSize) {
    const std::uint64_t allocated = ClustersOf(runs) * bpc_;
    BaseRecord(n);
    FileName(n, allocated, dataSize);
    Security(n);
    records_[n].NonResident(ATTR_DATA, {}, runs, allocated, dataSize, dataSize);
  }

  ZKRESULT AllocateBytes(std::uint64_t bytes, bool contiguous, std::vector<RUN>* runs) {
    return map_->Allocate(static_cast<std::uint32_t>((bytes + bpc_ - 1) / bpc_), contiguous, runs);
  }

  ZKRESULT CreateSystemFiles(const SECT_LIST& bad, PROGRESS* level) {
    const std::uint32_t spc = g_.sectorsPerCluster;
    map_ = std::make_unique<CLUSTER_MAP>(g_.clusterCount);
    now_ = GetCurrentFileTime();
    // Bad clusters, then the structures whose place is fixed.
    std::vector<std::uint32_t> badClusters;
    for (std::uint32_t i = 0; i < bad.GetCount(); ++i) {
      const std::uint32_t c = bad.GetSector(i) / spc;
      if (c >= g_.clusterCount || (!badClusters.empty() && badClusters.back() == c)) continue;
      badClusters.push_back(c);
      map_->Set(c);
    }
    const std::uint32_t mftLcn = g_.mftSector / spc;
    const std::uint32_t mftClusters = std::max<std::uint32_t>(1, kMftBytes / bpc_);
    const std::uint32_t mirrorLcn = g_.mirrorSector / spc;
    const std::uint32_t bitmapLcn = kMftBitmapOffset / bpc_;
    const std::uint32_t bootClusters = kBootBytes / bpc_;
    map_->Mark(0, bootClusters);
    map_->Mark(bitmapLcn, 1);
    map_->Mark(mftLcn, mftClusters);
    map_->Mark(mirrorLcn, MirrorClusters());
    if (ZKRESULT r = level->SetPercent(10)) return r;

    // Every later allocation searches from the middle of the volume.
    map_->SetRover(g_.clusterCount / 2);
    std::vector<RUN> logRuns, attrDefRuns, bitmapRuns, upCaseRuns, indexRuns;
    const std::uint64_t bitmapBytes = CLUSTER_MAP::Round64Bits(g_.clusterCount) / 8;
    if (ZKRESULT r = AllocateBytes(g_.logFileBytes, false, &logRuns)) return r;
    if (ZKRESULT r = AllocateBytes(kAttrDefBytes, false, &attrDefRuns)) return r;
    if (ZKRESULT r = AllocateBytes(bitmapBytes, true, &bitmapRuns)) return r;
    if (ZKRESULT r = AllocateBytes(kUpCaseBytes, false, &upCaseRuns)) return r;
    if (ZKRESULT r = AllocateBytes(kIndexBlockSize, false, &indexRuns)) return r;
    std::vector<RUN> badRuns;
    if (ZKRESULT r = BadClusterRuns(badClusters, &badRuns)) return r;

    // Records 0 to 15.
    BaseRecord(FRS_MFT);
    FileName(FRS_MFT, kMftBytes, kMftBytes);
    Security(FRS_MFT);
    records_[FRS_MFT].NonResident(ATTR_DATA, {}, {{mftLcn, mftClusters, false}}, std::uint64_t{mftClusters} * bpc_,
                                  kMftBytes, kMftBytes);
    records_[FRS_MFT].NonResident(ATTR_BITMAP, {}, {{bitmapLcn, 1, false}}, bpc_, 8, 8);
    DataFile(FRS_MFT_MIRROR, {{mirrorLcn, MirrorClusters(), false}}, kMirroredRecords * kFrsSize);
    DataFile(FRS_LOG_FILE, logRuns, g_.logFileBytes);
    BaseRecord(FRS_VOLUME);
    FileName(FRS_VOLUME, 0, 0);
    Security(FRS_VOLUME);
    std::uint32_t labelLength = 0;
    while (label_ && label_[labelLength] && labelLength < 128) ++labelLength;
    std::uint8_t name[256] = {};
    for (std::uint32_t i = 0; i < labelLength; ++i) zk::StoreLE16(name + 2 * i, label_[i]);
    records_[FRS_VOLUME].Resident(ATTR_VOLUME_NAME, {}, name, 2 * labelLength);
    VOLUME_INFORMATION info{};
    info.majorVersion = 1;
    info.minorVersion = 2;
    records_[FRS_VOLUME].Resident(ATTR_VOLUME_INFORMATION, {}, &info, sizeof(info));
    records_[FRS_VOLUME].Resident(ATTR_DATA, {}, nullptr, 0);
    DataFile(FRS_ATTR_DEF, attrDefRuns, kAttrDefBytes);
    BaseRecord(FRS_ROOT);
    FileName(FRS_ROOT, 0, 0);
    Security(FRS_ROOT);
    DataFile(FRS_BITMAP, bitmapRuns, bitmapBytes);
    DataFile(FRS_BOOT, {{0, bootClusters, false}}, kBootBytes);
    BaseRecord(FRS_BAD_CLUS);
    FileName(FRS_BAD_CLUS, 0, 0);
    Security(FRS_BAD_CLUS);
    records_[FRS_BAD_CLUS].Resident(ATTR_DATA, {}, nullptr, 0);
    const std::uint64_t volumeBytes = std::uint64_t{g_.clusterCount} * bpc_;
    // Initialized: as many bytes as the bad clusters hold (the engine's other writers of $Bad agree).
    records_[FRS_BAD_CLUS].NonResident(ATTR_DATA, u"$Bad", badRuns, volumeBytes, volumeBytes,
                                       std::uint64_t{badClusters.size()} * bpc_);
    BaseRecord(9);
    FileName(9, 0, 0);
    Security(9);
    records_[9].Resident(ATTR_DATA, {}, nullptr, 0);
    DataFile(FRS_UPCASE, upCaseRuns, kUpCaseBytes);
    for (std::uint32_t n = 11; n < kSystemRecords; ++n) {
      BaseRecord(n);
      Security(n);
      records_[n].Resident(ATTR_DATA, {}, nullptr, 0);
    }
    std::vector<std::uint8_t> indexBlock;
    BuildRootIndex(indexRuns, &indexBlock);
    for (std::uint32_t n = 0; n < kSystemRecords; ++n)
      if (records_[n].Overflowed()) {
        DbgPrint("ntfsFormat: the attributes of record %lu do not fit in it\n", n);
        return n == FRS_BAD_CLUS ? ERR_NTFS_FORMAT_TOO_MANY_BAD : ERR_NTFS_ATTRIBUTE_DATA;
      }
    if (ZKRESULT r = level->SetPercent(40)) return r;
    // Up to here the volume exists only in memory: every refusal above leaves the old one whole.
    if (ZKRESULT r = BeginFormatWrites(pi_)) return r;
    pi_->fsCode = FS_UNFORMATTED;

    // The data of the system files and their records go where nothing names them yet (the boot
    // sectors come last): they need no order among themselves and are synced once.
    UNORDERED_WRITES unordered;
    std::vector<std::uint8_t> data;
    BuildLogFileHead(&data);
    if (ZKRESULT r = WriteRuns(logRuns, data.data(), data.size(), g_.logFileBytes, 0xFF)) return r;
    BuildAttrDef(&data);
    if (ZKRESULT r = WriteRuns(attrDefRuns, data.data(), data.size())) return r;
    data.assign(kUpCaseBytes, 0);
    BuildUpCaseTable(data.data());
    if (ZKRESULT r = WriteRuns(upCaseRuns, data.data(), data.size())) return r;
    if (ZKRESULT r = level->SetPercent(60)) return r;
    if (ZKRESULT r = WriteRuns(indexRuns, indexBlock.data(), indexBlock.size())) return r;
    // $Boot past the boot sector holds no loader: zeros.
    data.assign(kBootBytes - ntfs::kSectorSize, 0);
    if (ZKRESULT r = Write(1, data.data(), data.size() / ntfs::kSectorSize)) return r;
    // The record bitmap: records 0 to 15 in use.
    data.assign(bpc_, 0);
    data[0] = 0xFF;
    data[1] = 0xFF;
    if (ZKRESULT r = WriteRuns({{bitmapLcn, 1, false}}, data.data(), data.size())) return r;
    if (ZKRESULT r = level->SetPercent(80)) return r;
    // The volume bitmap: every cluster placed above is in it.
    if (ZKRESULT r = WriteVolumeBitmap(bitmapRuns.front())) return r;
    if (ZKRESULT r = level->SetPercent(90)) return r;
    // The records with their fix-ups, then the mirror of the first four.
    std::vector<std::uint8_t> mft(std::uint64_t{mftClusters} * bpc_, 0);
    for (std::uint32_t n = 0; n < kSystemRecords; ++n) {
      std::uint8_t* at = mft.data() + n * kFrsSize;
      std::memcpy(at, records_[n].buffer, kFrsSize);
      ApplyUpdateSequence(at, at + kUsaOffsetOld, kFrsSectors);
    }
    if (ZKRESULT r = WriteRuns({{mftLcn, mftClusters, false}}, mft.data(), mft.size())) return r;
    if (ZKRESULT r = WriteRuns({{mirrorLcn, MirrorClusters(), false}}, mft.data(), kMirroredRecords * kFrsSize))
      return r;
    if (ZKRESULT r = unordered.End()) return r;
    return level->SetPercent(100);
  }

  // $Bad: each bad cluster at its own VCN, holes between them and up to the cluster count.
  ZKRESULT BadClusterRuns(const std::vector<std::uint32_t>& bad, std::vector<RUN>* runs) {
    std::uint32_t next = 0;
    for (std::uint32_t c : bad) {
      if (c > next) runs->push_back({0, c - next, true});
      if (!runs->empty() && !runs->back().hole && runs->back().lcn + runs->back().length == c)
        ++runs->back().length;
      else
        runs->push_back({c, 1, false});
      next = c + 1;
    }
    if (next < g_.clusterCount) runs->push_back({0, g_.clusterCount - next, true});
    if (runs->size() >= kMaxBadRuns) {
      DbgPrint("ntfsFormat: %lu runs for the bad clusters\n", static_cast<std::uint32_t>(runs->size()));
      return ERR_NTFS_FORMAT_TOO_MANY_BAD;
    }
    return ZK_OK;
  }

  // The head of $LogFile: two restart pages, a record page and a spent copy of it (with the page
  // between them). Every later page is all ones, so that nothing stale can ever be taken for a log
  // record: the writer fills them.
  void BuildLogFileHead(std::vector<std::uint8_t>* out) const {
    out->assign(kLogHeadPages * kLogPageSize, 0xFF);
    std::uint8_t* p = out->data();
    std::memset(p, 0, kLogPageSize);
    std::memcpy(p, "RSTR", 4);
    zk::StoreLE16(p + 4, 30);
    zk::StoreLE16(p + 6, kLogPageSize / ntfs::kSectorSize + 1);
    zk::StoreLE32(p + 16, kLogPageSize);
    zk::StoreLE32(p + 20, kLogPageSize);
    zk::StoreLE16(p + 24, 48);
    zk::StoreLE16(p + 26, 1);
    zk::StoreLE16(p + 28, 1);
    zk::StoreLE16(p + 30, 1);
    std::uint8_t* area = p + 48;
    zk::StoreLE64(area + 0, 1);        // current LSN
    zk::StoreLE16(area + 8, 1);        // log clients
    zk::StoreLE16(area + 10, 0xFFFF);  // free list
    zk::StoreLE16(area + 12, 0);       // in-use list
    // Nothing to replay: the volume is marked clean, so that no reader takes a new volume for one
    // that was not shut down.
    zk::StoreLE16(area + 14, kRestartVolumeIsClean);
    zk::StoreLE32(area + 16, SequenceNumberBits(g_.logFileBytes));
    zk::StoreLE16(area + 20, 208);  // restart area length
    zk::StoreLE16(area + 22, 48);   // client array offset
    zk::StoreLE64(area + 24, g_.logFileBytes);
    zk::StoreLE32(area + 32, 64);  // last LSN data length
    zk::StoreLE16(area + 36, 48);  // record header length
    zk::StoreLE16(area + 38, 64);  // log page data offset
    std::uint8_t* client = area + 48;
    zk::StoreLE64(client + 0, 1);  // oldest LSN
    zk::StoreLE64(client + 8, 1);  // client restart LSN
    zk::StoreLE16(client + 16, 0xFFFF);
    zk::StoreLE16(client + 18, 0xFFFF);
    zk::StoreLE16(client + 20, 1);  // sequence number
    zk::StoreLE32(client + 28, 8);  // name length in bytes
    StoreName(client + 32, u"NTFS");
    ApplyUpdateSequence(p, p + 30, kLogPageSize / ntfs::kSectorSize);
    std::memcpy(p + kLogPageSize, p, kLogPageSize);

    std::uint8_t* r = p + 2 * kLogPageSize;
    std::memcpy(r, "RCRD", 4);
    zk::StoreLE16(r + 4, 40);
    zk::StoreLE16(r + 6, kLogPageSize / ntfs::kSectorSize + 1);
    zk::StoreLE64(r + 8, 1);     // last LSN
    zk::StoreLE32(r + 16, 1);    // flags
    zk::StoreLE16(r + 20, 1);    // page count
    zk::StoreLE16(r + 24, 176);  // next record offset
    zk::StoreLE64(r + 32, 1);    // last end LSN
    zk::StoreLE16(r + 40, 1);    // update sequence number
    std::memset(r + 60, 0, 172 - 60);
    zk::StoreLE64(r + 60, 1);   // this LSN
    zk::StoreLE32(r + 84, 64);  // client data length
    zk::StoreLE32(r + 92, 2);   // record type
    ApplyUpdateSequence(r, r + 40, kLogPageSize / ntfs::kSectorSize);
    std::uint8_t* spent = p + 4 * kLogPageSize;
    std::memcpy(spent, r, kLogPageSize);
    std::memset(spent, 0xFF, 176);
  }

  // The bits a log sequence number keeps for its sequence: 67 less the bits of the file size.
  static std::uint32_t SequenceNumberBits(std::uint64_t fileSize) {
    std::uint32_t bits = 0;
    for (; fileSize; fileSize >>= 1) ++bits;
    return 67 - bits;
  }

  static void BuildAttrDef(std::vector<std::uint8_t>* out) {
    out->assign(kAttrDefBytes, 0);
    std::uint8_t* at = out->data();
    for (const ATTRIBUTE_DEFINITION& d : kAttributeDefinitions) {
      StoreName(at, d.name);
      zk::StoreLE32(at + 128, d.type);
      zk::StoreLE32(at + 140, d.flags);
      zk::StoreLE64(at + 144, d.minimum);
      zk::StoreLE64(at + 152, d.maximum);
      at += kAttributeDefinitionSize;
    }
  }

  // The root directory: $INDEX_ROOT over one index block that lists the system files.
  void BuildRootIndex(const std::vector<RUN>& runs, std::vector<std::uint8_t>* block) {
    FORMAT_RECORD& root = records_[FRS_ROOT];
    const std::uint32_t clustersPerBlock = kIndexBlockSize / bpc_;
    std::uint8_t value[56] = {};
    auto* head = reinterpret_cast<INDEX_ROOT_VALUE*>(value);
    head->indexedType = ATTR_FILE_NAME;
    head->collationRule = COLLATION_FILE_NAME;
    head->bytesPerIndexBlock = kIndexBlockSize;
    head->clustersPerIndexBlock = static_cast<std::uint8_t>(clustersPerBlock);
    auto* header = reinterpret_cast<INDEX_HEADER*>(value + 16);
    header->entriesOffset = 16;
    header->indexLength = 40;
    header->allocatedSize = 40;
    header->flags = 1;
    auto* end = reinterpret_cast<INDEX_ENTRY*>(value + 32);
    end->fileReference = 2 | std::uint64_t{1} << 48;
    end->length = 24;
    end->flags = INDEX_ENTRY_NODE | INDEX_ENTRY_END;
    root.Resident(ATTR_INDEX_ROOT, u"$I30", value, sizeof(value));
    root.NonResident(ATTR_INDEX_ALLOCATION, u"$I30", runs, std::uint64_t{ClustersOf(runs)} * bpc_, kIndexBlockSize,
                     kIndexBlockSize);
    const std::uint8_t used[8] = {0x01};
    root.Resident(ATTR_BITMAP, u"$I30", used, sizeof(used));

    block->assign(kIndexBlockSize, 0);
    std::uint8_t* b = block->data();
    std::memcpy(b, "INDX", 4);
    const std::uint16_t usaCount = kIndexBlockSize / ntfs::kSectorSize + 1;
    zk::StoreLE16(b + 4, 40);
    zk::StoreLE16(b + 6, usaCount);
    auto* node = reinterpret_cast<INDEX_HEADER*>(b + sizeof(INDEX_BLOCK_HEADER));
    const std::uint32_t entries = Round8(2u * usaCount) * 2 + 16;
    node->allocatedSize = kIndexBlockSize - sizeof(INDEX_BLOCK_HEADER);
    std::uint32_t at = entries;
    for (std::uint32_t n : kIndexOrder) {
      FORMAT_RECORD& file = records_[n];
      std::uint32_t keyLength = 0;
      const std::uint8_t* key = file.Value(ATTR_FILE_NAME, &keyLength);
      auto* entry = reinterpret_cast<INDEX_ENTRY*>(b + sizeof(INDEX_BLOCK_HEADER) + at);
      entry->fileReference = n | std::uint64_t{file.Header()->sequenceNumber} << 48;
      entry->keyLength = static_cast<std::uint16_t>(keyLength);
      entry->length = static_cast<std::uint16_t>(Round8(keyLength) + sizeof(INDEX_ENTRY));
      std::memcpy(reinterpret_cast<std::uint8_t*>(entry) + sizeof(INDEX_ENTRY), key, keyLength);
      at += entry->length;
      file.Header()->linkCount = static_cast<std::uint16_t>(file.Header()->linkCount + 1);
    }
    auto* last = reinterpret_cast<INDEX_ENTRY*>(b + sizeof(INDEX_BLOCK_HEADER) + at);
    last->length = sizeof(INDEX_ENTRY);
    last->flags = INDEX_ENTRY_END;
    at += sizeof(INDEX_ENTRY);
    node->entriesOffset = entries;
    node->indexLength = at;
    ApplyUpdateSequence(b, b + 40, kIndexBlockSize / ntfs::kSectorSize);
  }

  ZKRESULT WriteBootSectors() {
    NTFS_BOOT_SECTOR boot{};
    std::memcpy(&boot, kNtfsBoot, sizeof(boot));
    std::memcpy(boot.jump, "\xEB\x5B\x90", 3);
    std::memcpy(boot.oemId, "NTFS    ", 8);
    boot.bytesPerSector = ntfs::kSectorSize;
    boot.sectorsPerCluster = static_cast<std::uint8_t>(g_.sectorsPerCluster);
    std::memset(boot.reserved0, 0, sizeof(boot.reserved0));
    boot.media = 0xF8;
    std::memset(boot.reserved1, 0, sizeof(boot.reserved1));
    const DRIVE_INFO* disk = pi_->disk;
    boot.sectorsPerTrack = disk ? disk->sectorsPerTrack : 0;
    boot.heads = disk ? disk->heads : 0;
    boot.hiddenSectors = (pi_->flags & PI_FLAG_LOGICAL) ? (disk ? disk->sectorsPerTrack : 0u) : pi_->startSector;
    std::memset(boot.reserved2, 0, sizeof(boot.reserved2));
    boot.reserved2[4] = 0x80;
    boot.reserved2[6] = 0x80;
    boot.totalSectors = g_.bootSectorCount;
    boot.mftLcn = g_.mftSector / g_.sectorsPerCluster;
    boot.mftMirrorLcn = g_.mirrorSector / g_.sectorsPerCluster;
    std::memset(boot.reserved3, 0, sizeof(boot.reserved3));
    std::memset(boot.reserved4, 0, sizeof(boot.reserved4));
    boot.frsSizeCode = g_.sectorsPerCluster == 1 ? 2 : g_.sectorsPerCluster == 2 ? 1 : 0xF6;
    boot.indexBlockSizeCode = static_cast<std::uint8_t>(8 / g_.sectorsPerCluster);
    const std::uint64_t seed = GenerateSerialNumber();
    serial_ = seed * seed;
    boot.serialNumber = serial_;
    boot.checksum = 0;
    // The copy in the last sector first: the volume is whole once sector 0 says NTFS.
    if (ZKRESULT r = Write(g_.sectors - 1, reinterpret_cast<const std::uint8_t*>(&boot), 1)) return r;
    return Write(0, reinterpret_cast<const std::uint8_t*>(&boot), 1);
  }

  PI* pi_;
  const char16_t* label_;
  std::uint32_t flags_;
  std::uint32_t spc_;
  NTFS_FORMAT_GEOMETRY g_;
  std::uint32_t bpc_ = 0;
  zkhandle handle_ = 0;
  bool open_ = false;
  std::uint64_t now_ = 0;
  std::uint64_t serial_ = 0;
  std::unique_ptr<CLUSTER_MAP> map_;
  FORMAT_RECORD records_[kSystemRecords];
};

}  // namespace

namespace ntfs {

ZKRESULT NtfsFormatGeometry(std::uint32_t sectors, std::uint32_t sectorsPerCluster, NTFS_FORMAT_GEOMETRY* g) {
  if (sectors < kNtfsMinSectors) return ERR_NTFS_FORMAT_TOO_SMALL;
  const std::uint32_t spc = sectorsPerCluster ? sectorsPerCluster : NtfsDefaultSectorsPerCluster(sectors);
  if (spc == 0 || spc > kNtfsMaxFormatSectorsPerCluster || (spc & (spc - 1))) return ERR_INVALID_PARAMETER;
  auto up = [spc](std::uint64_t s) { return static_cast<std::uint32_t>((s + spc - 1) / spc * spc); };
  g->sectors = sectors;
  g->sectorsPerCluster = spc;
  g->clusterCount = (sectors - 1) / spc;
  g->bootSectorCount = sectors - ((sectors - 1) % spc) - 1;
  g->mftSector = up(32);
  g->mirrorSector = up(sectors / 2 + 1);
  g->logFileBytes = NtfsLogFileSize(std::uint64_t{g->clusterCount} * spc * ntfs::kSectorSize);
  return ZK_OK;
}

void BuildUpCaseTable(std::uint8_t* out) {
  for (std::uint32_t u = 0; u < 65536; ++u) zk::StoreLE16(out + 2 * u, CpConvertCase(static_cast<char16_t>(u), 2));
}

}  // namespace ntfs

ZKRESULT ntfsFormat(PI* pi, const char16_t* label, std::uint32_t flags, std::uint32_t sectorsPerCluster,
                    std::uint32_t* freeSectors) {
  if (!pi) return ERR_INVALID_PARAMETER;
  std::unique_ptr<PROGRESS> level(new PROGRESS);
  auto format = std::make_unique<NTFS_FORMATTER>(pi, label, flags, sectorsPerCluster);
  const ZKRESULT r = format->Run(level.get());
  if (r) {
    DbgPrint("ntfsFormat: failed (zkRet == %lu)\n", r);
    return r;
  }
  if (freeSectors) *freeSectors = format->FreeSectors();
  pi->ntfsLogSectors = format->LogSectors();
  pi->estimateWord = kSystemRecords;  // the records in use
  return r;
}
