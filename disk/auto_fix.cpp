// Repair of a disk's partition tables while the disk is opened, before its partition records are
// built. Every table entry of the MBR and of the EPBR chain is read into a list of its own, sorted
// by start, and checked against the disk geometry, against its neighbours and against the boot
// sectors it points at. Each repair is put to the operator as a yes/no question first; only a
// plain yes repairs, anything else ends the run with ERR_USER_CANCELLED and leaves the rest alone.
#include "disk/auto_fix.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_switches.h"
#include "disk/drive_info.h"
#include "disk/engine_texts.h"
#include "disk/fat_volume_hooks.h"
#include "disk/os_glue.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/sector_write_queue.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/msg_table.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"

using zk::LoadLE16;
using zk::LoadLE32;
using zk::StoreLE16;
using zk::StoreLE32;

namespace {

// Node kinds.
constexpr std::uint8_t kLink = 0;
// Kinds other than a bare entry type: ReadTable derives them from where the entry stands and
// whether its type is a link type. The same link type byte gives kExtended in the MBR and kLink in
// an EPBR.
constexpr std::uint8_t kPrimary = 1;
constexpr std::uint8_t kExtended = 2;
constexpr std::uint8_t kLogical = 4;

// Messages of the engine's message table.
constexpr std::uint32_t kMsgLogicalOffExtended = 5;
constexpr std::uint32_t kMsgEpbrOrder = 6;
constexpr std::uint32_t kMsgEpbrNotAligned = 7;
constexpr std::uint32_t kMsgFound = 8;
constexpr std::uint32_t kMsgFixIt = 9;
constexpr std::uint32_t kMsgGeometry = 10;
constexpr std::uint32_t kMsgDiskGeometry = 11;
constexpr std::uint32_t kMsgTableGeometry = 12;
constexpr std::uint32_t kMsgEmptyEpbr = 13;
constexpr std::uint32_t kMsgExtendedX = 14;
constexpr std::uint32_t kMsgLinkShort = 15;
constexpr std::uint32_t kMsgExtendedShort = 16;
constexpr std::uint32_t kMsgLength = 17;
constexpr std::uint32_t kMsgLengthsFs = 18;
constexpr std::uint32_t kMsgLengths = 19;
constexpr std::uint32_t kMsgNewLength = 20;
constexpr std::uint32_t kMsgChsRight = 21;
constexpr std::uint32_t kMsgStarts = 22;
constexpr std::uint32_t kMsgFixDone = 24;
constexpr std::uint32_t kMsgDone = 25;
constexpr std::uint32_t kMsgShrink = 26;

// A chain longer than this is not a chain any tool makes; it is left to the load-time checks.
constexpr std::size_t kMaxNodes = 4096;

// Table error of an EPBR whose entries are not in their slots.
constexpr ZKRESULT kTableErrEpbrOrder = 111;

// One table entry with the place it was read from. start is an absolute sector while
// entry.relativeStart counts from base, so a change to one must be matched in the other.
// tableSector and slot are where WriteNode puts the entry back, so they must follow when an entry
// moves to another table.
struct AF_NODE {
  std::uint32_t start = 0;
  std::uint32_t tableSector = 0;
  std::uint32_t base = 0;
  std::uint8_t kind = 0;
  std::uint8_t slot = 0;
  PARTITION_TABLE_ENTRY entry{};

  std::uint32_t Count() const { return entry.sectorCount; }
  // The end is exclusive, the first sector after the partition. It is 64 bits wide because a
  // 32-bit start plus a 32-bit count can pass 4294967295, and the overlap and disk-end tests must
  // see that instead of a wrapped value.
  std::uint64_t End() const { return std::uint64_t{start} + entry.sectorCount; }
};

// Leaves out the FAT32 types, which IsFat32Type covers; code that means any FAT volume has to ask
// both.
bool IsFatFamilyType(std::uint8_t t) {
  switch (t) {
    case 0x01: case 0x04: case 0x06: case 0x0E: case 0x11: case 0x12: case 0x14: case 0x16: case 0x1E: case 0x84:
      return true;
    default:
      return false;
  }
}
bool IsFat32Type(std::uint8_t t) { return t == 0x0B || t == 0x0C || t == 0x1B || t == 0x1C; }
// The FAT type (1, 2, 3) that readers give a volume of this many data clusters.
std::uint8_t ReaderFatType(std::uint32_t clusters) { return clusters < 4085 ? 1 : clusters < 65525 ? 2 : 3; }
// Tells ValidatePartitionLengths for which types the boot sector may be used as a further witness
// of the length. 0x07 and 0x17 are added to the FAT types because NTFS and HPFS volumes also
// record their size there.
bool HasFileSystemType(std::uint8_t t) { return IsFatFamilyType(t) || IsFat32Type(t) || t == 0x07 || t == 0x17; }

// Twelve characters hold the longest value, the ten digits of 4294967295, and its terminator.
std::string Num(std::uint32_t value) {
  char buffer[12];
  return FormatUlong(buffer, value);
}

// The steps share nodes_, a list sorted by start with no two equal starts, which is kept in step
// with the tables on disk: a repair changes the node and writes its sector. Code that changes a
// start must insert the node again or sort the list, since lookups of the next node and the
// searches in Insert depend on the order.
class AUTO_FIX {
 public:
  // A geometry value of zero is replaced by 1, so that dividing by the sectors of a cylinder
  // cannot divide by zero.
  explicit AUTO_FIX(DRIVE_INFO* disk)
      : disk_(disk), heads_(disk->heads ? disk->heads : 1), spt_(disk->sectorsPerTrack ? disk->sectorsPerTrack : 1) {}

  // The first nonzero result stops the run, and repairs already written stay on disk. The order
  // matters: CHS values are compared only once the geometry is accepted, starts are settled before
  // lengths, and lengths before overlaps. FixChainOrder comes last because it reads the EPBRs back
  // from disk and rewrites their links in the order of the finished list.
  ZKRESULT Run() {
    ZKRESULT r = CheckMbr();
    if (!r) r = BuildList();
    if (!r) r = CheckGeometry();
    if (!r) r = ValidateStartSectors();
    if (!r) r = ValidatePartitionLengths();
    if (!r) r = CheckOverlaps();
    if (!r) r = FixTypes();
    if (!r) r = CheckMultipleEntries();
    if (!r) r = FixEntryOrder();
    if (!r) r = RemoveEmptyEpbrs();
    if (!r) r = FixEpbrDistance();
    if (!r) r = FixChainOrder();
    if (r == ERR_USER_CANCELLED) DbgPrint("AutoFix: User cancelled.\n");
    return r;
  }

  ZKRESULT ShrinkToFit(std::size_t index, std::uint32_t length, std::uint32_t newEnd);

 private:
  std::uint32_t SectorsPerCylinder() const { return std::uint32_t{heads_} * spt_; }
  std::uint32_t DiskNumber() const { return disk_->diskNumber; }

  // ---- CHS arithmetic ----
  std::uint32_t EntryChsStart(const PARTITION_TABLE_ENTRY& e) const {
    // CHS sectors count from 1, hence the 1 taken off at the end. With 255 heads and 63 sectors
    // per track, cylinder 0, head 1, sector 1 gives (0 + 1) * 63 + 1 - 1 = 63.
    const std::uint32_t c = ChsCylinder(e.beginSectorCyl, e.beginCylinder);
    return (heads_ * c + e.beginHead) * spt_ + ChsSector(e.beginSectorCyl) - 1;
  }
  // Gives an exclusive end: nothing is subtracted for the sector number counting from 1. With 255
  // heads and 63 sectors, cylinder 0, head 254, sector 63 gives 254 * 63 + 63 = 16065, the first
  // sector of cylinder 1. The cylinder is passed in because the entry has only ten bits for it.
  std::uint32_t EntryChsEnd(const PARTITION_TABLE_ENTRY& e, std::uint32_t cylinder) const {
    return (heads_ * cylinder + e.endHead) * spt_ + ChsSector(e.endSectorCyl);
  }
  // field must point at the head byte of an entry, with the sector and cylinder bytes right behind
  // it. A cylinder above 1023 is stored as 1023, with the true head and sector kept.
  void PutChs(std::uint8_t* field, std::uint32_t sector) const {
    std::uint32_t c = 0;
    std::uint16_t h = 0, s = 0;
    LbaToChs(sector, disk_, &c, &h, &s);
    if (c > 1023) c = 1023;
    field[0] = static_cast<std::uint8_t>(h);
    // The two high bits of the ten-bit cylinder share this byte with the six-bit sector. For
    // cylinder 700 (0x2BC) and sector 1 the bytes are 0x81 and 0xBC.
    field[1] = static_cast<std::uint8_t>((s & 0x3F) | ((c >> 2) & 0xC0));
    field[2] = static_cast<std::uint8_t>(c & 0xFF);
  }
  bool OnCylinderBoundary(std::uint64_t sector) const { return sector % SectorsPerCylinder() == 0; }
  // A sector already on a boundary stays where it is. With 16065 sectors per cylinder, 16065 stays
  // 16065 and 16066 becomes 32130.
  std::uint64_t RoundUpToCylinder(std::uint64_t sector) const {
    const std::uint32_t spc = SectorsPerCylinder();
    return (sector + spc - 1) / spc * spc;
  }

  // ---- Entry nodes ----
  ZKRESULT WriteNode(const AF_NODE& node) {
    // The sector is read first so that the boot code, the signature and the other three slots
    // survive the write. Only the 16 bytes of the node's slot change, so the node's tableSector
    // and slot must be right before the call.
    std::uint8_t s[kSectorSize];
    if (ZKRESULT r = phyRead(disk_, node.tableSector, s, 1)) return r;
    std::memcpy(s + kTableEntriesOffset + 16 * node.slot, &node.entry, sizeof(node.entry));
    return phyWrite(disk_, node.tableSector, s, 1);
  }
  // The difference is added in unsigned arithmetic, so moving backwards works as well: from start
  // 200 to 137 a relative start of 100 becomes 37. The sector count is not touched, so the end
  // moves along with the start until SetEnd is called.
  void SetStart(AF_NODE& node, std::uint32_t start) {
    node.entry.relativeStart = node.entry.relativeStart + (start - node.start);
    node.start = start;
    PutChs(&node.entry.beginHead, start);
  }
  // end is exclusive and must lie past node.start, otherwise the count wraps. The CHS fields name
  // the last sector inside the partition, hence end - 1. Only the node changes; WriteNode brings
  // it to disk.
  void SetEnd(AF_NODE& node, std::uint64_t end) {
    node.entry.sectorCount = static_cast<std::uint32_t>(end - node.start);
    PutChs(&node.entry.endHead, static_cast<std::uint32_t>(end - 1));
  }
  // Inserts in start order; false when a node with the same start is listed.
  bool Insert(const AF_NODE& node, std::size_t* at = nullptr) {
    // The binary search needs the list in start order. Inserting may move the nodes in memory, so
    // references and pointers into nodes_ must not be used after a successful call.
    auto it = std::lower_bound(nodes_.begin(), nodes_.end(), node.start,
                               [](const AF_NODE& n, std::uint32_t s) { return n.start < s; });
    if (it != nodes_.end() && it->start == node.start) return false;
    it = nodes_.insert(it, node);
    if (at) *at = static_cast<std::size_t>(it - nodes_.begin());
    return true;
  }
  // The neighbour in start order, whatever its kind or table; null for the last node. The pointer
  // is good only until the list changes.
  const AF_NODE* Next(std::size_t i) const { return i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr; }
  // Returns the size of the list when there is no extended container, which callers test for.
  std::size_t ExtendedIndex() const {
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].kind == kExtended) return i;
    return nodes_.size();
  }

  // ---- The operator ----
  ZKRESULT Ask(std::uint32_t error, std::uint32_t sector, std::initializer_list<std::string> explanations) {
    // Builds one question from the finding, the explanations and the closing offer to repair.
    // Anything but a yes becomes ERR_USER_CANCELLED, which callers pass straight up before they
    // write. The disk number is shown counting from 1.
    MSG_TABLE* table = DiskMessageTable();
    const char* product = GetUIBridge()->GetProductName();
    std::string text =
        table->FormatMessage(kMsgFound, product, Num(error).c_str(), Num(sector).c_str(), Num(DiskNumber() + 1).c_str());
    for (const std::string& e : explanations) text += e;
    text += table->FormatMessage(kMsgFixIt, product);
    return GetUIBridge()->MessageBox(text.c_str(), MB_BUTTON_YES | MB_BUTTON_NO) == MB_ANSWER_YES ? ZK_OK
                                                                                                 : ERR_USER_CANCELLED;
  }
  // The product name always goes in as the first argument and a, b and c follow it. Messages whose
  // first marker is something else, such as the starts and lengths texts, have to call
  // FormatMessage directly.
  std::string Text(std::uint32_t id, const std::string& a = {}, const std::string& b = {}, const std::string& c = {}) {
    return DiskMessageTable()->FormatMessage(id, GetUIBridge()->GetProductName(), a.c_str(), b.c_str(), c.c_str());
  }
  std::string Starts(std::uint32_t lbaStart, std::uint32_t chsStart) {
    return DiskMessageTable()->FormatMessage(kMsgStarts, Num(lbaStart).c_str(), Num(chsStart).c_str());
  }
  // Called once a repair's writes have succeeded, so the operator is not told of a repair that
  // failed halfway.
  void FixDone() {
    MSG_TABLE* table = DiskMessageTable();
    const std::string caption = table->GetString(kMsgDone);
    GetUIBridge()->MessageBox(table->GetString(kMsgFixDone), MB_BUTTON_OK, caption.c_str());
  }

  bool IsValidBootSector(std::uint32_t sector, std::uint8_t kind);
  ZKRESULT FileSystemLength(const AF_NODE& node, std::uint32_t* length);

  // ---- Steps ----
  ZKRESULT CheckMbr();
  ZKRESULT BuildList();
  ZKRESULT ReadTable(std::uint32_t sector, std::uint32_t extendedStart, std::vector<std::uint32_t>* pending);
  ZKRESULT CheckGeometry();
  ZKRESULT ValidateStartSectors();
  ZKRESULT ValidatePartitionLengths();
  ZKRESULT ChangeLength(std::size_t i, std::uint64_t newEnd, std::uint64_t limit, std::uint32_t chsLength,
                        const std::uint32_t* fsLength);
  ZKRESULT CheckOverlaps();
  ZKRESULT FixTypes();
  ZKRESULT CheckMultipleEntries();
  ZKRESULT FixEntryOrder();
  ZKRESULT RemoveEmptyEpbrs();
  ZKRESULT FixEpbrDistance();
  ZKRESULT FixChainOrder();

  DRIVE_INFO* disk_;
  // Working copies of the disk's heads and sectors per track, never zero. The CHS and cylinder
  // arithmetic of this class uses them instead of the fields of disk_.
  std::uint32_t heads_;
  std::uint32_t spt_;
  std::vector<AF_NODE> nodes_;
};

}  // namespace

// A sector that cannot be read counts as not valid. An EPBR has no boot code, so for links and
// containers the signature is enough. Other kinds must also begin with a jump over the parameter
// block: EB with a displacement of 0x3C lands at byte 2 + 60 = 62, and smaller displacements are
// refused. E9 is held to the same minimum with its 16-bit displacement.
bool afIsValidBootSector(DRIVE_INFO* disk, std::uint32_t sector, std::uint8_t kind) {
  std::uint8_t s[kSectorSize];
  if (phyRead(disk, sector, s, 1) != ZK_OK) return false;
  if (LoadLE16(s + kSignatureOffset) != kTableSignature) return false;
  if (kind == kLink || kind == kExtended) return true;
  if (s[0] == 0xEB && s[1] >= 0x3C) return true;
  if (s[0] == 0xE9 && LoadLE16(s + 1) >= 0x3C) return true;
  DbgPrint("afIsValidBootSector: Invalid jump instruction (%02X%02X%02X)in boot sector on disk %d sector %lu.\n",
           std::uint32_t{s[0]}, std::uint32_t{s[1]}, std::uint32_t{s[2]}, std::uint32_t{disk->diskNumber}, sector);
  return false;
}

namespace {

bool AUTO_FIX::IsValidBootSector(std::uint32_t sector, std::uint8_t kind) { return afIsValidBootSector(disk_, sector, kind); }

// The length that the boot sector at the node's start gives its file system; 0 when it gives none.
ZKRESULT AUTO_FIX::FileSystemLength(const AF_NODE& node, std::uint32_t* length) {
  *length = 0;
  // Reads the sector afresh instead of relying on an earlier validity check. A missing signature
  // is not an error here: it returns ZK_OK with the length still 0, and the caller treats 0 as no
  // statement.
  std::uint8_t s[kSectorSize];
  if (ZKRESULT r = phyRead(disk_, node.start, s, 1)) return r;
  if (LoadLE16(s + kSignatureOffset) != kTableSignature) return ZK_OK;
  const std::uint8_t t = node.entry.typeByte;
  // The name in the boot sector is looked at before the type byte, because type 0x07 serves both
  // NTFS and HPFS. On the FAT and HPFS side the 16-bit count at byte 19 is used, and when it is
  // zero the 32-bit count at byte 32.
  if (std::memcmp(s + 3, "NTFS", 4) == 0) {
    // The volume's count leaves out its last sector, which holds the backup boot sector.
    const std::uint32_t n = LoadLE32(s + 40);
    *length = n ? n + 1 : 0;
  } else if (IsFatFamilyType(t) || IsFat32Type(t) || std::memcmp(s + 54, "HPFS", 4) == 0) {
    *length = LoadLE16(s + 19) ? LoadLE16(s + 19) : LoadLE32(s + 32);
  }
  return ZK_OK;
}

// Any read error is reported as an unreadable MBR, and a missing signature likewise, so no later
// step interprets the four slots of a sector that holds no table.
ZKRESULT AUTO_FIX::CheckMbr() {
  std::uint8_t s[kSectorSize];
  if (phyRead(disk_, 0, s, 1) != ZK_OK) return ERR_MBR_UNREADABLE;
  if (LoadLE16(s + kSignatureOffset) != kTableSignature) {
    DbgPrint("AutoFix: MBR Signature not valid\n");
    return ERR_MBR_UNREADABLE;
  }
  return ZK_OK;
}

// Adds the nonzero entries of one table sector; the EPBRs that new extended and link nodes point
// at go to *pending.
ZKRESULT AUTO_FIX::ReadTable(std::uint32_t sector, std::uint32_t extendedStart, std::vector<std::uint32_t>* pending) {
  std::uint8_t s[kSectorSize];
  if (ZKRESULT r = phyRead(disk_, sector, s, 1)) return r;
  // BuildList passes 0 for both arguments when it asks for the MBR; for the chain it passes the
  // container's start.
  const bool mbr = sector == 0 && extendedStart == 0;
  for (std::uint8_t slot = 0; slot < 4; ++slot) {
    AF_NODE node;
    std::memcpy(&node.entry, s + kTableEntriesOffset + 16 * slot, sizeof(node.entry));
    static const std::uint8_t kZero[16] = {};
    // Only a slot of sixteen zero bytes is empty. An entry with type 0 but other bytes set is
    // still listed.
    if (std::memcmp(&node.entry, kZero, sizeof(kZero)) == 0) continue;
    const bool link = IsLinkType(node.entry.typeByte);
    node.kind = mbr ? (link ? kExtended : kPrimary) : (link ? kLink : kLogical);
    // The two kinds of EPBR entry count from different places: a link from the start of the
    // extended container, a logical partition from the EPBR that holds it. With a container at
    // 1000 and an EPBR at 5000, a logical entry with relative start 63 begins at 5063, and a link
    // with relative start 8000 leads to 9000.
    node.base = mbr ? 0 : link ? extendedStart : sector;
    node.tableSector = sector;
    node.slot = slot;
    // Summed in 64 bits so that a start beyond 32 bits is noticed and refused instead of wrapping
    // to a low sector.
    const std::uint64_t start = std::uint64_t{node.base} + node.entry.relativeStart;
    if (start > 0xFFFFFFFFu) {
      DbgPrint("AutoFix: Disk %lu entry %d in sector %lu starts past sector 4294967295\n", DiskNumber(),
               std::uint32_t{slot}, sector);
      return ERR_TABLE_NOT_REPAIRED;
    }
    node.start = static_cast<std::uint32_t>(start);
    if (nodes_.size() >= kMaxNodes) {
      DbgPrint("AutoFix: Disk %lu has more than %lu table entries\n", DiskNumber(), static_cast<std::uint32_t>(kMaxNodes));
      return ERR_TABLE_NOT_REPAIRED;
    }
    // A link back to a listed EPBR has the start of the node that led there and is dropped here,
    // so a looping chain ends.
    if (Insert(node) && link) pending->push_back(node.start);
  }
  return ZK_OK;
}

// Follows the chain with a stack of EPBR sectors still to read. The order of reading does not
// matter, since Insert sorts. The loop ends because a sector is pushed only when its link was
// newly listed, and the list is capped. Running out of memory while the list grows is turned into
// a result code here.
ZKRESULT AUTO_FIX::BuildList() {
  try {
    nodes_.reserve(16);
    std::vector<std::uint32_t> pending;
    if (ZKRESULT r = ReadTable(0, 0, &pending)) return r;
    // Only the first extended container's chain is followed; a second one is left to the
    // load-time checks.
    if (pending.empty()) return ZK_OK;
    // Kept for the whole chain, as each link in it counts from the container and not from the EPBR
    // before it.
    const std::uint32_t extendedStart = pending.front();
    pending.resize(1);
    while (!pending.empty()) {
      const std::uint32_t sector = pending.back();
      pending.pop_back();
      if (ZKRESULT r = ReadTable(sector, extendedStart, &pending)) return r;
    }
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }
  return ZK_OK;
}

// Looks for signs that the tables were made under another geometry. An entry counts only when both
// its start and its end disagree with the disk's CHS values. From two such entries on, the run
// stops with a message and no question, because the later CHS comparisons would call sound entries
// wrong.
ZKRESULT AUTO_FIX::CheckGeometry() {
  std::uint32_t mismatches = 0, madeHeads = 0, madeSectors = 0;
  for (const AF_NODE& n : nodes_) {
    const PARTITION_TABLE_ENTRY& e = n.entry;
    // Only entries that begin at head 0 or 1 are judged, the usual start of a partition laid out
    // by cylinders; the end of any other says little about the geometry.
    if (e.beginHead > 1) continue;
    std::uint32_t c = 0;
    std::uint16_t h = 0, s = 0;
    LbaToChs(n.start, disk_, &c, &h, &s);
    // Cylinders past 1023 cannot be written in an entry, so they are not compared.
    const bool startDiffers = (c <= 1023 && c != ChsCylinder(e.beginSectorCyl, e.beginCylinder)) ||
                              h != e.beginHead || s != ChsSector(e.beginSectorCyl);
    // An end on the disk's own last head agrees with its head count and is no evidence of another
    // geometry. An entry without sectors has no last sector to convert.
    if (!startDiffers || e.endHead == heads_ - 1 || n.Count() == 0) continue;
    LbaToChs(n.start + n.Count() - 1, disk_, &c, &h, &s);
    const bool endDiffers = (c <= 1023 && c != ChsCylinder(e.endSectorCyl, e.endCylinder)) || h != e.endHead ||
                            s != ChsSector(e.endSectorCyl);
    if (!endDiffers) continue;
    ++mismatches;
    // A partition laid out by cylinders ends on the last head and last sector of a cylinder, so
    // its end tells the geometry it was made with: end head 254 and sector 63 mean 255 heads and
    // 63 sectors. The last mismatching entry supplies the values for the message.
    madeHeads = e.endHead + 1u;
    madeSectors = ChsSector(e.endSectorCyl);
  }
  // A single mismatch may be just one bad entry, which the start and length steps handle.
  if (mismatches < 2) return ZK_OK;
  MSG_TABLE* table = DiskMessageTable();
  const std::string disk =
      table->FormatMessage(kMsgDiskGeometry, Num(disk_->totalSectors / 2048).c_str(), Num(disk_->cylinders).c_str(),
                           Num(disk_->heads).c_str(), Num(disk_->sectorsPerTrack).c_str());
  const std::string made = table->FormatMessage(kMsgTableGeometry, Num(madeHeads).c_str(), Num(madeSectors).c_str());
  const std::string text =
      table->FormatMessage(kMsgGeometry, Num(DiskNumber() + 1).c_str(), disk.c_str(), made.c_str());
  GetUIBridge()->MessageBox(text.c_str(), MB_BUTTON_OK);
  DbgPrint("AutoFix: Disk Geometry error on disk %lu. %d partitions aligned to %lu heads, %lu sectors per track\n",
           DiskNumber(), mismatches, madeHeads, madeSectors);
  return ERR_TABLE_NOT_REPAIRED;
}

// Handles entries whose LBA and CHS starts disagree by looking for a boot sector at both places.
// If LBA finds one, nothing changes. If only CHS does, the LBA start is moved there after a
// question. If neither does, the entry is left as it is.
ZKRESULT AUTO_FIX::ValidateStartSectors() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    AF_NODE& n = nodes_[i];
    const PARTITION_TABLE_ENTRY& e = n.entry;
    std::uint32_t c = 0;
    std::uint16_t h = 0, s = 0;
    LbaToChs(n.start, disk_, &c, &h, &s);
    const std::uint32_t entryCylinder = ChsCylinder(e.beginSectorCyl, e.beginCylinder);
    // Past cylinder 1023 an entry can only say "beyond": its cylinder 1023 with any head and sector.
    if (c > 1023 && entryCylinder == 1023) continue;
    // The cylinder is compared only while it fits in an entry, but head and sector must match in
    // any case.
    if (!((c <= 1023 && c != entryCylinder) || h != e.beginHead || s != ChsSector(e.beginSectorCyl))) continue;
    const std::uint32_t lbaStart = n.start;
    const std::uint32_t chsStart = EntryChsStart(e);
    const bool lbaValid = IsValidBootSector(lbaStart, n.kind);
    const bool chsValid = IsValidBootSector(chsStart, n.kind);
    // Where the LBA start finds a boot sector the LBA fields hold, as for every reader of today:
    // the CHS value is a hint, rewritten from LBA when the table sector is next written.
    if (lbaValid) {
      DbgPrint("AutoFix::ValidateStartSectors - Disk %lu: CHS start %lu is a hint; LBA start %lu holds\n", DiskNumber(),
               chsStart, lbaStart);
      continue;
    }
    if (chsValid) {
      DbgPrint("AutoFix::ValidateStartSectors - Disk %lu, fixing LBA value from %lu to %lu\n", DiskNumber(), lbaStart,
               chsStart);
      // The moved entry must keep its place among its neighbours' starts.
      for (const AF_NODE& other : nodes_)
        if (&other != &n && other.start == chsStart) return ERR_TABLE_NOT_REPAIRED;
      if (ZKRESULT r = Ask(TABLE_ERR_START, chsStart,
                           {Starts(lbaStart, chsStart), Text(kMsgChsRight)}))
        return r;
      // Works on a copy, because the erase below invalidates n and e. The CHS start already names
      // the new sector and needs no update. The sector count stays, so the end moves too and is
      // examined by ValidatePartitionLengths.
      AF_NODE moved = n;
      moved.entry.relativeStart = moved.entry.relativeStart + (chsStart - moved.start);
      moved.start = chsStart;
      nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i));
      Insert(moved);
      if (ZKRESULT r = WriteNode(moved)) return r;
      FixDone();
      // The increment brings the index back to 0. The rescan does not ask about this entry again,
      // since a boot sector has been found at its new start.
      i = static_cast<std::size_t>(-1);  // the order changed: look at the list again
    }
  }
  return ZK_OK;
}

// Asks for and writes a new end of node i. A new end past `limit` (the next partition's start or
// the disk's end) would make the entry overlap: that is not repaired.
ZKRESULT AUTO_FIX::ChangeLength(std::size_t i, std::uint64_t newEnd, std::uint64_t limit, std::uint32_t chsLength,
                                const std::uint32_t* fsLength) {
  AF_NODE& n = nodes_[i];
  // The first test also keeps the subtraction below from wrapping and refuses a length of zero.
  if (newEnd <= n.start || newEnd > limit) {
    DbgPrint("AutoFix::ValidatePartitionLength - Disk %lu, startsect = %lu: the length %lu would pass sector %lu\n",
             DiskNumber(), n.start, static_cast<std::uint32_t>(newEnd - n.start), static_cast<std::uint32_t>(limit));
    return ERR_TABLE_NOT_REPAIRED;
  }
  // A new end that the LBA fields already give changes only the CHS values: those are hints,
  // rewritten from LBA when the table sector is next written, and nothing is asked.
  if (newEnd == n.End()) {
    DbgPrint("AutoFix::ValidatePartitionLength - Disk %lu, startsect = %lu: CHS length %lu is a hint; LBA length %lu holds\n",
             DiskNumber(), n.start, chsLength, n.Count());
    return ZK_OK;
  }
  const std::uint32_t newLength = static_cast<std::uint32_t>(newEnd - n.start);
  // The lengths text has no product name: its markers are the three lengths.
  MSG_TABLE* table = DiskMessageTable();
  const std::string lengths =
      fsLength ? table->FormatMessage(kMsgLengthsFs, Num(chsLength).c_str(), Num(n.Count()).c_str(),
                                      Num(*fsLength).c_str())
               : table->FormatMessage(kMsgLengths, Num(chsLength).c_str(), Num(n.Count()).c_str());
  if (fsLength)
    DbgPrint("AutoFix::ValidatePartitionLength - Changing partition length: Disk %lu, CHS was %lu, LBA was %lu, "
             "BootSector was: %lu, changing to: %lu\n",
             DiskNumber(), chsLength, n.Count(), *fsLength, newLength);
  else if (n.kind == kExtended)
    DbgPrint("AutoFix::ValidatePartitionLength - Changing extended partition length: Disk %lu, CHS was %lu, LBA was "
             "%lu, changing to: %lu\n",
             DiskNumber(), chsLength, n.Count(), newLength);
  else
    DbgPrint("AutoFix::ValidatePartitionLength - Changing epbr length: Disk %lu, CHS was %lu, LBA was %lu, changing "
             "to: %lu\n",
             DiskNumber(), chsLength, n.Count(), newLength);
  if (ZKRESULT r = Ask(TABLE_ERR_COUNT, n.start, {Text(kMsgLength), lengths, Text(kMsgNewLength, Num(newLength))}))
    return r;
  // The node is changed only after the yes, so a refusal leaves both the list and the disk as they
  // were.
  SetEnd(n, newEnd);
  if (ZKRESULT r = WriteNode(n)) return r;
  FixDone();
  return ZK_OK;
}

// Compares the end given by LBA with the end given by CHS and, on conflict, takes a witness that
// suits the kind: the boot sector for a partition with a file system, the run of logicals for a
// container, and the following logical for a link. A conflict without a witness ends in
// ERR_TABLE_NOT_REPAIRED.
ZKRESULT AUTO_FIX::ValidatePartitionLengths() {
  const std::uint64_t diskEnd = disk_->totalSectors;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    AF_NODE& n = nodes_[i];
    const PARTITION_TABLE_ENTRY& e = n.entry;
    // An entry without sectors has no end to compare; the load-time checks report it.
    if (n.Count() == 0) continue;
    const std::uint64_t lbaEnd = n.End();
    std::uint32_t c = 0;
    std::uint16_t h = 0, s = 0;
    LbaToChs(static_cast<std::uint32_t>(lbaEnd - 1), disk_, &c, &h, &s);
    const std::uint32_t ec = ChsCylinder(e.endSectorCyl, e.endCylinder);
    // Past cylinder 1023 tools either store a cap or let the ten bits wrap, and both are accepted.
    // For a last cylinder of 1500 the entry may say 1022, 1023 or 476 (1500 % 1024); a value such
    // as 300 is a conflict.
    const bool beyond = c >= 1024 && (ec >= 1022 || ec == c % 1024);
    bool conflict = (c < 1024 && c != ec) || (c >= 1024 && ec <= 1021 && ec != c % 1024);
    // An entry past cylinder 1023 that says "beyond" (cylinder 1023) has nothing to compare.
    if (!(c >= 1024 && ec == 1023)) conflict = conflict || e.endHead != h || ChsSector(e.endSectorCyl) != s;
    // When the entry only says "beyond", the real cylinder is put in, otherwise the CHS length
    // would be cut off near cylinder 1023 and look too short.
    const std::uint64_t chsEnd = EntryChsEnd(e, beyond ? c : ec);
    const std::uint32_t chsLength = chsEnd > n.start ? static_cast<std::uint32_t>(chsEnd - n.start) : 0;
    const AF_NODE* next = Next(i);
    const std::uint64_t nextStart = next ? next->start : diskEnd;

    if (n.kind != kExtended && n.kind != kLink && HasFileSystemType(e.typeByte) && IsValidBootSector(n.start, n.kind)) {
      std::uint32_t fsLength = 0;
      if (ZKRESULT r = FileSystemLength(n, &fsLength)) return r;
      // A file system longer than its entry is a conflict even where LBA and CHS agree. A file
      // system shorter than the entry is not, as slack at the end is normal.
      if (fsLength && (n.Count() < fsLength || chsLength < fsLength)) {
        const std::uint64_t fsEnd = std::uint64_t{n.start} + fsLength;
        const bool wouldNotFit = fsEnd > diskEnd || fsEnd > nextStart;
        std::uint32_t lc = 0;
        std::uint16_t lh = 0, ls = 0;
        LbaToChs(static_cast<std::uint32_t>(lbaEnd - 1), disk_, &lc, &lh, &ls);
        const bool closesCylinder = lh == heads_ - 1 && ls == spt_;
        // Here the entry is consistent and ends exactly on a cylinder, while growing it would run
        // into a neighbour or the disk's end. That points at the file system as the wrong side, so
        // the volume is shrunk to the entry instead. ShrinkToFit may also decline and still return
        // ZK_OK.
        if (!conflict && wouldNotFit && closesCylinder) {
          if (ZKRESULT r = ShrinkToFit(i, fsLength, static_cast<std::uint32_t>(lbaEnd))) return r;
          continue;
        }
        conflict = true;
      }
      if (!conflict) continue;
      if (fsLength) {
        // The entry is sized to the file system and then to a whole cylinder. With 16065 sectors
        // per cylinder and start 63, a length of 16002 ends at 16065 and stays; 16003 ends at
        // 16066 and is rounded to 32130.
        const std::uint64_t newEnd = RoundUpToCylinder(std::uint64_t{n.start} + fsLength);
        if (ZKRESULT r = ChangeLength(i, newEnd, std::min(diskEnd, nextStart), chsLength, &fsLength)) return r;
        continue;
      }
      DbgPrint("AutoFix::ValidatePartitionLength - Partition length conflict with invalid boot sector length on disk "
               "%lu, startsect = %lu\n",
               DiskNumber(), n.start);
      return ERR_TABLE_NOT_REPAIRED;
    }
    if (!conflict) continue;

    if (n.kind == kExtended) {
      // Finds the last logical or link that follows the container without a primary in between.
      // The node after that run, or the end of the disk, limits how far the container may reach.
      std::size_t last = i;
      while (last + 1 < nodes_.size() && (nodes_[last + 1].kind == kLogical || nodes_[last + 1].kind == kLink)) ++last;
      const std::uint64_t after = last + 1 < nodes_.size() ? nodes_[last + 1].start : diskEnd;
      std::uint64_t newEnd = 0;
      if (last == i) {
        const std::uint64_t a = chsEnd > n.start ? chsEnd : 0, b = n.Count() ? lbaEnd : 0;
        // With nothing inside to measure against, the smaller of the two ends is taken; if one is
        // unusable and therefore 0, the other one is.
        newEnd = RoundUpToCylinder(a && b ? std::min(a, b) : std::max(a, b));
      } else {
        // The container must cover its run. If just one of the two ends does, that one is taken;
        // if neither does, the run's own end; if both do, LBA, or the disk's end when either
        // passes it. With a run ending at 5000, LBA 4000 and CHS 6000 give 6000.
        const std::uint64_t runEnd = nodes_[last].End();
        const bool lbaReaches = lbaEnd >= runEnd, chsReaches = chsEnd >= runEnd;
        if (lbaReaches && !chsReaches) newEnd = lbaEnd;
        else if (chsReaches && !lbaReaches) newEnd = chsEnd;
        else if (!lbaReaches) newEnd = runEnd;
        else newEnd = (lbaEnd > diskEnd || chsEnd > diskEnd) ? diskEnd : lbaEnd;
      }
      if (ZKRESULT r = ChangeLength(i, newEnd, std::min(diskEnd, after), chsLength, nullptr)) return r;
      continue;
    }
    if (n.kind == kLink) {
      std::uint64_t newEnd = 0;
      // Counts past the link and, if there is one, its logical partition, so that the limit is the
      // start of the first node behind them. Without this step the link's own logical would be
      // taken for an obstacle.
      std::size_t covered = i + 1;
      // An EPBR's link should end where its logical partition ends. With no logical behind it, the
      // first of the LBA and CHS ends that closes a cylinder is believed, and failing both the LBA
      // end is rounded up.
      if (next && next->kind == kLogical) {
        newEnd = next->End();
        ++covered;
      } else if (OnCylinderBoundary(lbaEnd)) {
        newEnd = lbaEnd;
      } else if (OnCylinderBoundary(chsEnd)) {
        newEnd = chsEnd;
      } else {
        newEnd = RoundUpToCylinder(lbaEnd);
      }
      const std::uint64_t limit = covered < nodes_.size() && nodes_[covered].start > n.start
                                      ? std::min<std::uint64_t>(diskEnd, nodes_[covered].start)
                                      : diskEnd;
      if (ZKRESULT r = ChangeLength(i, newEnd, limit, chsLength, nullptr)) return r;
      continue;
    }
    DbgPrint("AutoFix::ValidatePartitionLength - Partition length conflict with no method to verify correct length on "
             "disk %lu, startsect = %lu\n",
             DiskNumber(), n.start);
    return ERR_TABLE_NOT_REPAIRED;
  }
  return ZK_OK;
}

// Walks the list once in start order. Each node is first shrunk away from what follows it, then
// held against the end of the disk, and only then are the container and the link around a logical
// grown to cover it. No node is added or removed here, so the saved index of the container stays
// good.
ZKRESULT AUTO_FIX::CheckOverlaps() {
  std::size_t extended = nodes_.size();
  std::uint64_t extendedEnd = 0;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    AF_NODE& n = nodes_[i];
    const AF_NODE* next = Next(i);
    if (n.kind == kPrimary && next && next->start < n.End()) {
      DbgPrint("AutoFix::CheckOverlap - Disk %lu Partition start = %lu.  Overlaps next partition\n", DiskNumber(),
               n.start);
      // A zero result does not prove the overlap is gone, because ShrinkToFit returns ZK_OK when
      // it has to leave the partition alone. The code below therefore reads n.End() again.
      if (ZKRESULT r = ShrinkToFit(i, n.Count(), next->start)) return r;
    } else if (n.kind == kExtended) {
      extended = i;
      extendedEnd = n.End();
      for (std::size_t j = i + 1; j < nodes_.size(); ++j) {
        if (nodes_[j].kind != kPrimary) continue;
        if (nodes_[j].start < extendedEnd) {
          DbgPrint("AutoFix::CheckOverlap - Disk %lu Partition start = %lu.  Extended overlaps next primary.\n",
                   DiskNumber(), n.start);
          if (ZKRESULT r = ShrinkToFit(i, n.Count(), nodes_[j].start)) return r;
          extendedEnd = n.End();
        }
        // The list is sorted, so only the first primary behind the container can be the nearest
        // obstacle.
        break;
      }
    } else if (n.kind == kLogical && next && next->start < n.End()) {
      DbgPrint("AutoFix::CheckOverlap - Disk %lu Partition start = %lu.  Logical overlaps next partition\n",
               DiskNumber(), n.start);
      if (ZKRESULT r = ShrinkToFit(i, n.Count(), next->start)) return r;
    }

    // Past the disk's end: the disk may be larger than its geometry says; else the partition must
    // shrink to fit. This comes before the growing of the containers below, so that no container
    // is grown past the end of the disk.
    if (n.End() > disk_->totalSectors) {
      std::uint8_t s[kSectorSize];
      // An end past 32 bits cannot be addressed by a read, so it is treated like a read fault. The
      // last sector of the partition is the one tried: if it can be read, the disk does reach that
      // far.
      const ZKRESULT read = n.End() <= 0xFFFFFFFFu ? phyRead(disk_, static_cast<std::uint32_t>(n.End() - 1), s, 1)
                                                   : ERR_READ_FAULT;
      if (read == ZK_OK) {
        const std::uint32_t end = static_cast<std::uint32_t>(n.End());
        DbgPrint("AutoFix::CheckOverlap - Disk is being extended from %lu to %lu.\n", disk_->totalSectors, end);
        // Only the in-memory description of the disk grows; no sector is written and nothing is
        // asked. usableSectors follows only where it had matched the total, so a smaller usable
        // size set for another reason is kept. Cylinder counts are rounded down to whole
        // cylinders.
        if (disk_->usableSectors == disk_->totalSectors) disk_->usableSectors = end;
        disk_->totalSectors = end;
        const std::uint32_t tableSpc = std::uint32_t{disk_->tableHeads} * disk_->tableSectorsPerTrack;
        if (tableSpc) disk_->tableCylinders = end / tableSpc;
        disk_->cylinders = end / SectorsPerCylinder();
      } else if (read == ERR_READ_FAULT) {
        DbgPrint("AutoFix::CheckOverlap - Disk %lu Partition start = %lu.  Partition extends past end of disk.\n",
                 DiskNumber(), n.start);
        // Only a read fault is taken as the end of the disk; other errors are returned, since they
        // say nothing about its size.
        if (ZKRESULT r = ShrinkToFit(i, n.Count(), disk_->totalSectors)) return r;
        if (n.kind == kExtended) extendedEnd = n.End();
      } else {
        return read;
      }
    }

    if (n.kind != kLogical || extended == nodes_.size()) continue;
    AF_NODE& container = nodes_[extended];
    if (n.End() > extendedEnd) {
      DbgPrint("AutoFix::CheckOverlap - Disk %lu Partition start = %lu.  Logical overlaps end of extended\n",
               DiskNumber(), n.start);
      // The container may grow up to the next primary partition and the disk's end, no further.
      std::uint64_t limit = disk_->totalSectors;
      for (std::size_t j = extended + 1; j < nodes_.size(); ++j)
        if (nodes_[j].kind == kPrimary) {
          limit = std::min<std::uint64_t>(limit, nodes_[j].start);
          break;
        }
      if (n.End() > limit) {
        DbgPrint("AutoFix::CheckOverlap - Disk %lu, the extended partition cannot grow past sector %lu\n", DiskNumber(),
                 static_cast<std::uint32_t>(limit));
        return ERR_TABLE_NOT_REPAIRED;
      }
      if (ZKRESULT r = Ask(TABLE_ERR_OVERLAP, container.start, {Text(kMsgExtendedShort)})) return r;
      SetEnd(container, n.End());
      extendedEnd = container.End();
      if (ZKRESULT r = WriteNode(container)) return r;
      FixDone();
    }
    // Only the node directly before the logical is looked at, which is where its EPBR's link
    // stands when the two are neighbours in start order. The link grows without a limit of its
    // own, because the container has already been made to reach this far.
    if (i > 0 && nodes_[i - 1].kind == kLink && nodes_[i - 1].End() < n.End()) {
      AF_NODE& link = nodes_[i - 1];
      DbgPrint("AutoFix::CheckOverlap - Disk %lu Partition start = %lu.  EPBR size does not match logical.\n",
               DiskNumber(), n.start);
      if (ZKRESULT r = Ask(TABLE_ERR_OVERLAP, link.start, {Text(kMsgLinkShort)})) return r;
      SetEnd(link, n.End());
      if (ZKRESULT r = WriteNode(link)) return r;
      FixDone();
    }
  }
  return ZK_OK;
}

// length is what the volume or entry holds now, newEnd the exclusive end it should get. Every
// reason not to shrink is found before the question is put, and returns ZK_OK with nothing
// changed. Callers must look at the node again to learn what happened.
ZKRESULT AUTO_FIX::ShrinkToFit(std::size_t index, std::uint32_t length, std::uint32_t newEnd) {
  AF_NODE& n = nodes_[index];
  const std::uint8_t t = n.entry.typeByte;
  if (newEnd <= n.start) return ZK_OK;
  const std::uint32_t newLength = newEnd - n.start;
  FAT_VOLUME_FACTS fat;
  const bool isFat = IsFatFamilyType(t) || IsFat32Type(t);
  if (isFat) {
    if (ZKRESULT r = DescribeFatVolume(disk_, n.start, 1, 0, &fat, nullptr)) {
      DbgPrint("ShrinkToFit: Disk %lu, no FAT volume at sector %lu (%lu)\n", DiskNumber(), n.start, r);
      return r;
    }
    // The data area must stay, and the volume must keep its FAT type: a reader takes the type from
    // the number of clusters, so a volume with fewer would be read as another type.
    const std::uint32_t firstData = fat.firstDataSector;
    // Without this test the subtraction below could wrap and yield a huge cluster count.
    if (newLength <= firstData) return ZK_OK;
    const std::uint32_t newClusters = (newLength - firstData) / fat.sectorsPerCluster;
    // FAT32 is taken from the volume's own description, whatever its count; the other types follow
    // from the count. So a FAT32 volume cut below 65525 clusters, or a FAT16 volume cut below
    // 4085, is refused.
    const std::uint8_t typeNow = fat.fatType == 3 ? 3 : ReaderFatType(fat.clusterCount);
    if (ReaderFatType(newClusters) != typeNow) {
      DbgPrint("ShrinkToFit: Disk %lu, sector %lu: %lu clusters would change the FAT type\n", DiskNumber(), n.start,
               newClusters);
      return ZK_OK;
    }
    // Clusters from the first one the cut removes to the last one the volume has must be free.
    const std::uint32_t from = newClusters + 2;
    // An exclusive bound, hence to - 1 below. The smaller of what the length can hold and what the
    // volume counts is used, so the scan does not pass the last cluster of the FAT.
    const std::uint32_t to = std::min((length - firstData) / fat.sectorsPerCluster + 2, fat.clusterCount + 2);
    if (from < to) {
      std::uint32_t used = 0;
      if (ZKRESULT r = DescribeFatVolume(disk_, n.start, from, to - 1, &fat, &used)) return r;
      if (used != 0) return ZK_OK;
    }
  } else if (t == 0x05 || t == 0x0F) {
    // A container shrinks only past space that none of its logical partitions and EPBRs use.
    for (const AF_NODE& m : nodes_)
      if ((m.kind == kLogical || m.kind == kLink) && m.start >= n.start && m.End() > newEnd) return ZK_OK;
  } else {
    // For other types nothing here can tell whether the cut-off sectors are in use.
    return ZK_OK;
  }
  if (ZKRESULT r = Ask(TABLE_ERR_OVERLAP, n.start, {Text(kMsgShrink, Num(length), Num(newLength))})) return r;
  if (isFat) {
    std::uint8_t bs[kSectorSize];
    // The two count fields exclude each other: 60000 goes into the 16-bit field with the 32-bit
    // one cleared, 70000 the other way round. A stale 16-bit value would win over the new one in
    // FileSystemLength. FAT32 takes the 32-bit field for any length.
    auto setTotal = [&](std::uint8_t* s) {
      if (newLength <= 0xFFFF && !IsFat32Type(t) && fat.fatType != 3) {
        StoreLE16(s + 19, static_cast<std::uint16_t>(newLength));
        StoreLE32(s + 32, 0);
      } else {
        StoreLE16(s + 19, 0);
        StoreLE32(s + 32, newLength);
      }
    };
    if (ZKRESULT r = phyRead(disk_, n.start, bs, 1)) return r;
    // Fetched now because bs is reused for the copy. It is only followed when it lies inside the
    // reserved sectors, so a bad value cannot lead to a write into the FATs or the data.
    const std::uint32_t backup = LoadLE16(bs + 50);
    setTotal(bs);
    if (ZKRESULT r = phyWrite(disk_, n.start, bs, 1)) return r;
    // FAT32 keeps a copy of its boot sector at the place its boot sector names.
    if (fat.fatType == 3 && backup != 0 && backup != 0xFFFF && backup < fat.reservedSectors) {
      if (ZKRESULT r = phyRead(disk_, n.start + backup, bs, 1)) return r;
      // Without a signature the sector is not a boot sector copy and is left alone.
      if (LoadLE16(bs + kSignatureOffset) == kTableSignature) {
        setTotal(bs);
        if (ZKRESULT r = phyWrite(disk_, n.start + backup, bs, 1)) return r;
      }
    }
  }
  // The table entry is written after the file system. If a write fails in between, the volume is
  // shorter than its entry and does not run past it.
  SetEnd(n, newEnd);
  if (ZKRESULT r = WriteNode(n)) return r;
  FixDone();
  return ZK_OK;
}

// Brings type bytes into line with where the container ends. One that passes the CHS limit and has
// type 0x05 becomes 0x0F. The question is put only on systems outside the NT family; elsewhere,
// and for the links and logicals below, the types are written without asking.
ZKRESULT AUTO_FIX::FixTypes() {
  const std::size_t x = ExtendedIndex();
  if (x == nodes_.size()) return ZK_OK;
  AF_NODE& container = nodes_[x];
  const bool crosses = container.End() > disk_->chsLimitSectors;
  if (crosses && container.entry.typeByte == 0x05) {
    if (!(GetOsVersionMask() & OS_NT_FAMILY)) {
      MSG_TABLE* table = DiskMessageTable();
      const char* product = GetUIBridge()->GetProductName();
      std::string text = table->FormatMessage(kMsgExtendedX, product, Num(DiskNumber() + 1).c_str());
      text += table->FormatMessage(kMsgFixIt, product);
      if (GetUIBridge()->MessageBox(text.c_str(), MB_BUTTON_YES | MB_BUTTON_NO) != MB_ANSWER_YES)
        return ERR_USER_CANCELLED;
    }
    container.entry.typeByte = 0x0F;
    if (ZKRESULT r = WriteNode(container)) return r;
    if (!(GetOsVersionMask() & OS_NT_FAMILY)) FixDone();
  }
  for (AF_NODE& n : nodes_) {
    std::uint8_t type = n.entry.typeByte;
    // Inside the chain links carry 0x05 even where the container itself is 0x0F.
    if (n.kind == kLink && type == 0x0F) type = 0x05;
    if (n.kind == kLogical && crosses) {
      // The CHS forms of the FAT types; a large FAT16 volume keeps a large FAT16 type.
      switch (type) {
        case 0x0C: type = 0x0B; break;
        case 0x1C: type = 0x1B; break;
        case 0x0E: type = 0x06; break;
        case 0x1E: type = 0x16; break;
        default: break;
      }
    }
    if (type == n.entry.typeByte) continue;
    n.entry.typeByte = type;
    if (ZKRESULT r = WriteNode(n)) return r;
  }
  return ZK_OK;
}

// An EPBR holds one logical partition and at most one link to the next EPBR.
ZKRESULT AUTO_FIX::CheckMultipleEntries() {
  // Only checks and repairs nothing. The later steps put one logical in slot 0 and one link in
  // slot 1, so a second entry of either kind would be lost in the rewrite.
  for (const AF_NODE& holder : nodes_) {
    if (holder.kind != kExtended && holder.kind != kLink) continue;
    std::uint32_t logicals = 0, links = 0;
    for (const AF_NODE& n : nodes_) {
      if (n.tableSector != holder.start || (n.kind != kLogical && n.kind != kLink)) continue;
      // The counter is raised after the test, so the first logical passes with 0 and the second
      // one stops the run.
      if (n.kind == kLogical && logicals++) {
        DbgPrint("AutoFix::ValidateEPBR - Disk %lu, Multiple logicals in EPBR at sector %lu.\n", DiskNumber(),
                 holder.start);
        return ERR_TABLE_NOT_REPAIRED;
      }
      if (n.kind == kLink && links++) {
        DbgPrint("AutoFix::ValidateEPBR - Disk %lu, Multiple EPBRs in EPBR at sector %lu.\n", DiskNumber(),
                 holder.start);
        return ERR_TABLE_NOT_REPAIRED;
      }
    }
  }
  return ZK_OK;
}

ZKRESULT AUTO_FIX::FixEntryOrder() {
  for (AF_NODE& n : nodes_) {
    if (!((n.kind == kLogical && n.slot != 0) || (n.kind == kLink && n.slot != 1))) continue;
    DbgPrint("AutoFix::ValidateEPBR - Disk %lu, EPBR contents out of order in sector %lu.\n", DiskNumber(),
             n.tableSector);
    if (ZKRESULT r = Ask(kTableErrEpbrOrder, n.start, {Text(kMsgEpbrOrder)})) return r;
    const std::uint32_t epbr = n.tableSector;
    AF_NODE* logical = nullptr;
    AF_NODE* link = nullptr;
    // Gathers both entries of this EPBR, whichever of them was found in the wrong slot. Both nodes
    // get their new slots below, so the outer loop does not ask about the same EPBR a second time.
    for (AF_NODE& m : nodes_) {
      if (m.tableSector != epbr) continue;
      AF_NODE*& slot = m.kind == kLogical ? logical : link;
      if (slot) return ERR_TABLE_NOT_REPAIRED;
      slot = &m;
    }
    std::uint8_t s[kSectorSize];
    if (ZKRESULT r = phyRead(disk_, epbr, s, 1)) return r;
    // All four slots are cleared before the two are put back, so an entry that moves, say from
    // slot 2 to slot 0, leaves no duplicate behind.
    std::memset(s + kTableEntriesOffset, 0, 64);
    if (logical) {
      logical->slot = 0;
      std::memcpy(s + kTableEntriesOffset, &logical->entry, 16);
    }
    if (link) {
      link->slot = 1;
      std::memcpy(s + kTableEntriesOffset + 16, &link->entry, 16);
    }
    if (ZKRESULT r = phyWrite(disk_, epbr, s, 1)) return r;
    FixDone();
  }
  return ZK_OK;
}

// Finds links not followed by a logical partition. The last node of the list is not examined,
// since there is no next node to judge it by.
ZKRESULT AUTO_FIX::RemoveEmptyEpbrs() {
  for (std::size_t i = 0; i + 1 < nodes_.size(); ++i) {
    AF_NODE& link = nodes_[i];
    if (link.kind != kLink || nodes_[i + 1].kind == kLogical) continue;
    std::uint32_t c = 0;
    std::uint16_t h = 0, s = 0;
    LbaToChs(link.start, disk_, &c, &h, &s);
    // An empty EPBR at the start of a cylinder (head 0, sector 1) is tolerated and stays in the
    // chain.
    if (h == 0 && s == 1) continue;
    DbgPrint("AutoFix::ValidateEPBR - Disk %lu, Empty EPBR not cylinder aligned at sector %lu.  Removing empty EPBR\n",
             DiskNumber(), link.start);
    if (ZKRESULT r = Ask(TABLE_ERR_START, link.start, {Text(kMsgEmptyEpbr)})) return r;
    AF_NODE removed = link;
    removed.entry = PARTITION_TABLE_ENTRY{};
    AF_NODE& next = nodes_[i + 1];
    // Needed so that the rest of the chain is not cut off. The next link's relative start stays
    // right in its new table because links count from the container, so writing it into the
    // removed link's slot is enough. If the next node is not reached through this EPBR, the slot
    // is zeroed instead.
    if (next.kind == kLink && next.tableSector == link.start) {
      // The next EPBR takes the removed one's place in the chain.
      next.tableSector = link.tableSector;
      next.slot = link.slot;
      if (ZKRESULT r = WriteNode(next)) return r;
    } else if (ZKRESULT r = WriteNode(removed)) {
      return r;
    }
    // link and next must not be used after this. Stepping the index back makes the loop look at
    // the node that moved into this place.
    nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i));
    --i;
    FixDone();
  }
  return ZK_OK;
}

// Moves an EPBR that lies more than a track before its partition to one track before it. There are
// two cases: an EPBR reached through a link is moved and the link redirected, while the first EPBR
// sits at the container's start and cannot move, so a new one is added behind it.
ZKRESULT AUTO_FIX::FixEpbrDistance() {
  const std::size_t x = ExtendedIndex();
  if (x == nodes_.size()) return ZK_OK;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    AF_NODE& l = nodes_[i];
    // An EPBR in the track just before its partition (partitioners that place it in the sector
    // before, as sfdisk does for given starts) is where it belongs; only one farther away moves.
    if (l.kind != kLogical || l.entry.relativeStart <= spt_) continue;
    std::uint32_t c = 0;
    std::uint16_t h = 0, s = 0;
    LbaToChs(l.start, disk_, &c, &h, &s);
    // Only partitions that begin at head 1, sector 1 are treated; one track earlier is then the
    // start of a cylinder. With 255 heads and 63 sectors a partition at 16128 gets its EPBR at
    // 16065.
    if (h != 1 || s != 1) continue;
    const std::uint32_t newEpbr = l.start - spt_;
    // The new EPBR takes the track before the partition: it must lie in no other partition.
    for (const AF_NODE& m : nodes_)
      if ((m.kind == kPrimary || m.kind == kLogical) && m.start <= newEpbr && newEpbr < m.End())
        return ERR_TABLE_NOT_REPAIRED;
    AF_NODE& container = nodes_[x];
    if (l.tableSector != container.start) {
      // Looks for the link that leads to this EPBR, as it must be redirected. If none is listed
      // the partition is passed over.
      std::size_t k = 0;
      while (k < nodes_.size() && !(nodes_[k].kind == kLink && nodes_[k].start == l.tableSector)) ++k;
      if (k == nodes_.size()) continue;
      DbgPrint("AutoFix::ValidateEPBR - Disk %lu, EPBR is > 1 head from logical.  Moving Epbr from sector %lu to "
               "%lu.\n",
               DiskNumber(), l.tableSector, newEpbr);
      if (ZKRESULT r = Ask(TABLE_ERR_LOGICAL_OFFSET, nodes_[k].start, {Text(kMsgEpbrNotAligned, Num(newEpbr))}))
        return r;
      std::uint8_t sector[kSectorSize];
      // The whole sector is copied to the new place, so a link to the next EPBR goes along with
      // it. It is written before the link is redirected: should the second write fail, the old
      // chain on disk is still intact.
      if (ZKRESULT r = phyRead(disk_, l.tableSector, sector, 1)) return r;
      l.entry.relativeStart = spt_;
      std::memcpy(sector + kTableEntriesOffset + 16 * l.slot, &l.entry, 16);
      if (ZKRESULT r = phyWrite(disk_, newEpbr, sector, 1)) return r;
      // The link now stored in the new EPBR, if the old one held one, moves there too.
      for (AF_NODE& m : nodes_)
        if (m.kind == kLink && m.tableSector == l.tableSector) m.tableSector = newEpbr;
      l.tableSector = newEpbr;
      l.base = newEpbr;
      AF_NODE& link = nodes_[k];
      // Taken before the link moves, so that the link spans from the new EPBR to the end of its
      // partition.
      const std::uint32_t end = static_cast<std::uint32_t>(l.End());
      SetStart(link, newEpbr);
      SetEnd(link, end);
      if (ZKRESULT r = WriteNode(link)) return r;
      FixDone();
      // The link's start has changed, so the order must be restored. Sorting moves nodes under the
      // references held here, hence the new scan from the beginning; this partition now has a
      // relative start of one track and is skipped.
      std::sort(nodes_.begin(), nodes_.end(), [](const AF_NODE& a, const AF_NODE& b) { return a.start < b.start; });
      i = static_cast<std::size_t>(-1);
      continue;
    }
    DbgPrint("AutoFix::ValidateEPBR - Disk %lu, Extended is > 1 head from logical.  Moving extended from sector %lu "
             "to %lu.\n",
             DiskNumber(), container.start, newEpbr);
    if (newEpbr <= container.start) return ERR_TABLE_NOT_REPAIRED;
    if (ZKRESULT r = Ask(TABLE_ERR_LOGICAL_OFFSET, l.start, {Text(kMsgLogicalOffExtended)})) return r;
    // The new EPBR holds the partition and whatever link the first EPBR had, so the rest of the
    // chain stays reachable; it is written before the first EPBR points at it.
    std::uint8_t first[kSectorSize];
    if (ZKRESULT r = phyRead(disk_, container.start, first, 1)) return r;
    AF_NODE* oldLink = nullptr;
    for (AF_NODE& m : nodes_)
      if (m.kind == kLink && m.tableSector == container.start) oldLink = &m;
    std::uint8_t fresh[kSectorSize] = {};
    StoreLE16(fresh + kSignatureOffset, kTableSignature);
    // Saved because l.slot is overwritten, while the old slot still has to be cleared in the first
    // EPBR.
    const std::uint8_t oldSlot = l.slot;
    l.entry.relativeStart = spt_;
    l.tableSector = newEpbr;
    l.base = newEpbr;
    l.slot = 0;
    std::memcpy(fresh + kTableEntriesOffset, &l.entry, 16);
    if (oldLink) {
      // Copied unchanged: its relative start counts from the container, not from the EPBR that
      // holds it.
      std::memcpy(fresh + kTableEntriesOffset + 16, &oldLink->entry, 16);
      std::memset(first + kTableEntriesOffset + 16 * oldLink->slot, 0, 16);
      oldLink->tableSector = newEpbr;
      oldLink->slot = 1;
    }
    if (ZKRESULT r = phyWrite(disk_, newEpbr, fresh, 1)) return r;
    AF_NODE link;
    link.kind = kLink;
    link.base = container.start;
    link.tableSector = container.start;
    link.slot = 1;
    link.entry.typeByte = 0x05;
    link.start = newEpbr;
    link.entry.relativeStart = newEpbr - container.start;
    PutChs(&link.entry.beginHead, newEpbr);
    SetEnd(link, l.End());
    // The old slots are cleared before the new link goes into slot 1, since the partition or the
    // old link may have stood there.
    std::memset(first + kTableEntriesOffset + 16 * oldSlot, 0, 16);
    std::memcpy(first + kTableEntriesOffset + 16, &link.entry, 16);
    if (ZKRESULT r = phyWrite(disk_, container.start, first, 1)) return r;
    // May reallocate the list, which ends the use of l, container and oldLink; the scan starts
    // over.
    Insert(link);
    FixDone();
    i = static_cast<std::size_t>(-1);
  }
  return ZK_OK;
}

// Relinks the chain so that each EPBR points to the next one in disk order. Nothing is done unless
// some entry lies before the table that holds it. The list itself is not updated, which is
// acceptable only because this is the last step.
ZKRESULT AUTO_FIX::FixChainOrder() {
  bool backwards = false;
  for (const AF_NODE& n : nodes_) backwards = backwards || n.start < n.tableSector;
  if (!backwards) return ZK_OK;
  SECTOR_WRITER writer;
  writer.disk = disk_;
  if (ZKRESULT r = SECTOR_WRITE_QUEUE::Create(&writer)) return r;
  SECTOR_WRITE_QUEUE* queue = writer.queue;
  const AF_NODE* container = nullptr;
  ZKRESULT result = ZK_OK;
  // From here on errors leave the loop by break and not by return, so that the queue is discarded
  // and deleted below.
  for (std::size_t i = 0; i < nodes_.size() && result == ZK_OK; ++i) {
    const AF_NODE& n = nodes_[i];
    if (n.kind == kExtended) {
      container = &n;
    } else if (n.kind != kLink) {
      continue;
    } else if (!container) {
      DbgPrint("Invalid partition list.  EPBR found before extended.\n");
      result = ERR_INVALID_PARAMETER;
      break;
    }
    std::uint8_t s[kSectorSize];
    if ((result = phyRead(disk_, n.start, s, 1))) break;
    auto* entries = reinterpret_cast<PARTITION_TABLE_ENTRY*>(s + kTableEntriesOffset);
    bool changed = false;
    const AF_NODE* after = Next(i);
    // The logical in slot 0 must be the one that follows this EPBR on disk. If it is not,
    // relinking by position would be built on a wrong list, so the step gives up before anything
    // is written.
    if (after && after->kind == kLogical && entries[0].typeByte != 0 &&
        std::uint64_t{n.start} + entries[0].relativeStart != after->start) {
      result = TABLE_ERR_CHAIN_BACKWARDS;
      break;
    }
    const AF_NODE* later = nullptr;
    for (std::size_t j = i + 1; j < nodes_.size() && !later; ++j)
      if (nodes_[j].kind == kLink) later = &nodes_[j];
    if (later) {
      const bool empty = entries[1].typeByte == 0 && entries[1].sectorCount == 0;
      // Slot 1 is replaced when it is empty or a link to somewhere else; an entry of another type
      // is not touched. With a container at 1000 and links at 3000, 5000 and 9000, the slots get
      // relative starts 2000, 4000 and 8000, and the last EPBR's slot is cleared. The entry can be
      // copied as it is, since links count from the container.
      if (empty || (IsLinkType(entries[1].typeByte) && entries[1].relativeStart != later->start - container->start)) {
        std::memcpy(&entries[1], &later->entry, 16);
        changed = true;
      }
    } else if (entries[1].typeByte != 0 || entries[1].sectorCount != 0) {
      entries[1] = PARTITION_TABLE_ENTRY{};
      changed = true;
    }
    // Only queued: the disk keeps the old chain until every EPBR has been checked and the operator
    // has agreed.
    if (changed) result = queue->Add(n.start, s, 1);
  }
  if (result == ZK_OK && queue->Count() != 0) {
    // The chain is rewritten in disk order as one change, after one question.
    DbgPrint("AutoFix: Disk %lu, EPBR chain out of order; %lu EPBRs to rewrite\n", DiskNumber(), queue->Count());
    result = Ask(TABLE_ERR_CHAIN_BACKWARDS, container ? container->start : 0, {Text(kMsgEpbrOrder)});
    if (result == ZK_OK) result = queue->Flush();
    if (result == ZK_OK) FixDone();
  }
  // Reached after success, refusal and error alike; after a refusal it drops the sectors that were
  // queued.
  queue->Discard();
  delete queue;
  return result;
}

}  // namespace

ZKRESULT AutoFix(DRIVE_INFO* disk) {
  if (!disk) return ERR_INVALID_PARAMETER;
  // Repair is skipped, with success, only when a switch table exists, knows this switch and the
  // switch is not set. Without a switch table, or with one that does not accept the switch, the
  // repair runs.
  if (theSwitchTable && theSwitchTable->IsAccepted(SW_AFX) && !DiskSwitchIsSet(SW_AFX)) return ZK_OK;
  AUTO_FIX fix(disk);
  return fix.Run();
}
