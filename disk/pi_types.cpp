// Partition type bytes: hidden types, which file systems a type stands for, and type names.
#include <algorithm>
#include <cstring>
#include <string>

#include "disk/pi.h"
#include "foundation/format.h"

// Answers questions about partition type bytes from fixed switch tables and turns a partition
// record into a display name. The hidden-type test is also the fallback of the match against
// file-system codes, so a byte added to it changes both answers. A name is looked up first by the
// record's file-system code, then by its type byte, and last, if the caller asks, as a numbered
// text. Nothing here reads the disk or changes a record.
bool IsHiddenType(std::uint8_t type) {
  switch (type) {
    case 0x11: case 0x14: case 0x16: case 0x17: case 0x1B: case 0x1C: case 0x1E: case 0x3D: case 0x84:
      return true;
    default:
      return false;
  }
}

// Types with a case of their own match only the codes listed there. A hidden type matches whatever
// code is passed, since it doesn't tell which file system lies beneath: 0x17 matches FS_NTFS and
// FS_FAT alike. Other types, such as 0x05, match nothing.
bool TypeMatchesFs(std::uint8_t type, std::uint8_t fsCode) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x0E: return fsCode == FS_FAT;
    case 0x07: return fsCode == FS_HPFS || fsCode == FS_NTFS;
    case 0x0B: case 0x0C: return fsCode == FS_FAT32;
    case 0x82: return fsCode == FS_LINUX_SWAP;
    case 0x83: return fsCode == FS_EXT2;
    default: return IsHiddenType(type);
  }
}

// With hide false the byte comes back as it is, even a hidden one such as 0x16. Hiding twice is
// harmless: 0x06 becomes 0x16, which has no case and stays 0x16.
std::uint8_t GetHiddenType(std::uint8_t type, bool hide) {
  if (!hide) return type;
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return static_cast<std::uint8_t>(type + 0x10);
    // Adding 0x10 here would give 0x75, which the name table lists as PC/IX, so this type has its
    // own hidden value.
    case 0x65:
      return 0x3D;
    default:
      return type;
  }
}

namespace {

// Null means that neither flag is set, and each caller then picks its own fallback. If both are
// set, the first test wins.
const char* UtilityName(const PI* pi) {
  if (pi->flags2 & PI_FLAG2_COMPAQ_EISA) return "Compaq";
  if (pi->flags2 & PI_FLAG2_HP_UTILITY) return "HP";
  return nullptr;
}

// Null, not an empty string, marks an unlisted type, which lets the caller decide on the numbered
// text.
const char* NameOfType(const PI* pi) {
  switch (pi->typeByte) {
    case 0x01: return "FAT12";
    case 0x02: return "XENIX";
    case 0x03: return "XENIX2";
    case 0x04: return "FAT16";
    case 0x05: return "Extended";
    case 0x06: return "FAT16B";
    case 0x07: return "QNX, UN*X";
    case 0x08: return "AIX, SplitDrive";
    case 0x09: return "AIX or Coherent";
    case 0x0A: return "Boot Manager";
    case 0x0B: return "FAT32";
    case 0x0C: return "FAT32X";
    case 0x0E: return "FAT16X";
    case 0x0F: return "ExtendedX";
    case 0x10: return "OPUS";
    case 0x11: return "Hidden FAT12";
    case 0x12: {
      const char* utility = UtilityName(pi);
      return utility ? utility : "Utility";
    }
    case 0x14: return "Hidden FAT16";
    case 0x16: return "Hid.FAT16B";
    case 0x17: return "Hidden IFS";
    case 0x18: return "AST Swap";
    case 0x1B: return "Hidden FAT32";
    case 0x1C: return "Hid.FAT32X";
    case 0x1E: return "Hid.FAT16X";
    case 0x24: return "NEC DOS";
    case 0x2C: return "GoBack";
    case 0x3C: return "ZkRP";
    case 0x3D: return "Hid.NetWare";
    case 0x40: return "VENIX 80286";
    case 0x50: case 0x51: case 0x54: return "Disk Manager";
    case 0x52: return "CP/M, Sys V";
    case 0x55: return "EZ-Drive";
    case 0x56: return "VFeature";
    case 0x5C: return "Priam EDISK";
    case 0x61: return "SpeedStor";
    case 0x63: return "Hurd or UN*X";
    case 0x64: return "NetWare 286";
    case 0x65: return "NetWare";
    case 0x69: return "NetWare NSS";
    case 0x70: return "DiskSecure";
    case 0x75: return "PC/IX";
    case 0x80: return "Old MINIX";
    case 0x81: return "MINIX/Linux";
    case 0x82: return "Linux Swap";
    case 0x83: return "Linux Ext2";
    case 0x85: return "Linux Extended";
    case 0x86: case 0x87: case 0xC6: case 0xC7: return "NT FT Set";
    case 0x93: return "Amoeba";
    case 0x94: return "Amoeba BBT";
    case 0xA0: return "SaveToDisk";
    case 0xA5: return "FreeBSD/386";
    case 0xA7: return "NextStep";
    case 0xB7: return "BSDI Swap2";
    case 0xB8: return "BSDI Swap";
    case 0xC0: return "CTOS";
    case 0xC1: return "DR-DOS FAT12";
    case 0xC4: return "DR-DOS FAT16";
    case 0xDB: return "CP/M, Concurrent DOS, CTOS";
    case 0xDE: return "Quon";
    case 0xE1: return "SpeedStor FAT12";
    case 0xE3: return "SpeedStor";
    case 0xE4: return "SpeedStor FAT16";
    case 0xF1: return "SpeedStor";
    case 0xF2: return "DOS 3.3+";
    case 0xF4: return "SpeedStor";
    case 0xFE: return "LANstep";
    case 0xFF: return "Xenix BBT";
    default: return nullptr;
  }
}

char g_typeNameBuffer[16];

}  // namespace

const char* GetPiTypeName(const PI* pi, std::uint32_t numberedFallback) {
  // The detected file system goes before the type byte, which can be ambiguous: type 0x07 with
  // FS_NTFS gives "NTFS", while the table alone would say "QNX, UN*X".
  switch (pi->fsCode) {
    case FS_FREE: return "Unallocated";
    case FS_EPBR: return "EPBR";
    case FS_EXT2: return "Linux Ext2";
    case FS_LINUX_SWAP: return "Linux Swap";
    // Bit 0x10 tells the hidden form: it is set in 0x17 and clear in 0x07.
    case FS_HPFS: return (pi->typeByte & 0x10) ? "Hidden HPFS" : "HPFS";
    case FS_NTFS:
      switch (pi->typeByte) {
        case 0x14: case 0x16: case 0x17: return "Hidden NTFS";
        case 0x86: case 0x87: case 0xC6: case 0xC7: return "NT Stripe/Vol Set";
        default: return "NTFS";
      }
    case FS_FAT:
      if (pi->typeByte == 0x12) {
        // Without a vendor flag the lookup goes on to the table, which answers "Utility".
        if (const char* utility = UtilityName(pi)) return utility;
      }
      if (pi->typeByte == 0xDE) return "Quon";
      break;
    default:
      break;
  }
  if (const char* name = NameOfType(pi)) return name;
  if (!(numberedFallback & 1)) return "";
  const std::string text = zk::Format("Type %02X", pi->typeByte);
  // The text is copied because the local string dies on return. Type 0xAB gives "Type AB", 7
  // characters and a terminator, so 8 of the 16 bytes are used.
  std::memcpy(g_typeNameBuffer, text.c_str(), std::min(text.size() + 1, sizeof(g_typeNameBuffer)));
  g_typeNameBuffer[sizeof(g_typeNameBuffer) - 1] = 0;
  return g_typeNameBuffer;
}
