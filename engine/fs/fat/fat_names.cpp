// FAT short and long names: character classes, basis names and numeric tails, entry fields and
// long-name pieces.
#include "engine/fs/fat/fat_names.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "foundation/code_page.h"
#include "foundation/endian.h"

namespace {

// Turns long UTF-16 names into 8.3 names and directory entries, and reads both back. Going out, a
// long name becomes a basis name in the DOS code page, AddNumericTail steps its tail,
// MakeShortNameField lays the text into the blank-padded 11-byte field, and BuildLfnEntries ties
// the long-name pieces to that field by its checksum. Coming back, pieces are joined either by
// walking a block backwards from the short entry or by feeding LFN_COLLECTOR in disk order. Byte
// text is scanned forward by character, because the second byte of a double-byte character can
// equal an ASCII one. Apart from the collector, the functions keep nothing between calls but a
// constant table.
constexpr std::size_t kMaxOemNameBytes = 2 * kMaxLongNameChars + 4;

// Without a DOS table the active code page decides which bytes are lead bytes.
std::uint32_t DosCodePage() {
  const cpInfo* table = GetCodePageTable(CP_SLOT_DOS);
  return table ? table->codePage() : GetActiveCodePage();
}

std::uint32_t SlotCodePage(int slot) {
  const cpInfo* table = GetCodePageTable(slot);
  return table ? table->codePage() : GetActiveCodePage();
}

bool IsLead(std::uint8_t b, std::uint32_t codePage) { return IsDbcsLeadByte(b, codePage); }

// Length in bytes of the character at p (a lead byte followed by a byte is two).
std::size_t CharBytes(const unsigned char* p, std::uint32_t codePage) { return IsLead(p[0], codePage) && p[1] ? 2 : 1; }

// The last occurrence of c outside double-byte characters, or -1.
int LastByteOutsideDbcs(const char* text, std::size_t length, char c, std::uint32_t codePage) {
  int found = -1;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < length;) {
    // A lead byte that is the very last byte counts as a single character, so the scan does not
    // read beyond the given length.
    const std::size_t n = IsLead(p[i], codePage) && i + 1 < length ? 2 : 1;
    if (n == 1 && p[i] == static_cast<unsigned char>(c)) found = static_cast<int>(i);
    i += n;
  }
  return found;
}

// At most `limit` bytes of the text, not splitting a double-byte character.
std::size_t CutAtCharacter(const char* text, std::size_t length, std::size_t limit, std::uint32_t codePage) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < length) {
    const std::size_t n = IsLead(p[i], codePage) && i + 1 < length ? 2 : 1;
    // The test comes before the step, so a character that would straddle the limit is dropped
    // whole. With a limit of 8, seven single bytes followed by a double-byte character give 7.
    if (i + n > limit) break;
    i += n;
  }
  return i;
}

std::size_t Length16(const char16_t* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Lower case, the blank and the period pass here, as does each byte from 0x80 up. Callers that are
// stricter about case, blanks or the number of periods must test for these themselves.
struct ShortNameTable {
  std::array<bool, 256> allowed{};
  ShortNameTable() {
    for (int c = 'A'; c <= 'Z'; ++c) allowed[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) allowed[c] = true;
    for (int c = '0'; c <= '9'; ++c) allowed[c] = true;
    for (unsigned char c : std::string_view(" @!#$%&'()-.^_`{}~")) allowed[c] = true;
    for (int c = 0x80; c <= 0xFF; ++c) allowed[c] = true;
  }
};

// The 13 characters of a piece into their three places.
void SetLfnPieceChars(FAT_LFN_ENTRY& e, const char16_t chars[kLfnCharsPerPiece]) {
  // The 13 characters lie in three separate places of 5, 6 and 2, so indexes 0-4, 5-10 and 11-12
  // are stored apart, little-endian whatever the host.
  for (int i = 0; i < 5; ++i) zk::StoreLE16(e.name1 + 2 * i, chars[i]);
  for (int i = 0; i < 6; ++i) zk::StoreLE16(e.name2 + 2 * i, chars[5 + i]);
  for (int i = 0; i < 2; ++i) zk::StoreLE16(e.name3 + 2 * i, chars[11 + i]);
}

}  // namespace

bool IsShortNameChar(std::uint8_t b) {
  static const ShortNameTable table;
  return table.allowed[b];
}

bool IsLongNameChar(char16_t u) {
  // This must come before the cast to a byte below, which would otherwise cut a wide character
  // down to an unrelated ASCII value.
  if (u > 0x7F) return true;
  if (u == '+' || u == ',' || u == ';' || u == '=' || u == '[' || u == ']') return true;
  return IsShortNameChar(static_cast<std::uint8_t>(u));
}

// Returns the start of the last character that begins before end, or start itself when the range
// is empty. It scans from start because a byte seen from behind cannot be told to be a trail byte
// or a character of its own; start must therefore be a character boundary.
const char* BackOffDbcs(const char* start, const char* end, int slot) {
  const std::uint32_t codePage = SlotCodePage(slot);
  const char* last = start;
  for (const char* p = start; p < end;) {
    last = p;
    p += IsLead(static_cast<std::uint8_t>(*p), codePage) && p[1] ? 2 : 1;
  }
  return last;
}

char* BackOffDbcs(char* start, char* end, int slot) {
  return const_cast<char*>(BackOffDbcs(static_cast<const char*>(start), static_cast<const char*>(end), slot));
}

// Adds "~1" to a name without a tail, or counts an existing tail up by one: "A.TXT" gives
// "A~1.TXT", then "A~2.TXT". The work is done on copies of base and extension, so the caller's
// text is unchanged when the result is false. The text buffer must hold kShortNameTextBytes.
bool AddNumericTail(char* text) {
  if (!text) return false;
  const std::uint32_t codePage = DosCodePage();
  const std::size_t length = std::strlen(text);
  if (length >= kShortNameTextBytes) return false;
  const char* firstDot = std::strchr(text, '.');
  std::size_t baseLength = firstDot ? static_cast<std::size_t>(firstDot - text) : length;
  char base[kShortNameTextBytes] = {};
  char extension[kShortNameTextBytes] = {};
  std::memcpy(base, text, baseLength);
  std::strcpy(extension, text + baseLength);

  const int tilde = LastByteOutsideDbcs(base, baseLength, '~', codePage);
  if (tilde < 0) {
    // The tail goes after the base, or over its end when the base would grow beyond 8 bytes.
    std::size_t at = baseLength;
    while (at + 2 > 8) at = static_cast<std::size_t>(BackOffDbcs(base, base + at, CP_SLOT_DOS) - base);
    // For "ABCDEFGH" the position backs off from 8 to 7 to 6, giving "ABCDEF~1". A double-byte
    // character at the end is given up whole, which may leave the result shorter than 8 bytes.
    base[at] = '~';
    base[at + 1] = '1';
    base[at + 2] = 0;
  } else {
    const std::size_t t = static_cast<std::size_t>(tilde);
    // A '~' with nothing after it is no numeric tail and cannot be counted up.
    if (t + 1 >= baseLength) return false;
    bool carry = true;
    // Adds one in decimal from the rightmost digit: a 9 becomes 0 and carries on to the left,
    // another digit ends the loop. Anything but a digit after the last '~' makes the call fail.
    for (std::size_t i = baseLength; carry && i-- > t + 1;) {
      if (base[i] < '0' || base[i] > '9') return false;
      if (base[i] == '9') {
        base[i] = '0';
      } else {
        ++base[i];
        carry = false;
      }
    }
    if (carry) {
      // All digits were 9: the tail takes one more digit, and the '~' moves onto the character
      // before it. A double-byte character there gives up both bytes.
      if (t < 2) return false;
      // The old '~' position takes the new leading digit. "ABCDEF~9" is "ABCDEF~0" after the loop,
      // "ABCDEF10" here, and "ABCDE~10" once the '~' replaces the E.
      base[t] = '1';
      char* before = BackOffDbcs(base, base + t, CP_SLOT_DOS);
      const std::size_t freed = t - static_cast<std::size_t>(before - base);
      *before = '~';
      // A double-byte character leaves one spare byte after the new '~'. The digits move left over
      // it, and the + 1 takes the terminating zero along.
      if (freed == 2) std::memmove(before + 1, before + 2, baseLength - t + 1);
      baseLength = std::strlen(base);
      if (baseLength > 8) return false;
    }
  }
  std::snprintf(text, kShortNameTextBytes, "%s%s", base, extension);
  return true;
}

// Derives the 8.3 name in six steps and gives it "~1" if anything but letter case was lost. "My
// file.tar.gz" is upper-cased, loses its blank and first period to become "MYFILETAR.GZ", has its
// base cut to "MYFILETA", and ends as "MYFILE~1.GZ". Whether the name is already taken is not
// looked at here. The out buffer must hold kShortNameTextBytes.
ZKRESULT GetBasisNameFromLFNEx(const char16_t* longName, char* out, bool* caseChanged, bool* lossy) {
  if (!longName || !out) return ERR_INVALID_PARAMETER;
  const std::uint32_t codePage = DosCodePage();
  std::memset(out, 0, kShortNameTextBytes);

  // 1. Upper case in UTF-16, then the OEM code page.
  char16_t upper[kMaxLongNameChars + 1] = {};
  // Longer names are cut here without an error; the array has one more element, already zero, that
  // ends the string.
  const std::size_t chars = std::min<std::size_t>(Length16(longName), kMaxLongNameChars);
  std::memcpy(upper, longName, chars * sizeof(char16_t));
  CpStrUpr(CP_SLOT_UTF16, upper);
  // Case is reported apart from loss, so a name that only needed upper-casing gets no tail.
  const bool changed = std::memcmp(upper, longName, chars * sizeof(char16_t)) != 0;
  char oem[kMaxOemNameBytes + 1] = {};
  ConvertCodePageString(CP_SLOT_DOS, oem, CP_SLOT_UTF16, upper, kMaxOemNameBytes);
  bool lost = std::strlen(oem) == 0;

  // 2. Characters a short name may not hold. A character the code page lacks came out as '?'.
  const std::size_t oemLength = std::strlen(oem);
  for (std::size_t i = 0; i < oemLength;) {
    const std::size_t n = CharBytes(reinterpret_cast<unsigned char*>(oem + i), codePage);
    // Only single-byte characters are tested, so the second byte of a double-byte character that
    // happens to equal '[' or ']' is left alone.
    if (n == 1 && std::strchr("?+,;=[]", oem[i])) {
      oem[i] = '_';
      lost = true;
    }
    i += n;
  }

  // 3. Blanks, leading periods and every period but the last go.
  const int lastDot = LastByteOutsideDbcs(oem, oemLength, '.', codePage);
  char kept[kMaxOemNameBytes + 1] = {};
  std::size_t k = 0;
  int keptDot = -1;
  bool seenOther = false;
  for (std::size_t i = 0; i < oemLength;) {
    const std::size_t n = CharBytes(reinterpret_cast<unsigned char*>(oem + i), codePage);
    if (n == 1 && oem[i] == ' ') {
      lost = true;
    } else if (n == 1 && oem[i] == '.') {
      // A period is kept only if it is the last one and something other than blanks and periods
      // came before it. ".bashrc" therefore has no extension: it becomes "BASHRC" and then
      // "BASHRC~1".
      if (!seenOther || static_cast<int>(i) != lastDot) {
        lost = true;
      } else {
        keptDot = static_cast<int>(k);
        kept[k++] = '.';
      }
    } else {
      seenOther = true;
      std::memcpy(kept + k, oem + i, n);
      k += n;
    }
    i += n;
  }

  // 4. The base up to the period, at most 8 bytes; the extension at most 3.
  const std::size_t baseFull = keptDot >= 0 ? static_cast<std::size_t>(keptDot) : k;
  std::size_t baseLength = CutAtCharacter(kept, baseFull, 8, codePage);
  if (baseLength < baseFull) lost = true;
  std::memcpy(out, kept, baseLength);
  const char* extension = keptDot >= 0 ? kept + keptDot + 1 : kept + k;
  const std::size_t extensionFull = std::strlen(extension);
  const std::size_t extensionLength = CutAtCharacter(extension, extensionFull, 3, codePage);
  if (extensionLength < extensionFull) lost = true;

  // 5. The tail "~1" after the base, or over its end for a base of 7 or 8 bytes.
  if (lost) {
    std::size_t at = baseLength;
    if (baseLength > 6) {
      at = static_cast<std::size_t>(BackOffDbcs(out, out + baseLength, CP_SLOT_DOS) - out);
      // The tail needs two bytes. If the last character gave only one, the character before it
      // goes as well: from 8 single bytes, position 7 is not enough and 6 is used.
      if (baseLength - at < 2) at = static_cast<std::size_t>(BackOffDbcs(out, out + at, CP_SLOT_DOS) - out);
    }
    out[at] = '~';
    out[at + 1] = '1';
    baseLength = at + 2;
    // The cut base can reach beyond the tail. With a double-byte character in bytes 5-6 and a
    // single one in byte 7, the tail takes 5-6, and this zero removes the old byte 7.
    out[baseLength] = 0;
  }
  // 6. The extension.
  if (extensionLength) {
    out[baseLength] = '.';
    std::memcpy(out + baseLength + 1, extension, extensionLength);
  }
  if (caseChanged) *caseChanged = changed;
  if (lossy) *lossy = lost;
  return ZK_OK;
}

ZKRESULT GetBasisNameFromLFN(const char16_t* longName, char* out) {
  return GetBasisNameFromLFNEx(longName, out, nullptr, nullptr);
}

// Fills the 11-byte field from one component of a path and returns how many bytes of the text were
// used, counting a skipped drive and backslash, so that a caller can go on from there. "readme.md"
// gives "README", two blanks, "MD" and one blank, and returns 9. Characters beyond 8 or 3 are
// passed over but still counted. A null name leaves blanks and returns 0.
std::uint32_t MakeShortNameField(const char* name, std::uint8_t* field, std::uint32_t flags) {
  std::memset(field, ' ', kShortNameFieldBytes);
  if (!name) return 0;
  const char* start = name;
  const char* p = name;
  const std::uint32_t codePage = DosCodePage();
  // A label is one run of up to 11 bytes: a period, colon or backslash has no special meaning in
  // it.
  if (flags & SFN_LABEL) {
    std::size_t i = 0;
    while (p[i] && i < kShortNameFieldBytes) {
      const auto b = static_cast<unsigned char>(p[i]);
      field[i] = b >= 0x80 ? b : static_cast<std::uint8_t>(AsciiUpper(static_cast<char>(b)));
      ++i;
    }
    if (field[0] == DIR_DELETED) field[0] = DIR_KANJI_E5;
    return static_cast<std::uint32_t>(i);
  }
  if (const char* colon = std::strchr(p, ':')) p = colon + 1;
  if (*p == '\\') ++p;
  // "." and ".." are the names of the dot entries, not extensions.
  if (p[0] == '.' && (p[1] == 0 || p[1] == '\\' || (p[1] == '.' && (p[2] == 0 || p[2] == '\\')))) {
    field[0] = '.';
    if (p[1] == '.') field[1] = '.';
    return static_cast<std::uint32_t>(p - start) + (p[1] == '.' ? 2 : 1);
  }
  std::size_t pos = 0;
  std::size_t partEnd = 8;
  while (*p && *p != '\\') {
    const auto b = static_cast<unsigned char>(*p);
    if (b == '.') {
      // The extension starts at byte 8 however short the base is; the bytes between keep their
      // blanks from the initial fill.
      pos = 8;
      partEnd = 11;
      ++p;
      continue;
    }
    // Both bytes are stored as they are: upper-casing the second one could turn it into a
    // different character.
    if (IsLead(b, codePage) && p[1]) {
      if (pos + 2 <= partEnd) {
        field[pos] = b;
        field[pos + 1] = static_cast<unsigned char>(p[1]);
        pos += 2;
      } else if (pos < partEnd) {
        // One byte is left in this part and the character needs two, so '_' fills it rather than
        // half a character.
        field[pos++] = '_';
      }
      p += 2;
      continue;
    }
    if (pos < partEnd) field[pos++] = b >= 0x80 ? b : static_cast<std::uint8_t>(AsciiUpper(static_cast<char>(b)));
    ++p;
  }
  if (field[0] == DIR_DELETED) field[0] = DIR_KANJI_E5;
  return static_cast<std::uint32_t>(p - start);
}

// Trailing blanks are padding and go, while blanks inside a part stay. The longest result is 8 + 1
// + 3 characters and a zero, so out needs 13 bytes.
void FormatShortName(char* out, const std::uint8_t* field) {
  std::size_t nameLength = 8;
  while (nameLength > 0 && field[nameLength - 1] == ' ') --nameLength;
  std::size_t extensionLength = 3;
  while (extensionLength > 0 && field[8 + extensionLength - 1] == ' ') --extensionLength;
  std::size_t n = 0;
  for (std::size_t i = 0; i < nameLength; ++i) out[n++] = static_cast<char>(field[i]);
  if (n > 0 && field[0] == DIR_KANJI_E5) out[0] = static_cast<char>(DIR_DELETED);
  if (extensionLength) {
    out[n++] = '.';
    for (std::size_t i = 0; i < extensionLength; ++i) out[n++] = static_cast<char>(field[8 + i]);
  }
  out[n] = 0;
}

bool ShortNameFieldsEqual(const std::uint8_t* a, const std::uint8_t* b) {
  const std::uint32_t codePage = DosCodePage();
  for (std::size_t i = 0; i < kShortNameFieldBytes; ++i) {
    std::uint8_t x = a[i], y = b[i];
    if (i == 0) {
      if (x == DIR_DELETED) x = DIR_KANJI_E5;
      if (y == DIR_DELETED) y = DIR_KANJI_E5;
    }
    if (x != y && AsciiUpper(static_cast<char>(x)) != AsciiUpper(static_cast<char>(y))) return false;
    // The byte after a lead byte is compared as it is.
    if (IsLead(a[i], codePage) && i + 1 < kShortNameFieldBytes && i != 7) {
      ++i;
      if (a[i] != b[i]) return false;
    }
  }
  return true;
}

// Checks characters only, not lengths or the number of periods; an empty text passes.
bool IsValidShortNameChars(const char* text) {
  if (!text) return false;
  const std::uint32_t codePage = GetActiveCodePage();
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x80) {
      if (!IsShortNameChar(*p)) return false;
    } else if (IsLead(*p, codePage) && p[1]) {
      ++p;
    }
  }
  return true;
}

bool IsValidShortName(const char* text, bool label) {
  if (!text || !*text) return false;
  const std::size_t length = std::strlen(text);
  // With a period the 8.3 limits hold for labels too: at most 8 bytes before it, 3 after it and no
  // second period. Without one, up to 8 bytes are allowed, or 11 for a label.
  if (const char* dot = std::strchr(text, '.')) {
    if (std::strchr(dot + 1, '.')) return false;
    if (dot - text > 8) return false;
    if (std::strlen(dot + 1) >= 4) return false;
  } else if (length >= (label ? 12u : 9u)) {
    return false;
  }
  return IsValidShortNameChars(text);
}

bool wIsValidShortName(const char16_t* text, bool label) {
  if (!text) return false;
  char oem[kMaxOemNameBytes + 1] = {};
  ConvertCodePageString(CP_SLOT_DOS, oem, CP_SLOT_UTF16, text, kMaxOemNameBytes);
  // A character the code page lacks comes out as '?', which no short name holds.
  return IsValidShortName(oem, label);
}

// An empty name passes, so callers that need a name must test for that themselves; BuildLfnEntries
// refuses one.
bool IsValidLongName(const char16_t* text) {
  if (!text) return false;
  const std::size_t length = Length16(text);
  if (length > kMaxLongNameChars) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (text[i] != u'.' && !IsLongNameChar(text[i])) return false;
  return true;
}

// Returns 0 for a valid name, 1 for one that is valid apart from lower-case letters, and 2 for one
// that cannot be a short name. "README.TXT" gives 0, "readme.txt" 1 and "a.b.c" 2.
int FatCheckShortName(const char16_t* name, bool label) {
  if (!name) return 2;
  char oem[260] = {};
  ConvertCodePageString(CP_SLOT_DOS, oem, CP_SLOT_UTF16, name, 259);
  const std::uint32_t codePage = GetActiveCodePage();
  const bool dbcs = IsDbcsCodePage(codePage);
  std::size_t partLength = label ? 11 : 8;
  std::size_t used = 0;
  bool lower = false;
  for (const auto* p = reinterpret_cast<const unsigned char*>(oem); *p; ++p) {
    const unsigned char c = *p;
    // The part length doubles as the state: 8 means the base is being read. After the first period
    // it is 3, so a second period falls through to the character test and is refused, as is any
    // period in a label.
    if (c == '.' && !label && partLength == 8) {
      partLength = 3;
      used = 0;
      continue;
    }
    if (used >= partLength) return 2;
    if (dbcs && IsLead(c, codePage)) {
      // Both bytes of the character must fit the same part, and the second must be a valid trail
      // byte.
      if (used + 2 > partLength || !IsDbcsTrailByte(p[1], codePage)) return 2;
      used += 2;
      ++p;
      continue;
    }
    ++used;
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 || std::strchr("$%'-_@~`!(){}^#&", c) ||
        (c == ' ' && label)) {
      continue;
    }
    if (c >= 'a' && c <= 'z') {
      lower = true;
      continue;
    }
    return 2;
  }
  return lower ? 1 : 0;
}

// Writes the pieces in disk order, ready to stand directly before the short entry. The out buffer
// must hold a whole entry for each piece; count is set only on success.
ZKRESULT BuildLfnEntries(const char16_t* longName, const char* shortText, std::uint8_t* out, std::uint32_t* count) {
  if (!longName || !shortText || !out || !count) return ERR_INVALID_PARAMETER;
  const std::size_t chars = Length16(longName);
  if (chars == 0 || chars > kMaxLongNameChars) return ERR_INVALID_PARAMETER;
  std::uint8_t field[kShortNameFieldBytes];
  MakeShortNameField(shortText, field, 0);
  const std::uint8_t checksum = LfnChecksum(field);
  // Rounds up with the terminating zero counted in. A name of 20 characters gives 33 / 13 = 2
  // pieces, the second holding 7 characters, the zero and five 0xFFFF fillers.
  const std::uint32_t n = static_cast<std::uint32_t>((chars + 1 + kLfnCharsPerPiece - 1) / kLfnCharsPerPiece);
  std::memset(out, 0, n * kDirEntryBytes);
  for (std::uint32_t k = 1; k <= n; ++k) {
    FAT_LFN_ENTRY piece{};
    piece.order = static_cast<std::uint8_t>(k | (k == n ? LFN_LAST_PIECE : 0));
    piece.attributes = ATTR_LONG_NAME;
    piece.checksum = checksum;
    char16_t chars13[kLfnCharsPerPiece];
    for (std::uint32_t j = 0; j < kLfnCharsPerPiece; ++j) {
      const std::size_t at = (k - 1) * kLfnCharsPerPiece + j;
      chars13[j] = at < chars ? longName[at] : at == chars ? u'\0' : u'\xFFFF';
    }
    SetLfnPieceChars(piece, chars13);
    // Piece n goes first and piece 1 last, next to the short entry, so a forward reader meets the
    // piece marked LFN_LAST_PIECE before the others.
    std::memcpy(out + (n - k) * kDirEntryBytes, &piece, kDirEntryBytes);
  }
  *count = n;
  return ZK_OK;
}

// Walks back from index and appends each piece to out. The count is the piece number expected
// next, so it must be 1 and out empty for the first call. When the block's start is reached first,
// the result is ERR_LFN_CONTINUES; the same count and out then carry on with the preceding block.
// On ZK_OK count is the number of pieces.
ZKRESULT GetLongNameInBlock(const std::uint8_t* entries, std::int32_t index, std::uint32_t* count, char16_t* out,
                            std::uint8_t checksum) {
  if (!entries || !count || !out) return ERR_INVALID_PARAMETER;
  std::size_t length = 0;
  while (length < kLfnBufferChars - 1 && out[length]) ++length;
  for (std::int32_t i = index; i >= 0; --i) {
    FAT_LFN_ENTRY e;
    std::memcpy(&e, entries + static_cast<std::size_t>(i) * kDirEntryBytes, kDirEntryBytes);
    const std::uint8_t sequence = e.order & LFN_PIECE_MASK;
    // Each piece must carry the expected number and the short entry's checksum; otherwise it
    // belongs to another name or to none.
    if (e.attributes != ATTR_LONG_NAME || e.order == DIR_DELETED || sequence != *count || sequence > kLfnMaxPieces ||
        e.checksum != checksum) {
      return ERR_LFN_NONE;
    }
    const bool last = (e.order & LFN_LAST_PIECE) != 0;
    char16_t chars13[kLfnCharsPerPiece];
    LfnPieceChars(e, chars13);
    for (char16_t u : chars13) {
      if (u == 0) {
        out[length] = 0;
        // A zero may end the name only in the piece marked last, and a name of no characters
        // counts as none.
        return last ? (length ? ZK_OK : ERR_LFN_NONE) : ERR_LFN_UNTERMINATED;
      }
      if (length >= kLfnBufferChars - 1) return ERR_LFN_UNTERMINATED;
      out[length++] = u;
      out[length] = 0;
    }
    // A last piece filled to its end has no zero in it; the name is already terminated in out.
    if (last) return ZK_OK;
    ++*count;
  }
  return ERR_LFN_CONTINUES;
}

void LongNameToText(const char16_t* name, char* out) {
  ConvertCodePageString(GetUserCodePageSlot(), out, CP_SLOT_UTF16, name ? name : u"", kLfnTextBytes - 1);
}

// Text comes out only for a name that is complete within this block. With any other result,
// ERR_LFN_CONTINUES included, out is an empty string, though count has advanced.
ZKRESULT GetLongNameInBlockText(const std::uint8_t* entries, std::int32_t index, std::uint32_t* count, char* out,
                                std::uint8_t checksum) {
  if (!entries || !count || !out) return ERR_INVALID_PARAMETER;
  char16_t name[kLfnBufferChars] = {};
  const ZKRESULT r = GetLongNameInBlock(entries, index, count, name, checksum);
  LongNameToText(r == ZK_OK ? name : u"", out);
  return r;
}

// Takes pieces in disk order, highest number first, and counts expected_ down to 0: for three
// pieces it goes 2, 1, 0. A wrong number or checksum drops what was collected. A piece marked last
// starts afresh even in the middle of another name.
void LFN_COLLECTOR::Feed(const FAT_LFN_ENTRY& piece) {
  const std::uint32_t number = piece.order & LFN_PIECE_MASK;
  if (piece.order == DIR_DELETED || number == 0 || number > kLfnMaxPieces) {
    Reset();
    return;
  }
  if (piece.order & LFN_LAST_PIECE) {
    pieces_ = number;
    checksum_ = piece.checksum;
    std::fill(std::begin(name_), std::end(name_), u'\0');
  } else if (pieces_ == 0 || number != expected_ || piece.checksum != checksum_) {
    Reset();
    return;
  }
  LfnPieceChars(piece, name_ + (number - 1) * kLfnCharsPerPiece);
  expected_ = number - 1;
}

// Hands over the collected name if all its pieces came and their checksum matches this short
// entry. It resets in either case, so pieces cannot be joined to a later entry. The out buffer
// needs room for the name and a zero; on failure it gets an empty string and pieces gets 0.
bool LFN_COLLECTOR::Take(const FAT_DIR_ENTRY& shortEntry, char16_t* out, std::uint32_t* pieces) {
  const bool whole = pieces_ != 0 && expected_ == 0 && checksum_ == LfnChecksum(shortEntry.name);
  std::uint32_t length = 0;
  if (whole)
    while (length < pieces_ * kLfnCharsPerPiece && name_[length] != 0) ++length;
  const bool ok = whole && length > 0;
  if (out) {
    if (ok) std::copy(name_, name_ + length, out);
    out[ok ? length : 0] = 0;
  }
  if (pieces) *pieces = ok ? pieces_ : 0;
  Reset();
  return ok;
}

// Applies the two lower-case flags of the entry, one for the base and one for the extension. The
// field "README  TXT" with only NT_LOWER_EXTENSION set reads "README.txt". Double-byte characters
// are stepped over whole, so their second byte is not changed.
void FormatEntryName(char* out, const FAT_DIR_ENTRY& e) {
  FormatShortName(out, e.name);
  const std::uint32_t codePage = DosCodePage();
  bool extension = false;
  for (char* p = out; *p; ++p) {
    const auto b = static_cast<std::uint8_t>(*p);
    if (IsLead(b, codePage) && p[1]) {
      ++p;
      continue;
    }
    if (b == '.') extension = true;
    const bool lower = (e.reserved & (extension ? NT_LOWER_EXTENSION : NT_LOWER_BASE)) != 0;
    if (lower && b >= 'A' && b <= 'Z') *p = static_cast<char>(b + 32);
  }
}
