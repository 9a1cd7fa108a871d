/*
 * Turns partition data into the texts and rows the user interface shows, and keeps the status
 * values of a running job. Rows come by two ways: ListPartitionRows walks an information object
 * and hands each filled row to a sink, while FillUiPartitionRecord reads a disk record directly.
 * Texts are in code page 932 and pass through CopyCut, which bounds them without splitting a
 * character. Several functions return a static buffer that their next call overwrites, so a result
 * must be used or copied before that and not shared between threads.
 */
#include "engine/operations/partition_text.h"

#include <charconv>
#include <cstring>
#include <string>

#include "disk/pi.h"
#include "foundation/format.h"
#include "foundation/ui_text.h"
#include "engine/operations/feature_settings.h"
#include "engine/operations/partition_select.h"

namespace {

// UI text ids.
constexpr std::uint32_t UI_ACTIVE = 1;
constexpr std::uint32_t UI_BOOTABLE = 4;
constexpr std::uint32_t UI_BOOT_HIDDEN = 5;
constexpr std::uint32_t UI_BOOT_MANAGER = 6;
constexpr std::uint32_t UI_FAULT_FOUND = 7;
constexpr std::uint32_t UI_EXTENDED = 16;
constexpr std::uint32_t UI_FREE_SPACE = 18;
constexpr std::uint32_t UI_HIDDEN = 19;
constexpr std::uint32_t UI_HIDDEN_FAT = 20;
constexpr std::uint32_t UI_HIDDEN_FAT32 = 21;
constexpr std::uint32_t UI_HIDDEN_FAT32X = 22;
constexpr std::uint32_t UI_HIDDEN_HPFS = 23;
constexpr std::uint32_t UI_HIDDEN_NETWARE = 25;
constexpr std::uint32_t UI_HIDDEN_NTFS = 26;
constexpr std::uint32_t UI_LEVEL_HIGH = 27;
constexpr std::uint32_t UI_BAD = 68;
constexpr std::uint32_t UI_LOGICAL = 82;
constexpr std::uint32_t UI_LEVEL_STANDARD = 83;
constexpr std::uint32_t UI_MIRRORED = 86;
constexpr std::uint32_t UI_NONE = 94;
constexpr std::uint32_t UI_PRIMARY = 98;
constexpr std::uint32_t UI_TYPE = 109;
constexpr std::uint32_t UI_UNFORMATTED = 110;

const char* Ui(std::uint32_t id) { return UiTextCp932(id); }

// The gap from 0xA0 to 0xDF is left out because code page 932 has its single-byte half-width
// katakana there.
bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// Copies at most max bytes of the code-page-932 text into dst (size > max), never splitting a
// double-byte character.
void CopyCut(char* dst, std::size_t size, const char* text, std::size_t max) {
  if (size == 0) return;
  // Keeps one byte for the terminator whatever the caller asked for.
  if (max >= size) max = size - 1;
  std::size_t i = 0;
  while (text[i] && i < max) {
    // A lead byte right before the terminator counts as one byte, so the scan cannot step over the
    // end of the text.
    const std::size_t step = IsLeadByte(static_cast<unsigned char>(text[i])) && text[i + 1] ? 2 : 1;
    // With max 4, one single-byte and two double-byte characters end after 3 bytes, since the
    // second pair would need a fifth.
    if (i + step > max) break;
    i += step;
  }
  std::memcpy(dst, text, i);
  dst[i] = '\0';
}

// A size of 0 makes size - 1 wrap to a huge number, which does no harm because CopyCut returns on
// size 0 before using it.
void Copy(char* dst, std::size_t size, const char* text) { CopyCut(dst, size, text, size - 1); }
template <std::size_t N>
void Copy(char (&dst)[N], const char* text) { Copy(dst, N, text); }

// The state texts of a record are cut to 16 bytes when they are longer than 17.
template <std::size_t N>
void CutState(char (&dst)[N]) {
  if (std::strlen(dst) > 17) {
    // CopyCut uses memcpy, which must not get overlapping memory, so the text is cut from a copy.
    // A text of 17 bytes stays whole, one of 18 becomes 16, or 15 when byte 16 would be the first
    // half of a character.
    std::string t(dst);
    CopyCut(dst, N, t.c_str(), 16);
  }
}

// The fallback of the naming functions when the file-system code gives no name. An unknown type
// gives an empty text and not null, so the result can be copied or tested by its first character.
const char* NameOfType(std::uint8_t type) {
  switch (type) {
    case 1: return "FAT12";
    case 2: return "XENIX";
    case 3: return "XENIX2";
    case 4: return "FAT16";
    case 5: return "Extended";
    case 6: return "FAT16B";
    case 7: return "QNX, UN*X";
    case 8: return "AIX, SplitDrive";
    case 9: return "AIX or Coherent";
    case 10: return "Boot Manager";
    case 11: return "FAT32";
    case 12: return "FAT32X";
    case 14: return "FAT16X";
    case 15: return "ExtendedX";
    case 16: return "OPUS";
    case 17: return "Hidden FAT12";
    case 20: return "Hidden FAT16";
    case 22: return "Hidden FAT16B";
    case 23: return "Hidden IFS";
    case 24: return "AST Swap";
    case 27: return "Hidden FAT32";
    case 28: return "Hidden FAT32X";
    case 30: return "Hidden FAT16X";
    case 36: return "NEC DOS";
    case 60: return "ZkRP";
    case 61: return "Hidden NetWare";
    case 64: return "VENIX 80286";
    case 80: case 81: case 84: return "Disk Manager";
    case 82: return "CP/M, Sys V";
    case 85: return "EZ-Drive";
    case 86: return "VFeature";
    case 92: return "Priam EDISK";
    case 97: return "SpeedStor";
    case 99: return "Hurd or UN*X";
    case 100: return "NetWare 286";
    case 101: return "NetWare";
    case 105: return "NetWare NSS";
    case 112: return "DiskSecure";
    case 117: return "PC/IX";
    case 128: return "Old MINIX";
    case 129: return "Linux";
    case 130: return "Linux Swap";
    case 134: case 135: case 198: case 199: return "NT Stripe/Vol Set";
    case 147: return "Amoeba";
    case 148: return "Amoeba BBT";
    case 160: return "SaveToDisk";
    case 165: return "FreeBSD/386";
    case 167: return "NextStep";
    case 183: return "BSDI Swap2";
    case 184: return "BSDI Swap";
    case 192: return "CTOS";
    case 193: return "DR-DOS FAT12";
    case 196: return "DR-DOS FAT16";
    case 219: return "CP/M, Concurrent DOS, CTOS";
    case 225: return "SpeedStor FAT12";
    case 227: return "SpeedStor";
    case 228: return "SpeedStor FAT16";
    case 241: return "SpeedStor";
    case 242: return "DOS 3.3+";
    case 244: return "SpeedStor";
    case 254: return "LANstep";
    case 255: return "Xenix BBT";
    default: return "";
  }
}

// The second value of each pair is the first with the hidden bit 0x10 added: 11 + 16 = 27, and
// below 12 + 16 = 28.
bool IsFat32Type(std::uint8_t t) { return t == 11 || t == 27; }
bool IsFat32XType(std::uint8_t t) { return t == 12 || t == 28; }

// Separators of FormatNumberText and ParseLocalizedNumber: "," and "." unless set otherwise.
char g_thousands[8] = ",";
char g_decimal[8] = ".";

}  // namespace

// An unknown id gives an empty text, so callers can copy, measure or append the result without a
// null check.
const char* UiTextCp932(std::uint32_t id) {
  const UI_TEXT_ENTRY* e = FindUiText(id);
  return e ? e->text : "";
}

// The file-system code decides first and the type byte refines it or steps in when no name was
// found. Names for FAT and NTFS do not tell hidden partitions apart, unlike in
// GetPartitionTypeName: a FAT partition of type 28 is "FAT32X" here.
char* GetFsTypeName(std::uint8_t fsCode, std::uint8_t typeByte, char* buffer, std::size_t length) {
  if (!buffer || length == 0) return buffer;
  const char* name = "";
  switch (fsCode) {
    case FS_FAT:
      name = IsFat32Type(typeByte) ? "FAT32" : IsFat32XType(typeByte) ? "FAT32X" : typeByte == 18 ? "Utility" : "FAT";
      break;
    case FS_FREE: name = Ui(UI_FREE_SPACE); break;
    case FS_NTFS: name = "NTFS"; break;
    case FS_EXTENDED: name = Ui(UI_EXTENDED); break;
    case FS_HPFS: name = "HPFS"; break;
    case FS_BAD_TABLE: name = Ui(UI_BAD); break;
    case FS_EXT2: name = "Linux Ext2"; break;
    case FS_BOOT_MANAGER: name = Ui(UI_BOOT_MANAGER); break;
    case FS_LINUX_SWAP: name = "Linux Swap"; break;
    case FS_NETWARE: name = "NetWare"; break;
    case FS_FAT32: name = IsFat32XType(typeByte) ? "FAT32X" : "FAT32"; break;
    case FS_UNFORMATTED: name = Ui(UI_UNFORMATTED); break;
    default: break;
  }
  if (!*name) name = NameOfType(typeByte);
  Copy(buffer, length, name);
  return buffer;
}

const char* GetPartitionTypeName(std::uint8_t fsCode, std::uint8_t typeByte) {
  static char buffer[30];
  // Bit 0x10 marks the hidden form of a type, as 23 is of 7. Type 18 has this bit too, which is
  // why the FAT case tests for it first.
  const bool hidden = (typeByte & 0x10) != 0;
  const char* name = nullptr;
  switch (fsCode) {
    case FS_FAT:
      if (typeByte == 18) name = "Utility";
      else if (IsFat32Type(typeByte)) name = hidden ? Ui(UI_HIDDEN_FAT32) : "FAT32";
      else if (IsFat32XType(typeByte)) name = hidden ? Ui(UI_HIDDEN_FAT32X) : "FAT32X";
      else name = hidden ? Ui(UI_HIDDEN_FAT) : "FAT";
      break;
    case FS_FAT32:
      if (IsFat32Type(typeByte)) name = hidden ? Ui(UI_HIDDEN_FAT32) : "FAT32";
      else if (IsFat32XType(typeByte)) name = hidden ? Ui(UI_HIDDEN_FAT32X) : "FAT32X";
      break;
    case FS_FREE: name = Ui(UI_FREE_SPACE); break;
    case FS_NTFS: name = hidden ? Ui(UI_HIDDEN_NTFS) : "NTFS"; break;
    case FS_EXTENDED: name = Ui(UI_EXTENDED); break;
    case FS_HPFS: name = hidden ? Ui(UI_HIDDEN_HPFS) : "HPFS"; break;
    case FS_BAD_TABLE: name = Ui(UI_BAD); break;
    case FS_EXT2: name = "Linux Ext2"; break;
    case FS_BOOT_MANAGER: name = Ui(UI_BOOT_MANAGER); break;
    case FS_LINUX_SWAP: name = "Linux Swap"; break;
    case FS_NETWARE:
      if (IsNetWareSupportOn()) name = hidden ? Ui(UI_HIDDEN_NETWARE) : "NetWare";
      break;
    case FS_UNFORMATTED: name = Ui(UI_UNFORMATTED); break;
    default: break;
  }
  // Reached for codes without a case, for a FAT32 code with another type byte, and for NetWare
  // while its support is off. The exceptions differ from the table on purpose of display: 61 stays
  // empty, 105 is named only with the support on, and 129 reads as Ext2.
  if (!name) {
    if (typeByte == 61) name = "";
    else if (typeByte == 105) name = IsNetWareSupportOn() ? "NetWare NSS" : "";
    else if (typeByte == 129) name = "Linux Ext2";
    else name = NameOfType(typeByte);
  }
  Copy(buffer, name);
  return buffer;
}

const char* GetPartitionDisplayTypeName(const PI* pi) {
  static char buffer[30];
  if (!pi) {
    buffer[0] = '\0';
    return buffer;
  }
  // The name from GetPiTypeName is the default; the switch sets `name` only where another text
  // must replace it, so null means the default stays.
  Copy(buffer, GetPiTypeName(pi, 0));
  const std::uint8_t type = pi->typeByte;
  const bool hidden = (type & 0x10) != 0;
  const char* name = nullptr;
  switch (pi->fsCode) {
    case FS_FAT:
      if (!hidden) break;
      // Type 18 gets this far because its value contains the hidden bit. When both flags are set,
      // the one tested first wins.
      if (type == 18) name = (pi->flags2 & PI_FLAG2_COMPAQ_EISA) ? "Compaq" : (pi->flags2 & PI_FLAG2_HP_UTILITY) ? "HP" : "Utility";
      else if (IsFat32Type(type)) name = Ui(UI_HIDDEN_FAT32);
      else if (IsFat32XType(type)) name = Ui(UI_HIDDEN_FAT32X);
      else name = Ui(UI_HIDDEN_FAT);
      break;
    case FS_FREE: name = Ui(UI_FREE_SPACE); break;
    case FS_NTFS: if (hidden) name = Ui(UI_HIDDEN_NTFS); break;
    case FS_EXTENDED: name = Ui(UI_EXTENDED); break;
    case FS_HPFS: if (hidden) name = Ui(UI_HIDDEN_HPFS); break;
    case FS_BAD_TABLE: name = Ui(UI_BAD); break;
    case FS_BOOT_MANAGER: name = Ui(UI_BOOT_MANAGER); break;
    case FS_FAT32:
      if (hidden && IsFat32Type(type)) name = Ui(UI_HIDDEN_FAT32);
      else if (hidden && IsFat32XType(type)) name = Ui(UI_HIDDEN_FAT32X);
      break;
    case FS_UNFORMATTED: name = Ui(UI_UNFORMATTED); break;
    default:
      // The last resort for a record without a name shows the file-system code, not the type byte,
      // in two hexadecimal digits: code 10 ends in 0A.
      if (!buffer[0]) Copy(buffer, zk::Format("%s %02X", Ui(UI_TYPE), std::uint32_t{pi->fsCode}).c_str());
      break;
  }
  if (name) Copy(buffer, name);
  return buffer;
}

// Formatting and parsing share these separators, so a text formatted under one pair may not be
// read back after the pair has changed.
void InitNumberSeparators() {
  Copy(g_thousands, ",");
  Copy(g_decimal, ".");
}

// Expects plain digits with an optional sign and "." as the decimal point, whatever the separators
// for display are. Null gives an empty text, and input beyond 50 characters is cut.
const char* FormatNumberText(const char* number) {
  // 50 characters of number, up to 16 separators of up to 7 bytes and a longer decimal separator.
  static char buffer[50 + 16 * 8 + 8 + 1];
  char in[51];
  Copy(in, number ? number : "");
  const char* p = in;
  std::string out;
  if (*p == '-' || *p == '+') out += *p++;
  const char* point = std::strchr(p, '.');
  const std::size_t d = point ? static_cast<std::size_t>(point - p) : std::strlen(p);
  // The length of the leading group, 3 and not 0 when the digits divide evenly, so no separator
  // comes first. For 1234567 d is 7 and first is 1, which puts separators before indexes 1 and 4:
  // 1,234,567.
  const std::size_t first = d % 3 == 0 ? 3 : d % 3;
  for (std::size_t i = 0; i < d; ++i) {
    if (i >= first && (i - first) % 3 == 0) out += g_thousands;
    out += p[i];
  }
  if (point) {
    out += g_decimal;
    out += point + 1;
  }
  Copy(buffer, out.c_str());
  return buffer;
}

bool ParseLocalizedNumber(const char* text, double* out) {
  // Failure leaves -1, which no accepted text can give because signs are rejected.
  if (out) *out = -1.0;
  if (!text || !out) return false;
  const std::size_t thousandsLen = std::strlen(g_thousands), decimalLen = std::strlen(g_decimal);
  std::string digits;
  // Reading ends at a line break. Thousands separators are skipped wherever they stand, so 1,2,3
  // reads as 123, and they are tested before the decimal one, which decides if both are the same.
  for (const char* p = text; *p && *p != '\n';) {
    if (*p >= '0' && *p <= '9') {
      digits += *p++;
    } else if (thousandsLen && std::strncmp(p, g_thousands, thousandsLen) == 0) {
      p += thousandsLen;
    } else if (decimalLen && std::strncmp(p, g_decimal, decimalLen) == 0) {
      digits += '.';
      p += decimalLen;
    } else {
      return false;
    }
  }
  if (digits.empty()) return false;
  double v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first character it cannot use, so the end check is what rejects a
  // second decimal point as in 1.2.3.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  *out = v;
  return true;
}

// Rounds by way of the printed text, so the value matches what one decimal shows: 3.14159 prints
// as 3.1 behind padding and comes back as 3.1. The padding must be skipped because from_chars
// accepts no leading spaces.
double RoundToTenth(double x) {
  const std::string t = zk::Format("%6.1f", x);
  const char* b = t.c_str();
  while (*b == ' ') ++b;
  double v = 0;
  std::from_chars(b, t.c_str() + t.size(), v);
  return v;
}

ZKRESULT FillPartitionRow(std::uint32_t n, PARTITION_ROW* row, CFSInfo* info, bool selected, double chosenMB) {
  if (!row || !info) return ERR_BAD_POINTER;
  // Everything below reads the current partition, so this must come first; when it fails the row
  // is left as it was.
  const ZKRESULT rc = info->SetCurrentPartition(n);
  if (rc != ZK_OK) return rc;
  const std::uint8_t fs = info->GetFsType();
  const std::uint8_t type = info->GetPartitionType();
  const char letter = info->GetDriveLetter();
  const bool active = info->IsActive(), bootable = info->IsBootable(), hidden = info->IsHidden();
  const bool logical = info->IsLogical(), mirrored = info->IsNetWareMirrored(), spanned = info->IsSpanned();

  *row = PARTITION_ROW{};
  row->sizeMB = RoundToTenth(info->GetSizeMB());
  // A chosenMB of 0 means no size was chosen. Otherwise the free space follows the chosen size:
  // 1000 MB with 300.5 used gives 699.5, and a size below the used space gives a negative figure.
  row->selectedSizeMB = chosenMB == 0.0 ? row->sizeMB : chosenMB;
  row->usedMB = RoundToTenth(info->GetUsedMB());
  row->freeMB = chosenMB == 0.0 ? RoundToTenth(info->GetFreeMB()) : row->selectedSizeMB - row->usedMB;
  info->GetLabel(row->label, sizeof row->label);
  row->label[sizeof row->label - 1] = '\0';
  row->volumeValue = info->GetVolumeValue();
  row->reservedMB = RoundToTenth(info->GetReservedMB());
  GetFsTypeName(fs, type, row->typeName, sizeof row->typeName);
  row->disk = info->IsImage() ? 0 : info->GetDiskOfPartition(n);
  row->number = n;
  // When the drive letter is 0 the text reads as empty, although the colon is stored behind it.
  row->letterText[0] = letter;
  row->letterText[1] = ':';

  // The order sets the priority: active hides the other states, and the combined state is tested
  // before hidden and bootable alone, which would otherwise take its place.
  const char* state = active ? Ui(UI_ACTIVE)
                      : bootable && hidden ? Ui(UI_BOOT_HIDDEN)
                      : hidden ? Ui(UI_HIDDEN)
                      : bootable ? Ui(UI_BOOTABLE)
                      : "";
  Copy(row->stateText, state);
  if (mirrored) {
    if (!row->stateText[0]) {
      Copy(row->stateText, Ui(UI_MIRRORED));
    } else {
      const std::size_t used = std::strlen(row->stateText);
      const std::string tail = std::string(", ") + Ui(UI_MIRRORED);
      // Limits the joined text to 19 bytes: a state of 6 bytes leaves 13 for the tail. The test of
      // `used` also keeps the unsigned subtraction from wrapping.
      if (used < 19) CopyCut(row->stateText + used, sizeof row->stateText - used, tail.c_str(), 19 - used);
    }
  }
  if (!row->stateText[0]) Copy(row->stateText, Ui(UI_NONE));
  Copy(row->kindText, Ui(logical ? UI_LOGICAL : UI_PRIMARY));
  const std::uint32_t media = info->GetImageMediaFlags();
  Copy(row->levelText, Ui(media == 2 ? UI_LEVEL_STANDARD : media == 4 ? UI_LEVEL_HIGH : UI_NONE));

  row->extended = info->IsExtended();
  row->logical = logical;
  row->freeSpace = fs == FS_FREE;
  row->imageFlag20 = info->GetImageFlag20() != 0;
  row->spanned = spanned;
  row->selected = selected;
  return ZK_OK;
}

// Rows go to the sink as they are made, so an error in the middle leaves the earlier ones
// delivered. Without a selection no row is marked and the sizes are the present ones.
ZKRESULT ListPartitionRows(PARTITION_ROW_SINK* sink, CFSInfo* info, CPartitionSelect* selection) {
  if (!sink || !info) return ERR_BAD_POINTER;
  const std::uint32_t last = info->GetLastPartition();
  for (std::uint32_t n = info->GetFirstPartition(); n <= last; ++n) {
    const bool selected = selection ? selection->IsSelected(n) : false;
    const double size = selection ? selection->GetSelectedSize(n) : 0.0;
    PARTITION_ROW row;
    const ZKRESULT rc = FillPartitionRow(n, &row, info, selected, size);
    if (rc != ZK_OK) return rc;
    sink->AddRow(row);
    // Without this, ++n would wrap to 0 and the loop would never end when the last number is the
    // largest possible.
    if (n == UINT32_MAX) break;
  }
  return ZK_OK;
}

void FillUiPartitionRecord(const PI* pi, UI_PARTITION_INFO* record) {
  if (!pi || !record) return;
  *record = UI_PARTITION_INFO{};
  const bool logical = (pi->flags & PI_FLAG_LOGICAL) != 0;
  const bool active = (pi->flags & PI_FLAG_ACTIVE) != 0;
  record->logical = logical ? 1 : 0;
  record->letter = pi->driveLetter;
  CopyCut(record->label, sizeof record->label, pi->label, 15);
  CopyCut(record->typeName, sizeof record->typeName, GetPartitionDisplayTypeName(pi), 29);

  const char* kind = Ui(logical ? UI_LOGICAL : UI_PRIMARY);
  Copy(record->state1, kind);
  // Each of the following tests overwrites the text before it, so unformatted wins over a fault,
  // and a fault over active. The cut comes last because it has to see the final text.
  if (active) Copy(record->state1, (std::string(kind) + Ui(UI_BOOTABLE)).c_str());
  if (pi->flags & PI_FLAG_UNREADABLE) Copy(record->state1, Ui(UI_FAULT_FOUND));
  if (pi->fsCode == FS_UNFORMATTED) Copy(record->state1, Ui(UI_UNFORMATTED));
  CutState(record->state1);

  // 2048 sectors of 512 bytes make one MB; dividing by a double keeps the fraction, so 3072
  // sectors give 1.5.
  const double size = pi->sectorCount / 2048.0, used = pi->usedSectors / 2048.0, free = pi->freeSectors / 2048.0;
  Copy(record->sizeText, FormatNumberText(zk::Format("%.1f", size).c_str()));
  Copy(record->usedText, FormatNumberText(zk::Format("%.1f", used).c_str()));
  Copy(record->freeText, FormatNumberText(zk::Format("%.1f", free).c_str()));
  Copy(record->state2, kind);
  CutState(record->state2);

  std::string s3 = (pi->displayFlags & 1) ? "*" : "";
  const bool typeHidden = IsHiddenType(pi->typeByte);
  const bool displayBootable = (pi->displayFlags & 2) != 0;
  // An active primary partition replaces the whole text, the leading "*" included; the other
  // branches append and keep it. An active logical partition is described by its hidden and
  // bootable state instead.
  if (active && !logical) s3 = Ui(UI_ACTIVE);
  else if (typeHidden && displayBootable) s3 += Ui(UI_BOOT_HIDDEN);
  else if (typeHidden) s3 += Ui(UI_HIDDEN);
  else if (displayBootable) s3 += Ui(UI_BOOTABLE);
  else s3 += Ui(UI_NONE);
  Copy(record->state3, s3.c_str());
  CutState(record->state3);

  // The table sector is passed on for a bad partition table alone; other records carry 0.
  record->tableError = pi->fsCode == FS_BAD_TABLE ? pi->tableSector : 0;
  record->flags = pi->flags;
  record->fsCode = pi->fsCode;
  record->sizeMB = size;
  record->usedMB = used;
}

// ---- Job status ----

namespace {
// Sets the mark on a real change and never clears it, so a repeated value neither raises a mark
// nor removes one that is still waiting.
template <typename T>
void Store(T& field, T value, std::uint8_t& changed) {
  if (field == value) return;
  field = value;
  changed = 1;
}
template <std::size_t N>
void StoreText(char (&field)[N], const char* value, std::uint8_t& changed) {
  char copy[N];
  // Cut to the field's size before comparing; otherwise a text too long for the field would differ
  // from its stored form at each call and be marked as changed every time.
  Copy(copy, value ? value : "");
  if (std::strcmp(field, copy) == 0) return;
  std::memcpy(field, copy, N);
  changed = 1;
}
}  // namespace

void JobStatus::SetTotalSize(double v) { Store(totalSize, v, changed[kTotalSize]); }
void JobStatus::SetPartitionSize(double v) { Store(partitionSizeMB, v, changed[kPartitionSize]); }
void JobStatus::SetPartitionUsed(double v) { Store(partitionUsedMB, v, changed[kPartitionUsed]); }
void JobStatus::SetPartitionFree(double v) { Store(partitionFreeMB, v, changed[kPartitionFree]); }
void JobStatus::SetImageFlags(std::uint32_t v) { Store(imageFlags, v, changed[kImageFlags]); }
void JobStatus::SetCounter(std::uint32_t item, std::uint32_t count) {
  // Both numbers share one mark. Going from 1 of 5 to 2 of 5 sets it here, and the unchanged count
  // below leaves it set.
  Store(itemNumber, item, changed[kCounter]);
  Store(itemCount, count, changed[kCounter]);
}
void JobStatus::SetImageKind(std::uint32_t v) { Store(imageKind, v, changed[kImageKind]); }
void JobStatus::SetImageFile(const char* v) { StoreText(imageFile, v, changed[kImageFile]); }
void JobStatus::SetPartitionText(const char* v) { StoreText(partitionText, v, changed[kPartitionText]); }
void JobStatus::SetPartitionType(const char* v) { StoreText(partitionType, v, changed[kPartitionType]); }
void JobStatus::SetMediaClosing(bool v) { Store(mediaClosing, v, changed[kMediaClosing]); }
void JobStatus::SetMediaOpening(bool v) { Store(mediaOpening, v, changed[kMediaOpening]); }

// Returns the pointer itself by reference, so a caller can install or remove the status object
// through it. It starts as null and nothing here creates or frees the object, so users have to
// test it first.
JobStatus*& TheJobStatus() {
  static JobStatus* status = nullptr;
  return status;
}
