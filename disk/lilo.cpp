#include "disk/lilo.h"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "disk/drive_info.h"
#include "disk/partition_handles.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"

namespace {

constexpr std::size_t kShortSignatureOffset = 2;
constexpr std::size_t kLongSignatureOffset = 6;
// The short layout's fields from its signature to its message address sit 4 bytes earlier than in
// the long layout; its further addresses follow the message at once, where the long layout keeps
// the keyboard table.
constexpr std::size_t kShortHeadLength = 41;        // bytes 2 to 42
constexpr std::size_t kShortFurtherOffset = 43;
constexpr std::size_t kLongFurtherOffset = offsetof(LILO_BOOT_SECTOR, further);
constexpr std::size_t kFurtherLength = sizeof(LILO_ADDRESS) * kLiloFurtherAddresses;

constexpr std::uint32_t kMaxLinearSector = 0xFFFFFF;
constexpr std::uint32_t kMaxChsCylinder = 1023;

bool HasSignature(const std::uint8_t* sector, std::size_t offset) { return std::memcmp(sector + offset, "LILO", 4) == 0; }

ZKRESULT ReadSectorZero(DRIVE_INFO* disk, zkhandle handle, std::uint8_t* sector) {
  return disk ? phyRead(disk, 0, sector, 1) : zkLogRead(handle, 0, sector, 1);
}

// The ext2 partition of the disk that holds [first, first + count), or null.
const PI* Ext2PartitionHolding(const DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count) {
  for (const PI* p = disk->firstPi; p; p = p->next) {
    if (p->fsCode != FS_EXT2 || p->startSector > first) continue;
    if (std::uint64_t{first} + count <= std::uint64_t{p->startSector} + p->sectorCount) return p;
  }
  return nullptr;
}

// The sectors of one address that a transfer with `budget` sectors left may move; ERR_LILO_OUTSIDE_EXT2
// when they are not all inside an ext2 partition.
ZKRESULT PlaceAddress(const DRIVE_INFO* disk, const LILO_ADDRESS& a, std::uint32_t sectors, std::uint32_t* first) {
  if (!LiloAddressSector(a, disk->heads, disk->sectorsPerTrack, first) || !Ext2PartitionHolding(disk, *first, sectors)) {
    DbgPrint("LILO: map sector %lu (%u sectors) lies outside the ext2 partitions of disk %u\n", *first, sectors,
             disk->diskNumber);
    return ERR_LILO_OUTSIDE_EXT2;
  }
  return ZK_OK;
}

// ---- One pass of the update over one boot sector ----

// The move being applied, and whether this pass writes (the first pass only checks that every
// address fits and that every sector can be read).
struct LILO_MOVE {
  DRIVE_INFO* disk;
  std::uint32_t diskIndex;
  std::uint32_t heads;
  std::uint32_t sectorsPerTrack;
  std::uint32_t oldStart;
  std::uint32_t oldEnd;
  const DRIVE_INFO* target;
  std::uint32_t newStart;
  bool commit;
  ZKRESULT unfit;
  // Table and map sectors that an earlier boot sector of the same update already rewrote (two boot
  // sectors may share one map file): each is relocated once. Sectors this pass met go to touched.
  std::unordered_set<std::uint64_t>* done;
  std::vector<std::uint64_t> touched;

  bool AlreadyDone(const LILO_ADDRESS& a) {
    std::uint32_t sector = 0;
    if (!LiloAddressSector(a, disk->heads, disk->sectorsPerTrack, &sector)) return false;
    const std::uint64_t key = std::uint64_t{disk->diskNumber} << 32 | sector;
    if (done && done->count(key)) return true;
    touched.push_back(key);
    return false;
  }

  bool Relocate(LILO_ADDRESS* a) {
    return RelocateSectorAddress(diskIndex, heads, sectorsPerTrack, oldStart, oldEnd, target, newStart, a, &unfit) != 0;
  }
  bool RelocateList(std::uint32_t count, LILO_ADDRESS* list) {
    return RelocateSectorAddresses(diskIndex, heads, sectorsPerTrack, oldStart, oldEnd, target, newStart, count, list,
                                   &unfit) != 0;
  }
  ZKRESULT Write(std::uint32_t budget, const void* buffer, std::uint32_t count, const LILO_ADDRESS* list) {
    return commit ? WriteMapSectors(disk, budget, buffer, count, list) : ZK_OK;
  }
};

// Follows one file's chain of map sectors from `first`, relocating every address in it. A map
// sector outside the ext2 partitions, or one met before, ends the chain quietly.
ZKRESULT RelocateMapChain(LILO_MOVE& move, LILO_ADDRESS first) {
  std::unordered_set<std::uint32_t> visited;
  LILO_MAP_SECTOR map;
  LILO_ADDRESS at = first;
  while (at.Used()) {
    std::uint32_t sector = 0;
    if (!LiloAddressSector(at, move.disk->heads, move.disk->sectorsPerTrack, &sector) || !visited.insert(sector).second)
      return ZK_OK;
    if (move.AlreadyDone(at)) return ZK_OK;
    if (ZKRESULT r = ReadMapSectors(move.disk, 1, &map, 1, &at)) return r == ERR_LILO_OUTSIDE_EXT2 ? ZK_OK : r;
    // The link is relocated even when the list of sectors ends before it, so that it never keeps
    // naming the old place.
    bool changed = move.RelocateList(kLiloMapAddresses - 1, map.addresses);
    changed = move.Relocate(&map.next) || changed;
    if (changed) {
      if (ZKRESULT r = move.Write(1, &map, 1, &at)) return r;
    }
    at = map.next;
  }
  return ZK_OK;
}

ZKRESULT RelocateDescriptorTable(LILO_MOVE& move, LILO_BOOT_SECTOR& header, bool* headerChanged) {
  *headerChanged = move.RelocateList(2, header.descriptorTable) || *headerChanged;
  if (move.AlreadyDone(header.descriptorTable[0])) return ZK_OK;
  LILO_DESCRIPTOR_TABLE table;
  if (ZKRESULT r = ReadMapSectors(move.disk, 2, &table, 2, header.descriptorTable)) return r;
  // A table whose checksum does not hold is not the loader's live table (a boot sector left from an
  // earlier installation may name sectors that now hold file data): nothing is written through it.
  if (table.checksum != LiloTableChecksum(table)) {
    DbgPrint("LILO: descriptor table checksum 0x%04X does not hold; its maps are left alone\n",
             static_cast<std::uint32_t>(table.checksum));
    return ZK_OK;
  }
  bool tableChanged = false;
  for (LILO_IMAGE_DESCRIPTOR& image : table.images) {
    if (image.name[0] == 0) break;
    if (image.initrdSize != 0 && image.initrd.Used()) {
      tableChanged = move.Relocate(&image.initrd) || tableChanged;
      if (ZKRESULT r = RelocateMapChain(move, image.initrd)) return r;
    }
    if (image.kernel.Used()) {
      tableChanged = move.Relocate(&image.kernel) || tableChanged;
      if (ZKRESULT r = RelocateMapChain(move, image.kernel)) return r;
    }
  }
  if (!tableChanged) return ZK_OK;
  table.checksum = LiloTableChecksum(table);
  return move.Write(2, &table, 2, header.descriptorTable);
}

ZKRESULT UpdateLiloPass(LILO_MOVE& move, PI* record) {
  zkhandle handle = 0;
  if (record) {
    if (ZKRESULT r = zkLogOpen(record, &handle)) return r;
  }
  DRIVE_INFO* headerDisk = record ? nullptr : move.disk;
  LILO_HEADER header;
  ZKRESULT r = ReadLiloBootSector(headerDisk, handle, &header);
  LILO_BOOT_SECTOR& h = header.sector;
  if (r == ZK_OK && std::memcmp(h.signature, "LILO", 4) == 0 && h.stage == 1) {
    bool changed = false;
    if (h.descriptorTable[0].Used()) r = RelocateDescriptorTable(move, h, &changed);
    if (r == ZK_OK && h.commandLine.Used()) changed = move.Relocate(&h.commandLine) || changed;
    if (r == ZK_OK && h.message.Used()) {
      changed = move.Relocate(&h.message) || changed;
      std::uint8_t message[kSectorSize];
      r = ReadMapSectors(move.disk, 1, message, 1, &h.message);
    }
    if (r == ZK_OK && h.further[0].Used()) changed = move.RelocateList(kLiloFurtherAddresses, h.further) || changed;
    if (r == ZK_OK && changed && move.commit) r = WriteLiloBootSector(headerDisk, handle, &header);
  }
  if (record) zkLogClose(handle);
  return r;
}

// ---- Root devices ----

// The disk part of the root device numbers of the BIOS disks 0 to 3.
constexpr std::uint32_t kRootDiskParts[4] = {0x300, 0x340, 0x1600, 0x1640};
constexpr std::uint32_t kRootPartitionMask = 0x3F;

struct ROOT_RULE {
  std::uint32_t diskPart;
  std::uint32_t newNumber;
  std::uint32_t kind;
  std::uint32_t oldNumber;
};

// The new root device for `device`, or `device` itself when the rule leaves it. *unfit when the
// new partition number does not fit the device number.
std::uint32_t ApplyRootRule(const ROOT_RULE& rule, std::uint32_t device, bool* unfit) {
  if ((device & ~kRootPartitionMask) != rule.diskPart) return device;
  const std::uint32_t partition = device & kRootPartitionMask;
  std::uint32_t renumbered = partition;
  switch (rule.kind) {
    case LILO_ROOT_RENAMED:
    case LILO_ROOT_RENAMED_TOO:
      if (partition == rule.oldNumber) renumbered = rule.newNumber;
      break;
    case LILO_ROOT_INSERTED:
      if (rule.newNumber >= 5 && partition >= 5 && partition >= rule.newNumber) renumbered = partition + 1;
      break;
    case LILO_ROOT_REMOVED:
      // The removed partition's own number names no partition any more: it stays, and the root
      // device does not silently move to the neighbour that now carries the number.
      if (rule.newNumber >= 5 && partition >= 5 && partition > rule.newNumber) renumbered = partition - 1;
      break;
    default:
      break;
  }
  if (renumbered == partition) return device;
  if (renumbered > kRootPartitionMask) {
    *unfit = true;
    return device;
  }
  return rule.diskPart | renumbered;
}

int HexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rewrites every "root=" of the command-line sector in place; true when any changed.
bool RewriteCommandLine(std::uint8_t* text, const ROOT_RULE& rule, bool* unfit) {
  static constexpr char kKey[] = "root=";
  constexpr std::size_t keyLength = sizeof(kKey) - 1;
  bool changed = false;
  for (std::size_t i = 0; i + keyLength <= kSectorSize; ++i) {
    if (std::memcmp(text + i, kKey, keyLength) != 0) continue;
    std::size_t end = i + keyLength;
    std::uint32_t device = 0;
    bool tooLong = false;
    while (end < kSectorSize && HexDigit(text[end]) >= 0) {
      device = device << 4 | static_cast<std::uint32_t>(HexDigit(text[end]));
      if (device > 0xFFFF) tooLong = true;
      ++end;
    }
    if (end - (i + keyLength) < 3 || tooLong) continue;
    const std::uint32_t renumbered = ApplyRootRule(rule, device, unfit);
    if (renumbered == device) continue;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    text[end - 2] = static_cast<std::uint8_t>(kDigits[(renumbered >> 4) & 0xF]);
    text[end - 1] = static_cast<std::uint8_t>(kDigits[renumbered & 0xF]);
    changed = true;
  }
  return changed;
}

// The kernel boot sector's root device word.
constexpr std::size_t kKernelRootDeviceOffset = 508;

}  // namespace

std::uint16_t LiloTableChecksum(const LILO_DESCRIPTOR_TABLE& table) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&table);
  std::uint16_t sum = 0xABCD;
  for (std::size_t word = 1; word < sizeof(table) / 2; ++word) sum ^= zk::LoadLE16(bytes + 2 * word);
  return sum;
}

bool LiloAddressSector(const LILO_ADDRESS& a, std::uint32_t heads, std::uint32_t sectorsPerTrack,
                       std::uint32_t* sector) {
  *sector = 0;
  if (a.device & LILO_DEVICE_LINEAR) {
    *sector = std::uint32_t{a.head} << 16 | std::uint32_t{a.cylinder} << 8 | a.sectorCyl;
    return true;
  }
  const std::uint32_t s = ChsSector(a.sectorCyl);
  if (s == 0 || heads == 0 || sectorsPerTrack == 0) return false;
  const std::uint64_t lba =
      (std::uint64_t{ChsCylinder(a.sectorCyl, a.cylinder)} * heads + a.head) * sectorsPerTrack + s - 1;
  if (lba > 0xFFFFFFFFu) return false;
  *sector = static_cast<std::uint32_t>(lba);
  return true;
}

ZKRESULT ReadLiloBootSector(DRIVE_INFO* disk, zkhandle handle, LILO_HEADER* header) {
  if (!header) return ERR_INVALID_PARAMETER;
  *header = LILO_HEADER{};
  if (ZKRESULT r = ReadSectorZero(disk, handle, header->raw)) return r;
  auto* unpacked = reinterpret_cast<std::uint8_t*>(&header->sector);
  header->shortLayout = HasSignature(header->raw, kShortSignatureOffset);
  if (!header->shortLayout) {
    std::memcpy(unpacked, header->raw, sizeof(header->raw));
    return ZK_OK;
  }
  std::memcpy(unpacked, header->raw, kShortSignatureOffset);
  std::memcpy(unpacked + kLongSignatureOffset, header->raw + kShortSignatureOffset, kShortHeadLength);
  std::memcpy(unpacked + kLongFurtherOffset, header->raw + kShortFurtherOffset, kFurtherLength);
  return ZK_OK;
}

ZKRESULT WriteLiloBootSector(DRIVE_INFO* disk, zkhandle handle, LILO_HEADER* header) {
  if (!header) return ERR_INVALID_PARAMETER;
  const auto* unpacked = reinterpret_cast<const std::uint8_t*>(&header->sector);
  // The sector written is the one this header was read from, with only the loader's fields packed
  // back into it.
  if (header->shortLayout) {
    std::memcpy(header->raw + kShortSignatureOffset, unpacked + kLongSignatureOffset, kShortHeadLength);
    std::memcpy(header->raw + kShortFurtherOffset, unpacked + kLongFurtherOffset, kFurtherLength);
  } else {
    std::memcpy(header->raw, unpacked, sizeof(header->raw));
  }
  return disk ? phyWrite(disk, 0, header->raw, 1) : zkLogWrite(handle, 0, header->raw, 1);
}

namespace {

// Reading takes at most the budget's sectors of an address; writing refuses an address larger
// than what is left of the budget.
ZKRESULT TransferMapSectors(DRIVE_INFO* disk, std::uint32_t budget, std::uint8_t* data, std::uint32_t count,
                            const LILO_ADDRESS* addresses, bool write) {
  if (!disk || !data || (count && !addresses)) return ERR_INVALID_PARAMETER;
  for (std::uint32_t i = 0; i < count && budget > 0 && addresses[i].Used(); ++i) {
    if (write && addresses[i].count > budget) return ERR_LILO_BUDGET;
    const std::uint32_t n = std::min<std::uint32_t>(addresses[i].count, budget);
    std::uint32_t first = 0;
    if (ZKRESULT r = PlaceAddress(disk, addresses[i], n, &first)) return r;
    if (ZKRESULT r = write ? phyWrite(disk, first, data, n) : phyRead(disk, first, data, n)) return r;
    data += std::size_t{n} * kSectorSize;
    budget -= n;
  }
  return ZK_OK;
}

}  // namespace

ZKRESULT ReadMapSectors(DRIVE_INFO* disk, std::uint32_t budget, void* buffer, std::uint32_t count,
                        const LILO_ADDRESS* addresses) {
  return TransferMapSectors(disk, budget, static_cast<std::uint8_t*>(buffer), count, addresses, false);
}

ZKRESULT WriteMapSectors(DRIVE_INFO* disk, std::uint32_t budget, const void* buffer, std::uint32_t count,
                         const LILO_ADDRESS* addresses) {
  // The buffer is only read from on this road.
  return TransferMapSectors(disk, budget, static_cast<std::uint8_t*>(const_cast<void*>(buffer)), count, addresses, true);
}

int RelocateSectorAddress(std::uint32_t diskIndex, std::uint32_t heads, std::uint32_t sectorsPerTrack,
                          std::uint32_t oldStart, std::uint32_t oldEnd, const DRIVE_INFO* target,
                          std::uint32_t newStart, LILO_ADDRESS* a, ZKRESULT* error) {
  if (!a || !target || !(a->device & LILO_DEVICE_HARD_DISK) || (a->device & LILO_DEVICE_INDEX) != diskIndex) return 0;
  std::uint32_t sector = 0;
  if (!LiloAddressSector(*a, heads, sectorsPerTrack, &sector) || sector < oldStart || sector >= oldEnd) return 0;
  const std::uint64_t moved = std::uint64_t{sector} - oldStart + newStart;
  const bool linear = (a->device & LILO_DEVICE_LINEAR) != 0;
  bool fits = target->diskNumber <= LILO_DEVICE_INDEX;
  std::uint32_t cylinder = 0;
  std::uint16_t head = 0, chsSector = 0;
  if (linear) {
    fits = fits && moved <= kMaxLinearSector;
  } else {
    fits = fits && moved <= 0xFFFFFFFFu && target->tableHeads && target->tableSectorsPerTrack &&
           target->tableHeads <= 256 && target->tableSectorsPerTrack <= 63;
    if (fits) {
      LbaToChs(static_cast<std::uint32_t>(moved), target, &cylinder, &head, &chsSector);
      fits = cylinder <= kMaxChsCylinder;
    }
  }
  if (!fits) {
    DbgPrint("LILO: address of sector %lu cannot name sector %lu after the move; run the boot loader's installer "
             "again\n",
             sector, static_cast<std::uint32_t>(moved & 0xFFFFFFFFu));
    if (error) *error = ERR_LILO_ADDRESS_UNFIT;
    return 0;
  }
  const auto number = static_cast<std::uint8_t>(target->diskNumber & LILO_DEVICE_INDEX);
  if (linear) {
    a->device = static_cast<std::uint8_t>(number | LILO_DEVICE_HARD_DISK | LILO_DEVICE_LINEAR);
    a->sectorCyl = static_cast<std::uint8_t>(moved);
    a->cylinder = static_cast<std::uint8_t>(moved >> 8);
    a->head = static_cast<std::uint8_t>(moved >> 16);
  } else {
    a->device = static_cast<std::uint8_t>(number | LILO_DEVICE_HARD_DISK);
    a->sectorCyl = static_cast<std::uint8_t>((chsSector & 0x3F) | ((cylinder >> 2) & 0xC0));
    a->cylinder = static_cast<std::uint8_t>(cylinder);
    a->head = static_cast<std::uint8_t>(head);
  }
  return 1;
}

int RelocateSectorAddresses(std::uint32_t diskIndex, std::uint32_t heads, std::uint32_t sectorsPerTrack,
                            std::uint32_t oldStart, std::uint32_t oldEnd, const DRIVE_INFO* target,
                            std::uint32_t newStart, std::uint32_t count, LILO_ADDRESS* addresses, ZKRESULT* error) {
  int changed = 0;
  for (std::uint32_t i = 0; i < count && addresses[i].Used(); ++i)
    changed |= RelocateSectorAddress(diskIndex, heads, sectorsPerTrack, oldStart, oldEnd, target, newStart,
                                     &addresses[i], error);
  return changed;
}

namespace {

ZKRESULT UpdateLiloOnce(DRIVE_INFO* disk, PI* record, PI* moved, std::uint32_t oldStart, std::uint32_t oldEnd,
                        std::uint32_t diskIndex, std::uint32_t heads, std::uint32_t sectorsPerTrack,
                        std::uint32_t newStart, std::unordered_set<std::uint64_t>* done) {
  if (!disk || !moved || !moved->disk) return ERR_INVALID_PARAMETER;
  LILO_MOVE move{disk, diskIndex, heads, sectorsPerTrack, oldStart, oldEnd, moved->disk, newStart, false, ZK_OK, done, {}};
  // A first pass reads everything and checks every address; only when all of them can move does
  // the second pass write, so that the loader is never left half rewritten.
  // An address that cannot move is the answer even when the pass then failed to read at the place
  // that address still names.
  const ZKRESULT checked = UpdateLiloPass(move, record);
  if (move.unfit) return move.unfit;
  if (checked) return checked;
  move.commit = true;
  move.touched.clear();
  const ZKRESULT r = UpdateLiloPass(move, record);
  if (done) done->insert(move.touched.begin(), move.touched.end());
  return r;
}

}  // namespace

ZKRESULT UpdateLilo(DRIVE_INFO* disk, PI* record, PI* moved, std::uint32_t oldStart, std::uint32_t oldEnd,
                    std::uint32_t diskIndex, std::uint32_t heads, std::uint32_t sectorsPerTrack,
                    std::uint32_t newStart) {
  return UpdateLiloOnce(disk, record, moved, oldStart, oldEnd, diskIndex, heads, sectorsPerTrack, newStart, nullptr);
}

ZKRESULT UpdateLiloAllDisks(PI* moved, std::uint32_t oldStart, std::uint32_t newStart) {
  if (!moved || !moved->disk) return ERR_INVALID_PARAMETER;
  const DRIVE_INFO* movedDisk = moved->disk;
  const std::uint32_t oldEnd = oldStart + moved->sectorCount;
  const std::uint32_t index = movedDisk->diskNumber & 0x7F;
  ZKRESULT first = ZK_OK;
  std::unordered_set<std::uint64_t> done;
  auto update = [&](DRIVE_INFO* disk, PI* record) {
    const ZKRESULT r = UpdateLiloOnce(disk, record, moved, oldStart, oldEnd, index, movedDisk->heads,
                                      movedDisk->sectorsPerTrack, newStart, &done);
    // Every other boot sector is still brought up to date; the first failure is what the caller hears.
    if (r != ZK_OK && r != ERR_LILO_OUTSIDE_EXT2 && first == ZK_OK) first = r;
  };
  DRIVE_INFO* disk = nullptr;
  zkGetDiskList(&disk);
  for (; disk; disk = disk->next) {
    update(disk, nullptr);
    for (PI* p = disk->firstPi; p; p = p->next) {
      if (p->fsCode == FS_FREE || p->fsCode == FS_EPBR || p->fsCode == FS_BAD_TABLE) continue;
      if (!(p->flags & PI_FLAG_ACCESSIBLE)) continue;
      update(disk, p);
    }
  }
  return first;
}

ZKRESULT UpdateLiloRootDevice(DRIVE_INFO* disk, LILO_HEADER* header, std::uint32_t diskIndex,
                              std::uint32_t newNumber, std::uint32_t kind, std::uint32_t oldNumber) {
  if (!disk || !header) return ERR_INVALID_PARAMETER;
  if (diskIndex > 3 || newNumber > 98) return ZK_OK;
  const ROOT_RULE rule{kRootDiskParts[diskIndex], newNumber, kind, oldNumber};
  LILO_DESCRIPTOR_TABLE table;
  ZKRESULT r = ReadMapSectors(disk, 2, &table, 2, header->sector.descriptorTable);
  if (r) return r == ERR_LILO_OUTSIDE_EXT2 ? ZK_OK : r;
  bool unfit = false;
  for (const LILO_IMAGE_DESCRIPTOR& image : table.images) {
    if (image.name[0] == 0) break;
    if (!image.kernel.Used()) continue;
    LILO_MAP_SECTOR map;
    if ((r = ReadMapSectors(disk, 1, &map, 1, &image.kernel))) {
      if (r == ERR_LILO_OUTSIDE_EXT2) continue;
      return r;
    }
    // The kernel's map begins with the sector of its command line, then its boot sector.
    // Only the first sector of each is read, changed and written back.
    LILO_ADDRESS commandLine = map.addresses[1];
    LILO_ADDRESS bootSector = map.addresses[2];
    commandLine.count = std::min<std::uint8_t>(commandLine.count, 1);
    bootSector.count = std::min<std::uint8_t>(bootSector.count, 1);
    std::uint8_t sector[kSectorSize];
    if (commandLine.Used()) {
      if ((r = ReadMapSectors(disk, 1, sector, 1, &commandLine))) {
        if (r == ERR_LILO_OUTSIDE_EXT2) break;
        return r;
      }
      if (RewriteCommandLine(sector, rule, &unfit)) {
        if ((r = WriteMapSectors(disk, 1, sector, 1, &commandLine))) return r;
      }
    }
    if (bootSector.Used()) {
      if ((r = ReadMapSectors(disk, 1, sector, 1, &bootSector))) {
        if (r == ERR_LILO_OUTSIDE_EXT2) continue;
        return r;
      }
      const std::uint32_t device = zk::LoadLE16(sector + kKernelRootDeviceOffset);
      const std::uint32_t renumbered = ApplyRootRule(rule, device, &unfit);
      if (renumbered != device) {
        zk::StoreLE16(sector + kKernelRootDeviceOffset, static_cast<std::uint16_t>(renumbered));
        if ((r = WriteMapSectors(disk, 1, sector, 1, &bootSector))) return r;
      }
    }
  }
  if (unfit) {
    DbgPrint("LILO: a root device cannot take partition number %lu; run the boot loader's installer again\n",
             newNumber);
    return ERR_LILO_ADDRESS_UNFIT;
  }
  return ZK_OK;
}

ZKRESULT UpdateLiloAfterMove(std::uint32_t kind, PI* record, std::uint32_t oldStart, std::uint32_t newStart) {
  if (kind != PARTITION_CHANGE_MOVED || oldStart == newStart) return ZK_OK;
  return UpdateLiloAllDisks(record, oldStart, newStart);
}
