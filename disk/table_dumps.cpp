// Diagnostic dumps of the debug log: the partition list of a disk and the boot sector of a
// partition.
#include <cstring>
#include <string>

#include "disk/disk_log.h"
#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/table_checks.h"
#include "foundation/debug_log.h"

using zk::LoadLE16;
using zk::LoadLE32;
using zk::LoadLE64;
using zk::StoreLE16;

namespace {

// The result of FormatMegabytes lives here, so a caller must copy or print it before the next
// call; two calls among the arguments of one log line would show the same text twice.
char g_megabytes[32];
char g_liloAddress[4][32];
// Counts the calls and picks the buffer modulo 4. Wrapping past the top of unsigned does no harm,
// since its range is a multiple of 4.
unsigned g_liloNext = 0;

// Cuts the text to size - 1 characters and always ends it with a zero. The size must be at least
// 1, or size - 1 would wrap to a huge count.
void CopyOut(char* buffer, std::size_t size, const std::string& text) {
  const std::size_t n = std::min(size - 1, text.size());
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}

// The file systems whose boot sector can be decoded below; ReadBootSect and DumpBootSectors refuse
// the others before they read anything.
bool IsBootRecordFs(std::uint8_t fs) {
  return fs == FS_FAT || fs == FS_FAT32 || fs == FS_NTFS || fs == FS_HPFS || fs == FS_EXT2;
}

// Stands in when a caller passes no partition. The disk is found by DRIVE_FLAG_FIRST, which
// LibOpenDisk sets only after all disks are read, so an earlier call finds none. On failure the
// result is null and *r holds the error; on success *r is left alone.
PI* ActivePiOfFirstDisk(ZKRESULT* r) {
  DRIVE_INFO* d = nullptr;
  zkGetDiskList(&d);
  while (d && !(d->flags & DRIVE_FLAG_FIRST)) d = d->next;
  if (!d) {
    DbgPrint("\nReadBootSect error locating Drive 80h.");
    *r = ERR_NOT_BOOT_RECORD;
    return nullptr;
  }
  for (PI* p = d->firstPi; p; p = p->next)
    if (p->flags & PI_FLAG_ACTIVE) return p;
  DbgPrint("\nReadBootSect error locating the active partition.");
  *r = ERR_NOT_BOOT_RECORD;
  return nullptr;
}

// One numbered, labelled line of the boot-sector dump.
class FIELD_DUMP {
 public:
  template <class... A>
  void Line(const char* label, std::string_view format, const A&... args) {
    // The number is raised before it is printed, so the first line is 1. A label shorter than 24
    // characters is padded to keep the values in one column.
    DbgPrintLevel(2, "%2u. %-24s ", ++number_, label);
    DbgPrintLevel(2, format, args...);
    DbgPrintLevel(2, "\r\n");
  }

 private:
  // Runs on through a whole dump: DumpLilo and DumpSuperBlock get the same object, so their lines
  // share one numbering.
  unsigned number_ = 0;
};

// Drops bytes outside printable ASCII instead of replacing them, so zero padding vanishes and the
// text may be shorter than n: the bytes 41 00 42 give "AB".
std::string Printable(const std::uint8_t* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] >= 0x20 && p[i] < 0x7F) s += static_cast<char>(p[i]);
  return s;
}

// The caller has already found the signature at 2 or 6. Fields after the jump move by the same
// shift: with 4, the stage is read at 10 and the first descriptor table at 24.
void DumpLilo(const std::uint8_t* bs, FIELD_DUMP& f) {
  // Offsets of the loader header whose signature stands at 6; the older form has it at 2.
  const std::size_t shift = std::memcmp(bs + 6, "LILO", 4) == 0 ? 4 : 0;
  f.Line("Jump", "%02X %02X", bs[0], bs[1]);
  f.Line("Signature", "%s", Printable(bs + 2 + shift, 4));
  f.Line("Stage", "%u", LoadLE16(bs + 6 + shift));
  f.Line("Version", "0x%04X", LoadLE16(bs + 8 + shift));
  f.Line("Descriptor table 1", "%s", FormatLiloAddress(bs + 20 + shift));
  f.Line("Descriptor table 2", "%s", FormatLiloAddress(bs + 25 + shift));
  f.Line("Command line", "%s", FormatLiloAddress(bs + 30 + shift));
  f.Line("Message", "%s", FormatLiloAddress(bs + 38 + shift));
  const std::size_t further = shift ? 52 : 43;
  // The count is what ends a full list: 51 addresses of 5 bytes from 43 or 52 end at 298 or 307,
  // well below 446, where the partition table of an MBR starts.
  for (unsigned i = 0; i < 51 && further + 5 * (i + 1) <= 446; ++i) {
    const std::uint8_t* a = bs + further + 5 * i;
    // A fifth byte of 0, the number that is printed after the '#', marks the end of the list.
    if (a[4] == 0) break;
    f.Line("Loader address", "%s", FormatLiloAddress(a));
  }
}

void DumpSuperBlock(const std::uint8_t* sb, FIELD_DUMP& f) {
  static const char* const kLabels[] = {
      "Inodes",           "Blocks",          "Reserved blocks", "Free blocks",     "Free inodes",
      "First data block", "Log block size",  "Log frag size",   "Blocks per group", "Frags per group",
      "Inodes per group", "Mount time",      "Write time"};
  // Thirteen 32-bit fields fill bytes 0 to 51, in the order of the labels, so a label moved here
  // would name the wrong value. The 16-bit fields start at 52.
  for (unsigned i = 0; i < 13; ++i) f.Line(kLabels[i], "%lu", LoadLE32(sb + 4 * i));
  f.Line("Mount count", "%u", LoadLE16(sb + 52));
  f.Line("Max mount count", "%u", LoadLE16(sb + 54));
  f.Line("Magic", "0x%04X", LoadLE16(sb + 56));
  f.Line("State", "%u", LoadLE16(sb + 58));
  f.Line("Errors", "%u", LoadLE16(sb + 60));
  f.Line("Minor revision", "%u", LoadLE16(sb + 62));
  f.Line("Last check", "%lu", LoadLE32(sb + 64));
  f.Line("Check interval", "%lu", LoadLE32(sb + 68));
  f.Line("Creator OS", "%lu", LoadLE32(sb + 72));
  f.Line("Revision", "%lu", LoadLE32(sb + 76));
  f.Line("Reserved-block UID", "%u", LoadLE16(sb + 80));
  f.Line("Reserved-block GID", "%u", LoadLE16(sb + 82));
}

// Reads up to byte 511, so bs must hold a full sector. The fields up to byte 35 are printed for
// each file system; what follows depends on fs.
void DumpBiosParameters(const std::uint8_t* bs, std::uint8_t fs, FIELD_DUMP& f) {
  f.Line("Jump", "%02X %02X %02X", bs[0], bs[1], bs[2]);
  f.Line("OEM name", "%s", Printable(bs + 3, 8));
  f.Line("Bytes per sector", "%u", LoadLE16(bs + 11));
  f.Line("Sectors per cluster", "%u", bs[13]);
  f.Line("Reserved sectors", "%u", LoadLE16(bs + 14));
  f.Line("FATs", "%u", bs[16]);
  f.Line(fs == FS_FAT32 ? "Reserved" : "Root entries", "%u", LoadLE16(bs + 17));
  f.Line(fs == FS_FAT32 ? "Reserved" : "Total sectors (16)", "%u", LoadLE16(bs + 19));
  f.Line("Media descriptor", "0x%02X", bs[21]);
  f.Line("Sectors per FAT", "%u", LoadLE16(bs + 22));
  f.Line("Sectors per track", "%u", LoadLE16(bs + 24));
  f.Line("Heads", "%u", LoadLE16(bs + 26));
  f.Line("Hidden sectors", "%lu", LoadLE32(bs + 28));
  f.Line("Total sectors (32)", "%lu", LoadLE32(bs + 32));
  if (fs == FS_FAT || fs == FS_HPFS) {
    f.Line("Drive number", "0x%02X", bs[36]);
    f.Line("Dirty flags", "0x%02X%s%s", bs[37], (bs[37] & 1) ? "  BS_FAT_DIRTY" : "", (bs[37] & 2) ? "  BS_SURCACE_SCAN" : "");
    // The signature byte only gets a name here; the serial number, volume name and file system
    // lines follow whatever its value is.
    f.Line("Boot signature", "0x%02X%s", bs[38], bs[38] == 0x29 ? "  BS_FAT" : bs[38] == 0x28 ? "  BS_HPFS" : "");
    f.Line("Serial number", "%08lX", LoadLE32(bs + 39));
    f.Line("Volume name", "%s", Printable(bs + 43, 11));
    f.Line("File system", "%s", Printable(bs + 54, 8));
  } else if (fs == FS_FAT32) {
    const std::uint16_t ext = LoadLE16(bs + 40);
    f.Line("Big FAT size", "%lu", LoadLE32(bs + 36));
    // ACTIVE_FAT appears when the low four bits, the number of the active FAT, are not 0: 0x0081
    // prints ACTIVE_FAT and NOMIRROR, while 0x0080 prints NOMIRROR alone.
    f.Line("Extended flags", "0x%04X%s%s%s", ext, (ext & 0x0F) ? "  ACTIVE_FAT" : "", (ext & 0x70) ? "  RESERVED" : "",
           (ext & 0x80) ? "  NOMIRROR" : "");
    f.Line("Version", "%u", LoadLE16(bs + 42));
    f.Line("Root cluster", "%lu", LoadLE32(bs + 44));
    f.Line("FS information sector", "%u", LoadLE16(bs + 48));
    f.Line("Backup boot sector", "%u", LoadLE16(bs + 50));
    std::string reserved;
    for (int i = 0; i < 12; ++i) reserved += zk::Format("%02X", bs[52 + i]);
    f.Line("Reserved", "%s", reserved);
    f.Line("Drive number", "0x%02X", bs[64]);
    f.Line("Reserved for NT", "0x%02X", bs[65]);
    f.Line("Boot signature", "0x%02X", bs[66]);
    f.Line("Serial number", "%08lX", LoadLE32(bs + 67));
    f.Line("Volume name", "%s", Printable(bs + 71, 11));
    f.Line("File system", "%s", Printable(bs + 82, 8));
  } else if (fs == FS_NTFS) {
    f.Line("Unused", "%08lX", LoadLE32(bs + 36));
    f.Line("Total sectors", "%I64u", LoadLE64(bs + 40));
    f.Line("MFT cluster", "%I64u", LoadLE64(bs + 48));
    f.Line("MFT mirror cluster", "%I64u", LoadLE64(bs + 56));
    // NTFS stores this byte signed: a positive value counts clusters, a negative one is a power of
    // two in bytes. 0xF6 prints as -10 and means 1024 bytes, so the cast must stay.
    f.Line("Clusters per record", "%d", static_cast<std::int8_t>(bs[64]));
    f.Line("Index buffer size", "%d", static_cast<std::int8_t>(bs[68]));
    f.Line("Serial number", "%016I64X", LoadLE64(bs + 72));
    f.Line("Checksum", "%08lX", LoadLE32(bs + 80));
  }
  // The bytes 55 AA at the end of a sector are read low byte first and show as 0xAA55.
  f.Line("Boot signature", "0x%04X", LoadLE16(bs + 510));
}

}  // namespace

// 2048 sectors of 512 bytes make one megabyte. 25600 sectors give 12 with 1024 left over, that is
// 50 hundredths, and so "12.5".
const char* FormatMegabytes(std::uint32_t sectors) {
  std::uint32_t megabytes = sectors / 2048;
  const std::uint32_t hundredths = (sectors % 2048) * 100 / 2048;
  std::uint32_t tenth = hundredths / 10 + (hundredths % 10 >= 5 ? 1 : 0);
  // Rounding can reach a full megabyte: 4095 sectors leave 2047, or 99 hundredths, which round to
  // ten tenths. The carry turns this into "2.0" instead of "1.10".
  if (tenth == 10) {
    ++megabytes;
    tenth = 0;
  }
  CopyOut(g_megabytes, sizeof(g_megabytes), zk::Format("%lu.%d", megabytes, tenth));
  return g_megabytes;
}

const char* FormatLiloAddress(const std::uint8_t* a) {
  char* out = g_liloAddress[g_liloNext++ % 4];
  std::string text;
  // Bit 0x40 of the third byte says that the address is a 24-bit sector number and not CHS. The
  // bytes 10 20 C0 01 04 give "0x80/0x00012010/#4"; the bit is masked out of the drive number.
  if (a[2] & 0x40) {
    const std::uint32_t sector = std::uint32_t{a[3]} << 16 | std::uint32_t{a[1]} << 8 | a[0];
    text = zk::Format("0x%02X/0x%08lX/#%u", a[2] & ~0x40u, sector, a[4]);
  } else {
    text = zk::Format("0x%02X/(%u,%u,%u)/#%u)", a[2], ChsCylinder(a[0], a[1]), a[3], ChsSector(a[0]), a[4]);
  }
  CopyOut(out, 32, text);
  return out;
}

void DumpDiskPartitions(DRIVE_INFO* disk) {
  const std::uint32_t geometry = disk->totalSectors;
  DbgPrintLevel(2, "\r\n");
  DbgPrintLevel(2, "%s\r\n", std::string(82, '='));
  DbgPrintLevel(2, "Disk %d:  %s Megabytes\r\n", disk->diskNumber, FormatMegabytes(geometry));
  DbgPrintLevel(2, "============================= Partition Information ==============================\r\n");
  DbgPrintLevel(2, "Volume        Partition                         Partition        Start     Total\r\n");
  DbgPrintLevel(2, "Letter:Label  Type            Status   Size MB  Sector     #     Sector    Sectors\r\n");
  DbgPrintLevel(2, "------------- --------------- -------- -------- ---------- - ---------- ----------\r\n");
  for (const PI* p = disk->firstPi; p; p = p->next) {
    std::string line;
    // A '*' stands for no drive letter. Otherwise ':' follows a letter whose partition has
    // PI_FLAG_OS_MOUNTED, and '?' one that lacks it.
    if (p->driveLetter == '*') line = "  ";
    else line = zk::Format((p->flags & PI_FLAG_OS_MOUNTED) ? "%c:" : "%c?", p->driveLetter);
    line += p->label[0] ? zk::Format("%-11.11s", p->label) : std::string(11, ' ');
    std::string status = (p->flags & PI_FLAG_LOGICAL) ? "Log" : "Pri";
    if (p->flags & PI_FLAG_ACTIVE) status += ",Boot";
    line += zk::Format(" %-15s %-8s", GetPiTypeName(p, 1), status);
    line += zk::Format(" %8s", FormatMegabytes(p->sectorCount));
    // A record without a table slot gets fixed text of the same 13 characters as the sector and
    // slot columns, which keeps the later columns aligned.
    line += p->slot == kNoSlot ? std::string("       None -") : zk::Format(" %10lu %d", p->tableSector, p->slot);
    line += zk::Format(" %10lu %10lu\r\n", p->startSector, p->sectorCount);
    DbgPrintLevel(2, "%s", line);
  }
}

// The buffer must hold one sector. A null pi means the active partition of the first disk.
ZKRESULT ReadBootSect(PI* pi, std::uint8_t* buffer) {
  ZKRESULT r = ZK_OK;
  if (!pi && !(pi = ActivePiOfFirstDisk(&r))) return r;
  if (!IsBootRecordFs(pi->fsCode)) return ERR_NOT_BOOT_RECORD;
  r = phyRead(pi->disk, pi->startSector, buffer, 1);
  if (r == ZK_OK) return r;
  DbgPrint("\nError %lu reading the boot record", r);
  // Only FAT32 has a second copy to try, and only a failed read leads to it; a sector that reads
  // well is returned whatever it contains. The fixed sector 6 is used because the field naming the
  // backup lies in the sector that failed.
  if (pi->fsCode != FS_FAT32) return r;
  DbgPrint("\nReading the backup boot record (sector 6) of FAT32 volume.");
  r = phyRead(pi->disk, pi->startSector + 6, buffer, 1);
  if (r != ZK_OK) DbgPrint("\nError %lu reading the backup boot record", r);
  return r;
}

ZKRESULT DumpBootSectors(PI* pi) {
  ZKRESULT r = ZK_OK;
  // The partition is settled here as well as in ReadBootSect, because its fsCode and start sector
  // are needed for the check and the heading.
  if (!pi && !(pi = ActivePiOfFirstDisk(&r))) return r;
  if (!IsBootRecordFs(pi->fsCode)) return ERR_NOT_BOOT_RECORD;
  std::uint8_t bs[kSectorSize];
  if ((r = ReadBootSect(pi, bs))) return r;
  const char* kind = pi->fsCode == FS_FAT ? "FAT\r\n" : pi->fsCode == FS_FAT32 ? "FAT32\r\n"
                     : pi->fsCode == FS_NTFS ? "NTFS\r\n" : pi->fsCode == FS_HPFS ? "HPFS\r\n" : "Ext-2\r\n";
  const std::string rule(79, '-');
  DbgPrintLevel(2, "%s\r\n", rule);
  DbgPrintLevel(2, "Boot Sector for drive %c: Drive %lu, Starting Sector: %lu, Type: ", pi->driveLetter,
                pi->disk->diskNumber, pi->startSector);
  DbgPrintLevel(2, "%s", kind);
  DbgPrintLevel(2, "%s\r\n", rule);
  FIELD_DUMP fields;
  if (pi->fsCode == FS_EXT2) {
    // An Ext-2 boot sector without the LILO signature prints nothing of its own, and the dump goes
    // straight on to the superblock.
    if (std::memcmp(bs + 2, "LILO", 4) == 0 || std::memcmp(bs + 6, "LILO", 4) == 0) DumpLilo(bs, fields);
    std::uint8_t sb[kSectorSize];
    // The Ext-2 superblock starts at byte 1024 of the partition, which is sector 2. One sector is
    // enough, as the last field printed ends at byte 84.
    if ((r = phyRead(pi->disk, pi->startSector + 2, sb, 1))) return r;
    DumpSuperBlock(sb, fields);
  } else {
    DumpBiosParameters(bs, pi->fsCode, fields);
  }
  return ZK_OK;
}
