// The FAT volume's check: FAT copies, chains, directory entries against the chains, lost chains,
// the FSInfo free count and the OS/2 extended-attribute file; and the planner that empties a
// cluster range by moving its data elsewhere.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "disk/preferences.h"
#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_dir_walk.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/error_mgr.h"
#include "foundation/format.h"
#include "foundation/progress.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"

namespace {

constexpr std::uint32_t kSector = 512;
// The FAT copies are compared in pieces of at most 1 MiB, so the two buffers stay small however
// long the FAT is. The value must remain a multiple of the sector size, because each piece is read
// as n / kSector whole sectors.
constexpr std::uint32_t kCompareBytes = 1024 * 1024;
constexpr std::uint32_t kCheckMessage = 428;

constexpr ZKRESULT ERR_FAT_COPY_DIFFERS = 2001;
constexpr ZKRESULT ERR_FILE_SIZE_CHAIN = 2003;
constexpr ZKRESULT ERR_LOST_CHAIN = 2005;
constexpr ZKRESULT ERR_DIR_ENTRY_INVALID = 2014;
constexpr ZKRESULT ERR_LONG_NAME_INVALID = 2019;
constexpr ZKRESULT ERR_LINK_TO_BAD = 2022;
constexpr ZKRESULT ERR_FSINFO_INVALID = 2023;
constexpr ZKRESULT ERR_EA_FILE_DAMAGED = 2024;
constexpr ZKRESULT ERR_CROSS_LINK = 501;

// The lowest level marks damage beside the files themselves: a differing FAT copy, a stray
// long-name piece, a wrong FSInfo count. The highest is used by CheckFatChains alone, for a
// cluster linked twice and for a link to a bad cluster.
constexpr std::uint32_t kSeverityCopy = 64;
constexpr std::uint32_t kSeverityError = 96;
constexpr std::uint32_t kSeverityFatal = 128;

// The 11 name bytes of an entry as text (a name is not NUL-terminated on disk).
std::string Name11(const FAT_DIR_ENTRY& e) { return std::string(reinterpret_cast<const char*>(e.name), 11); }

// ---- The extended-attribute file ----
constexpr std::uint32_t kEaRecordBytes = 64 * 1024;
// The list length is the 32-bit number at byte 26, and the list starts right behind it at byte 30.
// CheckEaFile counts those four length bytes as part of the length.
constexpr std::uint32_t kEaSizeOffset = 26;
constexpr std::uint32_t kEaListOffset = 30;
constexpr std::uint32_t kEaGroups = 240;
constexpr std::uint32_t kEaPageEntries = 128;
constexpr std::uint32_t kEaMaxPages = 256;
constexpr std::uint32_t kEaMaxNesting = 20;

// These types share one layout: the type word, a 16-bit length, then that many bytes. CheckEaValue
// can therefore bound such a value without knowing what it means.
bool IsSingleEaType(std::uint32_t t) {
  return t == 0xFFFE || t == 0xFFFD || t == 0xFFFB || t == 0xFFFA || t == 0xFFF9 || t == 0xFFEE;
}

// Nesting of CheckEaValue; an engine-wide count, as the values may nest through any volume.
thread_local std::uint32_t g_eaNesting = 0;
// What the attribute-file check found wrong last, for the filing's detail line.
thread_local std::string g_eaProblem;

}  // namespace

// ---- Filing ----

ZKRESULT FAT_FILESYSTEM::File(ZKRESULT code, std::uint32_t severity, std::string detail, bool withParameter,
                              std::uint32_t parameter) {
  // The text has to be printed before the next line, which moves it into the findings.
  DbgPrint("%s\n", detail.c_str());
  findings_.push_back({code, severity, std::move(detail)});
  // Without the engine's error manager (a test of the check alone) the finding is only kept.
  if (!theErrorMgr) return ZK_OK;
  // The manager's answer goes back to the check. The callers take any non-zero result as the order
  // to stop, so filing a finding and carrying on depends on ZK_OK here.
  return withParameter ? LogEngineError1(theErrorMgr, code, severity, parameter, nullptr)
                       : LogEngineError(theErrorMgr, code, severity, nullptr);
}

// ---- Check ----

ZKRESULT FAT_FILESYSTEM::Check() {
  findings_.clear();
  FAT_FILESYSTEM::UnInit();
  PROGRESS progress;
  progress.SetTextId(kCheckMessage);
  Bitmap map;
  // Each return after this point goes through finish, since CheckDirEntry may have loaded the
  // directory tree and the attribute check may have opened its state. A new early exit that skips
  // it would leave both behind.
  auto finish = [&](ZKRESULT r) {
    DeleteDirTree();
    eaState_.reset();
    return r;
  };
  if (ZKRESULT r = ReadBootSector(nullptr)) return finish(r);
  if (ZKRESULT r = CheckVolumeInPartition()) return finish(r);
  // Whether the data area lies where the boot sector puts it, before a finding can lead a repair.
  if (ZKRESULT r = CheckDirectoryPlaces()) return finish(r);

  // FAT copies, compared piece by piece with the first.
  progress.SetRange(0, 5);
  {
    // The 64-bit product keeps a large FAT from overflowing. With 5000 sectors per FAT the total
    // is 2,560,000 bytes, read as pieces of 2048, 2048 and 904 sectors.
    const std::uint64_t total = std::uint64_t{info_->sectorsPerFat} * kSector;
    const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, kCompareBytes));
    std::unique_ptr<std::uint8_t[]> first(new (std::nothrow) std::uint8_t[piece]);
    std::unique_ptr<std::uint8_t[]> other(new (std::nothrow) std::uint8_t[piece]);
    if (!first || !other) return finish(ERR_OUT_OF_MEMORY);
    std::vector<bool> differs(info_->fatCount, false);
    for (std::uint64_t done = 0; done < total;) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, total - done));
      const std::uint32_t at = static_cast<std::uint32_t>(done / kSector);
      if (ZKRESULT r = ReadSectors(first.get(), info_->reservedSectors + at, n / kSector)) return finish(r);
      // Copy 0 is the reference, so the loop starts at 1. With a single FAT it compares nothing,
      // but the read above still shows whether that FAT is readable.
      for (std::uint32_t i = 1; i < info_->fatCount; ++i) {
        if (ZKRESULT r = ReadSectors(other.get(), info_->reservedSectors + i * info_->sectorsPerFat + at, n / kSector))
          return finish(r);
        if (!differs[i] && std::memcmp(first.get(), other.get(), n) != 0) {
          // One filing per copy, however many pieces differ.
          differs[i] = true;
          if (ZKRESULT r = File(ERR_FAT_COPY_DIFFERS, kSeverityCopy,
                                zk::Format("FAT %lu does not match the primary FAT", i)))
            return finish(r);
        }
      }
      done += n;
      // A non-zero result from the progress display ends the check here, as it does in the later
      // loops.
      if (ZKRESULT r = progress.SetPosition(done, total)) return finish(r);
    }
    progress.SetPercent(100);
  }

  progress.SetNextRange(10);
  if (ZKRESULT r = ReadFat()) return finish(r);
  // Alignment has to come before the map is created: a shift lowers the cluster count and reads
  // the volume again. With the data area at sector 2113, 2113 % 8 is 1 and the shift asked for is
  // 7 sectors; a start already divisible by 8 changes nothing.
  if (SwitchIsSet(SW_AFC))
    if (ZKRESULT r = AlignDataStart(8)) return finish(r);
  progress.SetPercent(100);

  progress.SetNextRange(15);
  // A set bit in this map means that something accounts for the cluster. CheckFatChains sets the
  // bit of each cluster that another one links to and of each bad one, and CheckDirectories adds
  // the start clusters of the entries.
  if (map.Create(GetClusterLimit(), 0) != ZK_OK) return finish(ERR_OUT_OF_MEMORY);
  if (ZKRESULT r = CheckFatChains(&map)) return finish(r);
  progress.SetPercent(100);

  const bool skipEa = theEnginePreferences && theEnginePreferences->SkipEaCheck();
  progress.SetNextRange(skipEa ? 100 : 97);
  if (ZKRESULT r = CheckDirectories(&map)) return finish(r);
  // This must run after both passes above. Before the directories are checked, the first cluster
  // of every intact file would still be clear and would be taken for a lost chain.
  if (ZKRESULT r = FindLostChains(&map)) return finish(r);

  // FAT32 keeps a free-cluster count in its FSInfo sector; other systems trust it for free space.
  if (info_->fatType == 3 && info_->fsInfoSector != 0 && info_->fsInfoSector != 0xFFFF &&
      info_->fsInfoSector < info_->reservedSectors) {
    std::uint8_t s[kSector];
    if (ZKRESULT r = ReadSectors(s, info_->fsInfoSector, 1)) return finish(r);
    const std::uint32_t stored = zk::LoadLE32(s + 488);
    const std::uint32_t actual = FatInfoCountFreeClusters(info_);
    const bool signed_ = zk::LoadLE32(s) == 0x41615252 && zk::LoadLE32(s + 484) == 0x61417272;
    // The count is compared only when both signatures match, so a sector that is not an FSInfo
    // sector gives no finding. The value 0xFFFFFFFF means that the count is unknown, which is
    // allowed.
    if (signed_ && stored != 0xFFFFFFFF && stored != actual)
      if (ZKRESULT r = File(ERR_FSINFO_INVALID, kSeverityCopy,
                            zk::Format("FSInfo free cluster count is %lu, the FAT has %lu free clusters", stored,
                                       actual)))
        return finish(r);
  }
  progress.SetPercent(100);

  if (!skipEa) {
    progress.SetNextRange(100);
    DbgPrint("CheckEas\r\n");
    // The text outlives a check on the same thread, so it is cleared here; otherwise an earlier
    // volume's problem could appear in this one's detail line.
    g_eaProblem.clear();
    // An error from the attribute file becomes a finding under its own code and does not end the
    // check. Only a refusal from File does.
    if (ZKRESULT r = CheckEaFile()) {
      DbgPrint("EA error\r\n");
      const std::string detail = "The OS/2 extended-attribute file is damaged" + (g_eaProblem.empty() ? std::string() : ": " + g_eaProblem);
      if (ZKRESULT f = File(r, kSeverityError, detail)) return finish(f);
    }
  }
  progress.Done();
  // What the check read is the volume as it is on disk: the boot sector, the layout and the FAT
  // stay loaded for the caller, which would otherwise read them again. A check that aligned the
  // data start wrote the volume, and the next use reads it afresh.
  if (!SwitchIsSet(SW_AFC)) loaded_ = 1;
  return finish(ZK_OK);
}

// Looks at every used FAT entry and marks the cluster it links to, so a chain's first cluster
// stays clear for the directory pass. A second link to a marked cluster is a cross-link: with 2 ->
// 3 and 5 -> 3, entry 2 sets bit 3 and entry 5 finds it set. When a filing ends the pass, the map
// is left as it was.
ZKRESULT FAT_FILESYSTEM::CheckFatChains(Bitmap* map) {
  if (!map) return ERR_INVALID_PARAMETER;
  FAT_BLOCKS* fat = info_ ? info_->fat : nullptr;
  if (!fat) return ERR_INVALID_PARAMETER;
  const std::uint32_t last = GetLastCluster();
  // The walk marks clusters in chain order, one at a time: it works on a flat copy of the map,
  // which goes back into the map at the end (a compact map pays a search for each bit).
  const std::uint32_t bits = map->GetValidBits();
  const std::uint32_t bytes = (bits + 7) / 8;
  std::vector<std::uint8_t> flat;  // the map's byte image: bit i in bit i % 8 of byte i / 8
  try {
    flat.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }
  if (ZKRESULT r = map->GetBits(0, flat.data(), bytes)) return r;
  // Cluster 19 is bit 3 of byte 2. A number past the map reads as clear, and set ignores it, so
  // neither helper leaves the buffer.
  auto isSet = [&](std::uint32_t c) { return c < bits && (flat[c / 8] >> (c % 8) & 1) != 0; };
  auto set = [&](std::uint32_t c) {
    if (c < bits) flat[c / 8] = static_cast<std::uint8_t>(flat[c / 8] | 1u << (c % 8));
  };
  // One pass over the used entries; a filing that ends the check ends the pass.
  ZKRESULT stop = ZK_OK;
  fat->ForEachUsedEntry(2, last, [&](std::uint32_t i, std::uint32_t a) {
    // The callback returns nothing and so cannot break off the walk; once stop is set, the
    // remaining calls fall through here. An end mark links to no cluster and has nothing to set.
    if (stop != ZK_OK || a >= FAT_EOC) return;
    // A bad cluster marks itself. Its entry is not zero, so with a clear bit FindLostChains would
    // report it as the head of a lost chain.
    if (a == FAT_BAD) {
      set(i);
      return;
    }
    // This test also guards the lookup of a's own entry further down, which needs a cluster number
    // inside the volume.
    if (a < 2 || a > last) {
      stop = File(ERR_CLUSTER_OUT_OF_RANGE, kSeverityError, zk::Format("Invalid cluster entry #%lu = %lu", i, a));
      return;
    }
    if (isSet(a)) {
      stop = File(ERR_CROSS_LINK, kSeverityFatal, zk::Format("Cluster #%lu is cross-linked at %lu", i, a));
      if (stop != ZK_OK) return;
    }
    set(a);
    if (fat->GetNextCluster(a) == FAT_BAD)
      stop = File(ERR_LINK_TO_BAD, kSeverityFatal, zk::Format("Bad cluster at %lu is linked to %lu", a, i));
  });
  if (stop != ZK_OK) return stop;
  return map->StoreBits(0, flat.data(), bytes);
}

// A used cluster whose bit is still clear has no cluster before it and no directory entry that
// starts there, so it heads a lost chain. For 10 -> 11 -> 12 with no entry, bits 11 and 12 were
// set by the FAT pass and only 10 is filed, once for the whole chain.
ZKRESULT FAT_FILESYSTEM::FindLostChains(Bitmap* map) {
  if (!map) return ERR_INVALID_PARAMETER;
  const std::uint32_t last = GetLastCluster();
  for (std::uint32_t c = map->GetNextClear(2); c <= last && c != kNoCluster; c = map->GetNextClear(c + 1)) {
    if (GetNextCluster(c) == 0) {
      // Skip the free stretch at once: the next used cluster is the next candidate.
      const std::uint32_t used = info_->fat->GetNextUsedCluster(c);
      if (used == kNoCluster || used > last) break;
      // The loop's step searches from c + 1, so c is set one below the candidate. If 100 is free
      // and the next used cluster is 5000, c becomes 4999 and the search goes on at 5000.
      c = used - 1;
      continue;
    }
    if (ZKRESULT r = File(ERR_LOST_CHAIN, kSeverityError,
                          zk::Format("A lost cluster chain was found, starting with #%lu", c), true, c))
      return r;
  }
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::CheckDirectories(Bitmap* map) {
  if (!map) return ERR_INVALID_PARAMETER;
  PROGRESS progress;
  FAT_WALK walk;
  progress.SetRange(0, 75);
  // The walk gathers all directories and entries first; the loops below only judge what it
  // collected. It gets the first 75 percent of the progress range.
  if (ZKRESULT r = WalkFatDirectories(this, &walk, &progress)) return r;
  progress.SetNextRange(100);
  const bool fat32 = GetFatType() == 3;
  // Per directory: its '.' and '..' and what lies behind its end marker, once.
  for (const FAT_WALK_DIR& d : walk.directories) {
    if (d.badDot || d.badDotDot)
      if (ZKRESULT r = File(ERR_DIR_ENTRY_INVALID, kSeverityError,
                            zk::Format("Directory at cluster %lu has a bad %s entry", d.first,
                                       d.badDot && d.badDotDot ? "'.' and '..'" : d.badDot ? "'.'" : "'..'"),
                            true, d.first))
        return r;
    if (d.strays)
      if (ZKRESULT r = File(ERR_DIR_ENTRY_INVALID, kSeverityError,
                            zk::Format("Directory at cluster %lu has entries behind its end marker", d.first), true,
                            d.first))
        return r;
  }
  std::uint32_t count = 0;
  const std::uint32_t total = static_cast<std::uint32_t>(walk.items.size());
  for (const FAT_WALK_ITEM& item : walk.items) {
    ZKRESULT r = ZK_OK;
    switch (item.kind) {
      case FAT_WALK_ITEM::IN_USE:
      case FAT_WALK_ITEM::LOOP:
        if (item.labelBit)
          r = File(ERR_DIR_ENTRY_INVALID, kSeverityError,
                   zk::Format("Directory %s carries the volume-label attribute", Name11(item.entry).c_str()), true,
                   EntryStartCluster(item.entry, fat32));
        // A refused label filing must reach the return below, so the entry itself is checked only
        // while r is still ZK_OK.
        if (r == ZK_OK) r = CheckDirEntry(item.entry, map, EntryIsDirectory(item.entry));
        break;
      case FAT_WALK_ITEM::STALE_LFN: {
        // A long-name piece fills the same 32 bytes as a short entry. The low six bits of its
        // order byte are the piece number and 0x40 marks the last piece, so 0x43 is reported as
        // piece 3.
        const auto& l = reinterpret_cast<const FAT_LFN_ENTRY&>(item.entry);
        r = File(ERR_LONG_NAME_INVALID, kSeverityCopy,
                 zk::Format("Long-name piece %lu at sector %lu entry %lu belongs to no short name", l.order & 0x3Fu,
                            item.sector, item.index));
        break;
      }
      default:
        break;
    }
    if (r) return r;
    if ((++count & 0xFFF) == 0)
      if (ZKRESULT p = progress.SetPosition(count, total)) return p;
  }
  // On FAT32 the root directory is an ordinary chain that no directory entry names. This made-up
  // entry sends it through the same tests and sets its first bit; without it FindLostChains would
  // file the root as lost.
  if (fat32) {
    FAT_DIR_ENTRY root{};
    std::memcpy(root.name, "ROOT       ", 11);
    root.attributes = ATTR_DIRECTORY;
    SetEntryStartCluster(root, GetRootCluster(), true);
    if (ZKRESULT r = CheckDirEntry(root, map, true)) return r;
  }
  progress.Done();
  return ZK_OK;
}

// Tests the start cluster first, sets its bit, then compares a file's size with the length of its
// chain. One entry can give several findings: the size-0, cross-link and free-start filings let
// the check go on, while the other cases return at once.
ZKRESULT FAT_FILESYSTEM::CheckDirEntry(const FAT_DIR_ENTRY& e, Bitmap* map, bool isDirectory) {
  if (!map || !info_) return ERR_INVALID_PARAMETER;
  const std::uint32_t s = EntryStartCluster(e, GetFatType() == 3);
  const std::uint32_t last = GetLastCluster();
  const std::uint32_t size = EntrySize(e);
  if (s != 0) {
    // The check continues after this finding so that the start cluster still gets its bit.
    // Otherwise the same chain would be reported a second time as lost.
    if (!isDirectory && size == 0)
      if (ZKRESULT r = File(ERR_FILE_SIZE_CHAIN, kSeverityError,
                            zk::Format("File %s has clusters and a size of 0", Name11(e).c_str())))
        return r;
    // Clusters are numbered from 2, so 1 is as invalid as a number past the end. Returning here
    // keeps such a number away from the FAT and the map.
    if (s == 1 || s > last)
      return File(ERR_CLUSTER_OUT_OF_RANGE, kSeverityError,
                  zk::Format("Invalid starting cluster, file %s cluster %lu", Name11(e).c_str(), s));
    // A start cluster marked bad is the entry's own problem, not a cross-link: the bad mark set
    // its bit in the map.
    if (GetNextCluster(s) == FAT_BAD) {
      map->SetBit(s);
      return File(ERR_LINK_TO_BAD, kSeverityError,
                  zk::Format("%s %s starts at cluster %lu, which the FAT marks bad", isDirectory ? "Directory" : "File",
                             Name11(e).c_str(), s));
    }
    // The bit is set already when another cluster links to s or an earlier entry starts there. If
    // A owns 5 -> 6 -> 7 and B starts at 7, walking back gives head 5 and 2 links, and the detail
    // names A with link 2.
    if (map->IsSet(s)) {
      // The head of the chain that s lies in, and how far in it lies.
      std::uint32_t head = s, links = 0;
      // A previous cluster of 0 means that the head is reached. The count of links bounds the walk
      // whatever the FAT holds.
      for (std::uint32_t p = FatInfoPreviousCluster(info_, head); p != 0 && links < info_->clusterCount;
           p = FatInfoPreviousCluster(info_, head)) {
        if (p == s) break;  // s lies on a loop: walking back comes round to it again
        head = p;
        ++links;
      }
      std::string detail = zk::Format("Starting cluster %lu for %s is cross-linked", s, Name11(e).c_str());
      // The tree only supplies the names for the detail text, so it is loaded at the first
      // cross-link and kept for later ones. If it cannot be loaded, the finding is filed without
      // names.
      if (!dirTree_) LoadDirTree();
      if (dirTree_) {
        // Names starting with a dot are left out, because the '.' and '..' entries repeat a
        // directory's cluster and would list it again.
        for (FAT_DIR_ENTRY* o = dirTree_->FindFirstEntryByCluster(head); o;
             o = dirTree_->FindNextEntryByCluster(head, false))
          if (o->name[0] != '.') detail += zk::Format("; cross-linked with %s (link %lu)", Name11(*o).c_str(), links);
      }
      if (ZKRESULT r = File(ERR_CROSS_LINK, kSeverityError, std::move(detail))) return r;
    }
    // The bit is set only after the cross-link test, or each entry would collide with itself.
    map->SetBit(s);
    if (isDirectory && GetNextCluster(s) == 0)
      if (ZKRESULT r = File(ERR_DIR_ENTRY_INVALID, kSeverityError,
                            zk::Format("Directory %s starts at cluster %lu, which the FAT marks free", Name11(e).c_str(), s),
                            true, s))
        return r;
  }
  if (isDirectory || size == 0) return ZK_OK;
  if (s != 0 && GetNextCluster(s) == 0)
    return File(ERR_FILE_SIZE_CHAIN, kSeverityError,
                zk::Format("File %s starts at cluster %lu, which the FAT marks free", Name11(e).c_str(), s));
  const std::uint32_t bytes = GetClusterBytes();
  // Rounds up: 10000 bytes in clusters of 4096 need 3. The sum is made in 64 bits because a size
  // near 4 GiB plus a cluster would overflow 32.
  const std::uint32_t needed = static_cast<std::uint32_t>((std::uint64_t{size} + bytes - 1) / bytes);
  if (s == 0)
    return File(ERR_FILE_SIZE_CHAIN, kSeverityError,
                zk::Format("File %s has a starting cluster of zero", Name11(e).c_str()));
  // The chain's length up to the first free, bad or end entry, bounded by the volume.
  std::uint32_t count = 0;
  // The start cluster counts as 1. A chain that loops has no end, so the count stops at
  // clusterCount + 1, more than the volume has clusters.
  for (std::uint32_t c = s; count <= info_->clusterCount;) {
    ++count;
    const std::uint32_t n = GetNextCluster(c);
    if (n == 0 || n >= FAT_BAD || n < 2 || n > last) break;
    // The free cluster itself is not counted, so a 3-cluster file whose second cluster links to a
    // free one has a length of 2 and is filed as too large for its chain.
    if (GetNextCluster(n) == 0) break;  // a free cluster inside the chain ends it
    c = n;
  }
  if (count < needed)
    return File(ERR_FILE_SIZE_CHAIN, kSeverityError,
                zk::Format("File %s size is too large for cluster allocation (%lu clusters, %lu needed)",
                           Name11(e).c_str(), count, needed));
  if (count > needed)
    return File(ERR_FILE_SIZE_CHAIN, kSeverityError,
                zk::Format("File %s size is too small for cluster allocation (%lu clusters, %lu needed)",
                           Name11(e).c_str(), count, needed));
  return ZK_OK;
}

// ---- Extended attributes ----

ZKRESULT FAT_FILESYSTEM::CheckEaValue(const std::uint8_t* value, std::uint32_t available, std::uint32_t* remaining) {
  if (!value || !remaining) return ERR_INVALID_PARAMETER;
  struct NEST {
    // The destructor takes the count down on every return, so a damaged value deep inside does not
    // leave it raised for the next attribute.
    NEST() { ++g_eaNesting; }
    ~NEST() { --g_eaNesting; }
  } nest;
  auto damaged = [&](const char* what) {
    DbgPrint("%s\r\n", what);
    g_eaProblem = what;
    return ERR_EA_FILE_DAMAGED;
  };
  // The count was raised just above, so 20 levels pass and the 21st fails. This bounds the stack
  // used by values nested within values.
  if (g_eaNesting > kEaMaxNesting) return damaged("EA Recursion level exceeded");
  if (available < 2) return damaged("EA Attribute size exceeded");
  const std::uint32_t type = zk::LoadLE16(value);
  if (IsSingleEaType(type)) {
    if (available < 4) return damaged("EA MVST Attribute size exceeded");
    const std::uint32_t length = zk::LoadLE16(value + 2);
    // A length of 5 takes 7 bytes of the budget, the length word included, but 9 bytes of the
    // buffer, where the type word counts too.
    if (*remaining < length + 2 || available < length + 4) return damaged("EA MVST Attribute size exceeded");
    *remaining -= length + 2;
    return ZK_OK;
  }
  if (type == 0xFFDF) {
    if (*remaining < 4 || available < 6) return damaged("EA Attribute size exceeded");
    *remaining -= 4;
    const std::uint32_t count = zk::LoadLE16(value + 4);
    // The contained values follow one another; each one's length comes from its own fields.
    std::uint32_t at = 6;
    // With two contained values of lengths 3 and 5, at goes from 6 to 13 and then to 22: the first
    // takes 5 plus 2 for its type word, the second 7 plus 2.
    for (std::uint32_t k = 0; k < count; ++k) {
      if (at >= available) return damaged("EA Attribute size exceeded");
      const std::uint32_t before = *remaining;
      if (ZKRESULT r = CheckEaValue(value + at, available - at, remaining)) return r;
      const std::uint32_t used = before - *remaining;
      at += used + 2;  // the type word is not counted in what a value takes of the attribute
    }
    return ZK_OK;
  }
  if (type == 0xFFDE) {
    if (*remaining < 6 || available < 6) return damaged("EA Attribute size exceeded");
    *remaining -= 6;
    const std::uint32_t count = zk::LoadLE16(value + 4);
    std::uint32_t at = 6;
    for (std::uint32_t k = 0; k < count; ++k) {
      if (at + 4 > available) return damaged("EA MVST Attribute size exceeded");
      const std::uint32_t itemType = zk::LoadLE16(value + at);
      if (IsSingleEaType(itemType)) {
        const std::uint32_t length = zk::LoadLE16(value + at + 2);
        if (*remaining < length + 2 || at + 4 + length > available) return damaged("EA MVST Attribute size exceeded");
        *remaining -= length + 2;
        at += length + 4;
      } else if (itemType > 0x7FFF) {
        return damaged("EA Contains invalid EA type");
      } else {
        return ZK_OK;
      }
    }
    return ZK_OK;
  }
  if (type > 0x7FFF) DbgPrint("EA Contains invalid EA type\r\n");
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::CheckEaFile() {
  if (!info_ || info_->fatType == 3) return ZK_OK;  // FAT32 keeps no OS/2 attributes
  const ZKRESULT opened = OpenEaFile();
  // A volume without the attribute file is in order. A file too short for its header is damage,
  // and any other error goes back as it came.
  if (opened == ERR_NAME_NOT_FOUND || opened == ERR_FAT_NO_PATH) return ZK_OK;
  if (opened == ERR_FAT_PAST_END) {
    DbgPrint("EA file too short for its header and table\r\n");
    g_eaProblem = "EA file too short for its header and table";
    return ERR_EA_FILE_DAMAGED;
  }
  if (opened) return opened;
  PROGRESS progress;
  std::vector<std::uint8_t> record(kEaRecordBytes);
  // The header as OpenEaFile read it: signature, then 240 group bases.
  std::uint8_t header[kSector];
  {
    FAT_FILE_HANDLE* raw = nullptr;
    if (ZKRESULT r = wFileOpen(u"\\EA DATA. SF", &raw, FAT_MASK_ANY)) return r;
    // The pointer owns the handle, so it is released on the early return of a failed read as well.
    std::unique_ptr<FAT_FILE_HANDLE> file(raw);
    if (ZKRESULT r = Read(raw, header, kSector)) return r;
  }
  auto damaged = [&](const char* what) {
    DbgPrint("%s\r\n", what);
    g_eaProblem = what;
    return ERR_EA_FILE_DAMAGED;
  };
  if (header[0] != 'E' || header[1] != 'D') return damaged("EA Signature invalid");
  const std::uint32_t base0 = zk::LoadLE16(header + 32);
  // The first group base is in clusters and marks where the table ends. The header takes one
  // sector, and a page is 128 words or 256 bytes. With 4 sectors per cluster, 512-byte sectors and
  // a base of 2, that is 8 - 1 = 7 sectors or 14 pages. A base of 0 is taken apart because the
  // subtraction would wrap.
  const std::uint64_t pages = base0 == 0 ? 0
                                         : (std::uint64_t{info_->sectorsPerCluster} * base0 - 1) *
                                               (info_->bytesPerSector / 256);
  if (pages > kEaMaxPages) return damaged("Too many pages allocated in the EA file");
  // Bases may repeat but not fall. The 240 words from offset 32 end at byte 512, exactly the end
  // of the header sector.
  for (std::uint32_t i = 1; i < kEaGroups; ++i)
    if (zk::LoadLE16(header + 32 + 2 * i) < zk::LoadLE16(header + 32 + 2 * (i - 1)))
      return damaged("Invalid EA header (values decreased)");
  // The table as read: only the entries that lie in the file are looked at.
  std::vector<std::uint16_t> table;
  {
    FAT_FILE_HANDLE* raw = nullptr;
    if (ZKRESULT r = wFileOpen(u"\\EA DATA. SF", &raw, FAT_MASK_ANY)) return r;
    std::unique_ptr<FAT_FILE_HANDLE> file(raw);
    const std::uint64_t want = pages * kEaPageEntries * 2;
    const std::uint64_t have = raw->GetSize() > kSector ? raw->GetSize() - kSector : 0;
    // Takes the smaller of what the header promises and what the file holds, and drops an odd last
    // byte so that each load below reads a whole word.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(want, have)) & ~std::size_t{1});
    if (ZKRESULT r = Seek(raw, kSector)) return r;
    if (!bytes.empty())
      if (ZKRESULT r = Read(raw, bytes.data(), static_cast<std::uint32_t>(bytes.size()))) return r;
    table.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = zk::LoadLE16(&bytes[2 * i]);
  }
  const std::uint32_t entries = static_cast<std::uint32_t>(table.size());
  // A last page cut short by the end of the file is still checked, as far as its entries go.
  for (std::uint32_t p = 0; p * kEaPageEntries < entries; ++p) {
    const std::uint32_t base = p * kEaPageEntries;
    if (table[base] != 0xFFFF && table[base] != 0) return damaged("Invalid EA page (first entry is not 0xFFFF)");
    std::uint32_t lastValue = table[base] == 0xFFFF ? 0 : table[base];
    for (std::uint32_t k = 1; k < kEaPageEntries && base + k < entries; ++k) {
      const std::uint16_t v = table[base + k];
      // 0xFFFF marks an unused handle and takes no part in the order. A page of 0, 1, 0xFFFF, 3
      // passes; 0, 3, 0xFFFF, 1 fails at the 1.
      if (v == 0xFFFF) continue;
      if (v < lastValue) return damaged("Invalid EA page (values decreased)");
      lastValue = v;
    }
  }
  const std::uint32_t clusterBytes = GetClusterBytes();
  for (std::uint32_t h = 0; h < entries; ++h) {
    ZKRESULT r = ReadEa(h, record.data(), kEaRecordBytes);
    if (r == ERR_EA_HANDLE_UNUSED) continue;
    if (r == ERR_EA_HANDLE_RANGE) break;
    // A record that runs past the file or overfills the 64 KiB buffer is damage; other errors,
    // such as a failed read, go back unchanged.
    if (r) return r == ERR_FAT_PAST_END || r == ERR_EA_BUFFER_SMALL ? damaged("EA record runs past the EA file") : r;
    if (record[0] != 'E' || record[1] != 'A') return damaged("EAFATHEAD Signature invalid");
    // The attribute list's length, bounded by what the record buffer holds.
    const std::uint32_t size = zk::LoadLE32(&record[kEaSizeOffset]);
    // This limit comes first because everything below relies on it: the end of the list, 30 +
    // size, then never lies past the record buffer.
    if (size > kEaRecordBytes - kEaListOffset) return damaged("EA Size field too large for its record");
    const std::uint32_t needed = (kEaSizeOffset + size + clusterBytes - 1) / clusterBytes;
    // Clusters the handle owns: up to the next larger offset in its group's page.
    std::uint32_t offset = 0;
    if (GetEaOffset(h, &offset) == ZK_OK) {
      std::uint32_t next = 0xFFFFFFFF;
      const std::uint32_t page = h / kEaPageEntries * kEaPageEntries;
      // The handle owns the clusters up to the next larger offset in its page. With offset 4 and a
      // next offset of 6 it owns 2, so a record that needs 3 is damaged. When no larger offset
      // follows in the page, the allocation is not tested.
      for (std::uint32_t k = h + 1; k < page + kEaPageEntries && k < entries; ++k)
        if (table[k] != 0xFFFF && table[k] > table[h]) {
          next = table[k];
          break;
        }
      if (next != 0xFFFFFFFF && next - table[h] < needed) return damaged("EA Allocation too small for contained EA");
    }
    std::uint32_t total = 0;
    std::uint32_t at = kEaListOffset;
    const std::uint32_t end = kEaListOffset + size;
    // The size includes its own four bytes, so the list ends four bytes before end. One attribute
    // with a 4-byte name and a 6-byte value has size 19 and end 49; at goes from 30 to 45, and 45
    // + 4 < 49 fails.
    while (at + 4 < end) {
      const std::uint8_t flags = record[at];
      const std::uint32_t n = record[at + 1];
      const std::uint32_t v = zk::LoadLE16(&record[at + 2]);
      if (flags != 0 && flags != 0x80) return damaged("EA Stored externally");
      total += n + v + 4;
      // The bounds are tested before the value is read. An attribute is four bytes of fields, the
      // name, one more byte and the value, hence the 5 here; total gets that extra byte only on
      // the next line.
      if (total > size || at + 5 + n + v > end) return damaged("EA Size field too small");
      ++total;
      std::uint32_t remaining = v;
      // An empty value has no type word, which CheckEaValue would report as damage, so it is
      // passed over.
      if (v > 0)
        if (ZKRESULT e = CheckEaValue(&record[at + 5 + n], v, &remaining)) return e;
      at += 5 + n + v;
    }
    if ((h & 0xFF) == 0)
      if (ZKRESULT p = progress.SetPosition(h + 1, entries)) return p;
  }
  progress.Done();
  return ZK_OK;
}

// ---- Emptying a cluster range ----

std::uint32_t FAT_FILESYSTEM::CountUsedInRange(std::uint32_t first, std::uint32_t last) const {
  // A reversed range counts as empty. FreeClusterRange relies on this when its clamping leaves
  // nothing inside the volume.
  if (!info_ || !info_->fat || first > last) return 0;
  return info_->fat->CountUsedClusters(first, last);
}

// Only plans: for the used clusters of the range it enters a target outside it in the move map,
// which FreeClusterRange must have created. The data moves later, in ExecuteMoveMap. The
// reservations made here remain after a failure too, and the caller releases them.
ZKRESULT FAT_FILESYSTEM::PlanRangeEvacuation(std::uint32_t a, std::uint32_t b) {
  if (!info_ || !info_->fat || !info_->moveMap) return ERR_INVALID_PARAMETER;
  // Tested before the clamping, so a reversed range from the caller is an error, while a range
  // such as 0 to 1 merely becomes empty and succeeds.
  if (b < a) return ERR_CLUSTER_OUT_OF_RANGE;
  const std::uint32_t last = GetLastCluster();
  a = std::max<std::uint32_t>(a, 2);
  b = std::min(b, last);
  if (a > b) return ZK_OK;
  FAT_BLOCKS* fat = info_->fat;
  const std::uint32_t used = CountUsedInRange(a, b);
  if (used > 0) {
    // Only free clusters outside the range can be targets. Those below it are counted first, and
    // those above only when they are needed; nothing lies below a range that starts at 2.
    std::uint32_t free = a <= 2 ? 0 : fat->CountFreeClusters(2, a - 1);
    if (free < used && b < last) free += fat->CountFreeClusters(b + 1, last);
    if (free < used) return ERR_NO_DISK_SPACE;
  }
  // The range is reserved before the search for targets, so that its own free clusters are not
  // handed out.
  fat->ReserveClusters(a, b);
  std::uint32_t search = a > 2 ? 2 : b + 1;
  for (std::uint32_t x = fat->GetNextUsedCluster(a); x != kNoCluster && x <= b; x = fat->GetNextUsedCluster(x + 1)) {
    const std::uint32_t t = fat->GetNextFreeCluster(search);
    if (t == kNoCluster || t > last) {
      DbgPrint("Unexpected ERR_NO_DISK_SPACE\r\n");
      return ERR_NO_DISK_SPACE;
    }
    const std::uint32_t e = fat->GetNextCluster(x);
    // A cluster with a link or an end mark gets a target. A bad cluster stays where it is, as does
    // one whose entry is below 2.
    if (e >= 2 && e != FAT_BAD) {
      info_->moveMap->SetNextCluster(x, t, 0);
      fat->ReserveClusters(t, t);
    }
    search = t + 1;
  }
  return ZK_OK;
}

// Empties the range in one go: plan, move, release the reservations, then count again.
// ShiftDataArea calls it for the clusters at the top of the volume, so there the targets all lie
// below the range.
ZKRESULT FAT_FILESYSTEM::FreeClusterRange(std::uint32_t first, std::uint32_t last) {
  if (!info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  delete info_->moveMap;
  info_->moveMap = new MOVE_MAP(GetClusterLimit());
  if (!info_->moveMap) return ERR_OUT_OF_MEMORY;
  ZKRESULT r = info_->moveMap->CreateMap();
  if (r == ZK_OK) {
    r = PlanRangeEvacuation(first, last);
    // Nothing is moved unless the whole plan succeeded, so a lack of space is found before any
    // data is touched.
    if (r == ZK_OK) r = ExecuteMoveMap();
    // Every reservation the plan made: the range and the targets it chose.
    FatInfoFreeReservedClusters(info_, 2, GetLastCluster());
    // A successful move is not taken on trust: any cluster still used in the range turns the
    // result into an error. The count follows the release above, so that the plan's own
    // reservations do not disturb it.
    if (r == ZK_OK && CountUsedInRange(std::max<std::uint32_t>(first, 2), std::min(last, GetLastCluster())) != 0)
      r = ERR_CLUSTERS_NOT_MOVED;
  }
  // The map goes on success and on failure alike. With the pointer null, a later
  // PlanRangeEvacuation without a new map is refused instead of using a stale plan.
  delete info_->moveMap;
  info_->moveMap = nullptr;
  return r;
}
