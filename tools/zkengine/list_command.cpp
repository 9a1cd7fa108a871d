// zkengine list: every disk and every partition record the engine holds, with its file-system code,
// label, and used and free sectors as the engine counts them.
#include <cstdio>
#include <string>

#include "console_frame.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/operations/engine.h"
#include "foundation/globals_manager.h"
#include "platform/disk/disk_services.h"
#include "partition_argument.h"
#include "subcommands.h"

namespace zkengine {

namespace {

const char* KindName(const PI* pi) {
  switch (GetPiKind(pi)) {
    case PI_KIND_FREE: return "free";
    case PI_KIND_EPBR: return "epbr";
    case PI_KIND_EXTENDED: return "extended";
    case PI_KIND_LOGICAL: return "logical";
    default: return "primary";
  }
}

const char* FsName(std::uint8_t code) {
  static const char* const kNames[] = {"unknown", "FAT",   "XENIX",   "free",  "NTFS",    "extended",
                                       "epbr",    "HPFS",  "badtable", "ext2", "bootmgr", "linux",
                                       "swap",    "netware", "busy",   "FAT32", "dynamic", "unformatted"};
  return code < sizeof(kNames) / sizeof(kNames[0]) ? kNames[code] : "other";
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The label as people read it: a FAT boot sector pads it with blanks and says "NO NAME" for none.
std::string ShownLabel(const PI* pi) {
  std::string label = ToTerminal(pi->label);
  while (!label.empty() && label.back() == ' ') label.pop_back();
  if ((pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32) && label == "NO NAME") label.clear();
  return label;
}

std::string Flags(const PI* pi) {
  std::string f;
  if (pi->flags & PI_FLAG_ACTIVE) f += 'a';
  if (pi->flags & PI_FLAG_UNREADABLE) f += 'u';
  // Mounted: by the engine's own records, or by the host (through this disk or a loop device of
  // the same file), the test that keeps writes away from it.
  const bool volume = pi->fsCode != FS_FREE && pi->fsCode != FS_EXTENDED && pi->fsCode != FS_EPBR;
  const bool local = pi->disk && !(pi->disk->flags & DRIVE_FLAG_REMOTE);
  if ((pi->flags & PI_FLAG_OS_MOUNTED) ||
      (volume && local && HostUsesDiskRange(pi->disk->unit, pi->startSector, pi->sectorCount)))
    f += 'm';
  if (pi->flags & PI_FLAG_IN_PROGRESS) f += 'p';
  return f.empty() ? "-" : f;
}

// Under a NetWare partition: its data area and hot-fix area, then one line per volume segment.
void ListNetWare(PI* pi) {
  NW_PARTITION_SUMMARY s;
  if (ZKRESULT r = nwSummarizePartition(pi, &s)) {
    std::printf("      NetWare layout not readable (engine code %u)\n", static_cast<unsigned>(r));
    return;
  }
  std::printf("      NetWare partition id %08x, data area %u sectors from %u", static_cast<unsigned>(s.partitionId),
              static_cast<unsigned>(s.dataSize), static_cast<unsigned>(s.dataStart));
  if (s.hotFix)
    std::printf(", hot-fix area %u sectors with %u redirected blocks\n", static_cast<unsigned>(s.redirectionAreaSize),
                static_cast<unsigned>(s.redirectedBlocks));
  else
    std::printf(", no hot-fix area\n");
  if (!s.mirrorMembers.empty()) {
    std::printf("      mirror set of %zu members (", s.mirrorMembers.size());
    for (std::size_t i = 0; i < s.mirrorMembers.size(); ++i)
      std::printf("%s%08x", i ? " " : "", static_cast<unsigned>(s.mirrorMembers[i]));
    std::printf("): %s\n", s.mirrorPrimary ? "the primary" : "a copy, resized with its primary");
  }
  for (const NW_SEGMENT_SUMMARY& g : s.segments)
    std::printf("      volume %s segment %u of %u: %u sectors (%.1f MiB) from %u, %u KiB blocks, %u blocks in the volume\n",
                Quoted(g.volumeName).c_str(), static_cast<unsigned>(g.segmentNumber),
                static_cast<unsigned>(g.segmentsInVolume), static_cast<unsigned>(g.sectors), g.sectors / 2048.0,
                static_cast<unsigned>(g.startSector), static_cast<unsigned>(g.sectorsPerBlock / 2),
                static_cast<unsigned>(g.blocksInVolume));
}

// Under a partition whose work was cut short (type 0x3C): what it is and what finishes or undoes
// it. A listing opens the disks read-only, so it never finishes the work itself; the next open
// that may write does, after asking.
void ListUnfinished(const std::string& name) {
  std::printf("      unfinished work: a resize, move, restore or copy of this partition, or a change of an NTFS"
              " volume's files, was cut short (type 3c); the host cannot use it until the work is finished or"
              " undone\n");
  std::printf("      a resize, move or file change: `zkengine check %s` (NetWare: `zkengine --netware check %s`) with the disk"
              " writable in the disk map finishes or undoes it; a restore or copy: `zkengine delete %s`, then run"
              " it again\n",
              name.c_str(), name.c_str(), name.c_str());
}

}  // namespace

std::string CheckList(const std::vector<std::string>& args) {
  return args.empty() ? std::string() : "list takes no arguments";
}

ZKRESULT RunList(const std::vector<std::string>&) {
  DRIVE_INFO* disk = nullptr;
  if (ZKRESULT r = enGetDiskList(&disk)) return r;
  for (; disk; disk = GetNextDisk(disk)) {
    std::printf("disk %u: %u sectors (%.1f MiB), %u cylinders, %u heads, %u sectors per track\n",
                UserDiskNumber(disk), static_cast<unsigned>(disk->totalSectors),
                disk->totalSectors / 2048.0, static_cast<unsigned>(disk->cylinders),
                static_cast<unsigned>(disk->heads), static_cast<unsigned>(disk->sectorsPerTrack));
    std::printf("  %-3s %-9s %10s %10s %10s %-4s %-16s %10s %10s %-5s %s\n", "no", "kind", "start", "sectors", "end",
                "type", "fs", "used", "free", "flags", "label");
    unsigned logicals = 0;
    for (const PI* pi = disk->firstPi; pi; pi = pi->next) {
      const std::string fs = std::to_string(pi->fsCode) + ":" + FsName(pi->fsCode);
      char type[8];
      std::snprintf(type, sizeof(type), "%02x", static_cast<unsigned>(pi->typeByte));
      const std::string number = HostPartitionNumber(pi, &logicals);
      std::printf("  %-3s %-9s %10u %10u %10u %-4s %-16s %10u %10u %-5s %s\n", number.c_str(),
                  KindName(pi), static_cast<unsigned>(pi->startSector), static_cast<unsigned>(pi->sectorCount),
                  static_cast<unsigned>(pi->sectorCount ? pi->startSector + pi->sectorCount - 1 : pi->startSector),
                  type, fs.c_str(), static_cast<unsigned>(pi->usedSectors), static_cast<unsigned>(pi->freeSectors),
                  Flags(pi).c_str(), Quoted(ShownLabel(pi)).c_str());
      if (pi->typeByte == 0x3C && number != "-")
        ListUnfinished(std::to_string(UserDiskNumber(disk)) + ":" + number);
      if (pi->fsCode == FS_NETWARE && theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE))
        ListNetWare(const_cast<PI*>(pi));
    }
  }
  return ZK_OK;
}

}  // namespace zkengine
