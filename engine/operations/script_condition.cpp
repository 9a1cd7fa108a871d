/*
 * Evaluates the condition of a script line and finds the line that a jump leads to.
 * ScriptEvalCondition reads one operand and, unless that is a boolean function, an operator and a
 * second operand; all readers share one cursor, so each goes on where the last one stopped.
 * Function words are looked up in kFunctions and answered from the disk and partition records,
 * variables from the process environment. In syntax-only mode the same readers run without
 * touching records or variables, so a script can be checked with no disk or partition selected.
 * ScriptGotoLabel works on the script's stream instead of the cursor.
 */
#include "engine/operations/script_condition.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "disk/drive_info.h"
#include "disk/pi.h"

namespace {

// Row order matters: ScriptCallFunction takes the first kBooleanCount rows as boolean and the rest
// as numeric, whatever their flags say. A new boolean function goes before GETTOTALDISKS and
// raises kBooleanCount, and each id needs its case in Boolean or Number.
constexpr SCRIPT_FUNCTION kFunctions[] = {
    {0x1001, "ISFAT", 0x20},
    {0x1002, "ISFAT32", 0x20},
    {0x1003, "ISNTFS", 0x20},
    {0x1004, "ISHPFS", SCRIPT_FN_NEEDS_PARTITION},
    {0x1005, "ISLINUXEXT2", SCRIPT_FN_NEEDS_PARTITION},
    {0x1006, "ISLINUXSWAP", SCRIPT_FN_NEEDS_PARTITION},
    {0x100A, "ISHIDDEN", SCRIPT_FN_NEEDS_PARTITION},
    {0x100B, "ISACTIVE", SCRIPT_FN_NEEDS_PARTITION},
    {0x100C, "ISPRIMARY", SCRIPT_FN_NEEDS_PARTITION},
    {0x100D, "ISLOGICAL", SCRIPT_FN_NEEDS_PARTITION},
    {0x1101, "GETTOTALDISKS", 0},
    {0x1102, "GETTOTALPARTITIONS", SCRIPT_FN_NEEDS_DISK},
    {0x1103, "GETTOTALUNALLOCATEDSPACES", SCRIPT_FN_NEEDS_DISK},
    {0x1104, "GETDISKSIZE", SCRIPT_FN_NEEDS_DISK},
    {0x1105, "GETALLOCATEDSIZE", SCRIPT_FN_NEEDS_DISK},
    {0x1106, "GETALLOCATEDPERCENT", SCRIPT_FN_NEEDS_DISK},
    {0x1107, "GETUNALLOCATEDSIZE", SCRIPT_FN_NEEDS_DISK},
    {0x1108, "GETUNALLOCATEDPERCENT", SCRIPT_FN_NEEDS_DISK},
    {0x1109, "GETSELECTEDPARTITIONSIZE", SCRIPT_FN_NEEDS_PARTITION},
    {0x110A, "GETUSEDAMOUNT", SCRIPT_FN_NEEDS_PARTITION},
    {0x110B, "GETUSEDPERCENT", SCRIPT_FN_NEEDS_PARTITION},
    {0x110C, "GETUNUSEDAMOUNT", SCRIPT_FN_NEEDS_PARTITION},
    {0x110D, "GETUNUSEDPERCENT", SCRIPT_FN_NEEDS_PARTITION},
    {SCRIPT_FN_END, nullptr, 0},
};
constexpr std::size_t kBooleanCount = 10;

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipBlanks(const char** cursor) {
  while (IsWhite(**cursor)) ++*cursor;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void CopyUpper(const char* from, std::size_t n, char text[kScriptTextMax + 1]) {
  for (std::size_t i = 0; i < n; ++i) text[i] = Upper(from[i]);
  text[n] = 0;
}

// What the C library's strtod would read from the start of the word, but the same in every
// locale: an optional sign and a decimal number. True when that is not 0 or the word is "0".
bool ReadsAsNumber(std::string_view word, float* value) {
  // The word 0 is matched by itself because the test further down takes a zero value for a failed
  // reading. "0.0" and "00" are therefore not numbers.
  if (word == "0") {
    *value = 0;
    return true;
  }
  std::size_t at = 0;
  bool negative = false;
  // std::from_chars accepts no plus sign, so the sign is taken off by hand.
  if (at < word.size() && (word[at] == '+' || word[at] == '-')) negative = word[at++] == '-';
  double v = 0;
  const auto [end, ec] = std::from_chars(word.data() + at, word.data() + word.size(), v);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return false;
  // Only the start of the word has to be numeric: "12MB" gives 12, while "MB12" consumes nothing
  // and fails.
  if (end == word.data() + at || v == 0) return false;
  *value = static_cast<float>(negative ? -v : v);
  return true;
}

float Megabytes(std::uint64_t sectors) { return static_cast<float>(static_cast<double>(sectors) / 2048.0); }

// A whole of zero gives 0 percent instead of a division by zero.
float Percent(double part, double whole) { return whole > 0 ? static_cast<float>(100.0 * part / whole) : 0.0f; }

bool IsLogical(const PI* pi) { return (pi->flags & PI_FLAG_LOGICAL) != 0; }

// pi must not be null; ScriptCallFunction tests it before calling.
bool Boolean(std::uint32_t id, const PI* pi) {
  switch (id) {
    case 0x1001: return pi->fsCode == FS_FAT;
    case 0x1002: return pi->fsCode == FS_FAT32;
    case 0x1003: return pi->fsCode == FS_NTFS;
    case 0x1004: return pi->fsCode == FS_HPFS;
    case 0x1005: return pi->fsCode == FS_EXT2;
    case 0x1006: return pi->fsCode == FS_LINUX_SWAP;
    // Judged by the partition type byte, not by fsCode. Each value is an ordinary type byte with
    // 0x10 added, such as 0x0B turned into 0x1B.
    case 0x100A: {
      const std::uint8_t t = pi->typeByte;
      return t == 0x14 || t == 0x16 || t == 0x1B || t == 0x1C || t == 0x1E;
    }
    // A logical partition never counts as active, even with the flag set.
    case 0x100B: return (pi->flags & PI_FLAG_ACTIVE) && !IsLogical(pi);
    case 0x100C: return !IsLogical(pi);
    case 0x100D: return IsLogical(pi);
    default: return false;
  }
}

// With a disk given, both of its totals are computed before the id is looked at, so a failure
// there also fails the partition functions. The partition ids use pi unchecked and rely on the
// test in ScriptCallFunction.
ZKRESULT Number(std::uint32_t id, const DRIVE_INFO* disk, const PI* pi, float* value) {
  std::uint32_t count = 0;
  float allocated = 0, unallocated = 0;
  if (disk) {
    if (ZKRESULT r = ScriptDiskAllocated(disk, &count, &allocated)) return r;
    std::uint32_t freeCount = 0;
    if (ZKRESULT r = ScriptDiskUnallocated(disk, &freeCount, &unallocated)) return r;
    if (id == 0x1103) count = freeCount;
  }
  // The disk size is the sum of what the records cover, so the allocated and unallocated
  // percentages add up to 100, apart from rounding.
  const float diskMb = allocated + unallocated;
  switch (id) {
    case 0x1101: {
      std::uint32_t disks = 0;
      for (const DRIVE_INFO* d = DiskListHead(); d; d = d->next) ++disks;
      *value = static_cast<float>(disks);
      break;
    }
    case 0x1102:
    case 0x1103: *value = static_cast<float>(count); break;
    case 0x1104: *value = diskMb; break;
    case 0x1105: *value = allocated; break;
    case 0x1106: *value = Percent(allocated, diskMb); break;
    case 0x1107: *value = unallocated; break;
    case 0x1108: *value = Percent(unallocated, diskMb); break;
    case 0x1109: *value = Megabytes(pi->sectorCount); break;
    case 0x110A: *value = Megabytes(pi->usedSectors); break;
    case 0x110B: *value = Percent(pi->usedSectors, pi->sectorCount); break;
    case 0x110C: *value = Megabytes(pi->freeSectors); break;
    case 0x110D: *value = Percent(pi->freeSectors, pi->sectorCount); break;
    default: return ERR_SCRIPT_INVALID_LINE;
  }
  return ZK_OK;
}

// The default branch stands for SCRIPT_OP_GREATER_EQUAL; ScriptEvalCondition rejects codes outside
// the known range before it gets here.
bool Compare(float a, float b, std::uint32_t op) {
  switch (op) {
    case SCRIPT_OP_EQUAL: return a == b;
    case SCRIPT_OP_LESS: return a < b;
    case SCRIPT_OP_GREATER: return a > b;
    case SCRIPT_OP_NOT_EQUAL: return a != b;
    case SCRIPT_OP_LESS_EQUAL: return a <= b;
    default: return a >= b;
  }
}

}  // namespace

const SCRIPT_FUNCTION* GetScriptFunctions() { return kFunctions; }

// A boolean function is a whole condition: the cursor is left at the text after it and no operator
// is looked for. *result is set to false first, so it stays false on each later error return.
ZKRESULT ScriptEvalCondition(bool* result, const char** cursor, DRIVE_INFO* disk, PI* partition, bool syntaxOnly) {
  if (!result || !cursor || !*cursor) return ERR_INVALID_PARAMETER;
  *result = false;
  std::uint32_t kind1 = 0, kind2 = 0, op = 0;
  char text1[kScriptTextMax + 1] = {}, text2[kScriptTextMax + 1] = {};
  bool bool1 = false, bool2 = false;
  float number1 = 0, number2 = 0;
  if (ZKRESULT r = ScriptGetOperand(cursor, disk, partition, &kind1, text1, &bool1, &number1, syntaxOnly)) return r;
  if (kind1 == SCRIPT_OPERAND_BOOLEAN) {
    *result = bool1;
    return ZK_OK;
  }
  // Quoted texts and variables leave the cursor right behind their closing mark, and a number
  // skips just one blank, so more blanks may stand before the operator.
  SkipBlanks(cursor);
  if (ZKRESULT r = ScriptGetOperator(cursor, &op)) return r;
  if (ZKRESULT r = ScriptGetOperand(cursor, disk, partition, &kind2, text2, &bool2, &number2, syntaxOnly)) return r;
  if (op < SCRIPT_OP_EQUAL || op > SCRIPT_OP_GREATER_EQUAL) return ERR_SCRIPT_INVALID_LINE;
  if (syntaxOnly) {
    // Variables read as texts when nothing is looked up, so their kind is known only at run time.
    return ZK_OK;
  }
  if (kind1 == SCRIPT_OPERAND_NUMBER && kind2 == SCRIPT_OPERAND_NUMBER) {
    *result = Compare(number1, number2, op);
  } else if (kind1 == SCRIPT_OPERAND_TEXT && kind2 == SCRIPT_OPERAND_TEXT) {
    // Only the sign of strcasecmp is kept and compared with 0: for "A" < "B" it is -1, and -1 < 0
    // is true.
    const int c = strcasecmp(text1, text2);
    *result = Compare(static_cast<float>(c > 0) - static_cast<float>(c < 0), 0.0f, op);
  } else {
    // This also catches a number against a text: with X unset, %X% = 5 passes the syntax check but
    // fails here, as X reads as an empty text.
    return ERR_SCRIPT_INVALID_LINE;
  }
  return ZK_OK;
}

// The first character decides: a quote starts a text, a percent sign a variable, and anything else
// is a word tried first as a number and then as a function name.
ZKRESULT ScriptGetOperand(const char** cursor, DRIVE_INFO* disk, PI* partition, std::uint32_t* kind,
                          char text[kScriptTextMax + 1], bool* boolean, float* number, bool syntaxOnly) {
  SkipBlanks(cursor);
  const char* p = *cursor;
  text[0] = 0;
  if (*p == '"') {
    const char* close = std::strchr(p + 1, '"');
    // A text longer than the buffer is refused, not cut. There is no escape for a quote inside the
    // text.
    if (!close || static_cast<std::size_t>(close - p - 1) > kScriptTextMax) return ERR_SCRIPT_INVALID_LINE;
    CopyUpper(p + 1, static_cast<std::size_t>(close - p - 1), text);
    *kind = SCRIPT_OPERAND_TEXT;
    *cursor = close + 1;
    return ZK_OK;
  }
  if (*p == '%') return ScriptGetEnvValue(cursor, kind, text, number, syntaxOnly);
  std::size_t n = 0;
  while (p[n] && !IsWhite(p[n])) ++n;
  // The word must be followed by a blank, which keeps the cursor from stepping past the
  // terminating NUL below. Operators need blanks around numbers too: "100>=50 " is taken as one
  // word that reads as 100, and then no operator is found.
  if (n == 0 || n > kScriptWordMax || !IsWhite(p[n])) return ERR_SCRIPT_INVALID_LINE;
  if (ReadsAsNumber(std::string_view(p, n), number)) {
    *kind = SCRIPT_OPERAND_NUMBER;
    *cursor = p + n + 1;
    return ZK_OK;
  }
  bool isNumber = false;
  if (ZKRESULT r = ScriptCallFunction(cursor, disk, partition, boolean, number, &isNumber, syntaxOnly)) return r;
  *kind = isNumber ? SCRIPT_OPERAND_NUMBER : SCRIPT_OPERAND_BOOLEAN;
  return ZK_OK;
}

ZKRESULT ScriptGetOperator(const char** cursor, std::uint32_t* op) {
  // Two-character operators stand first. Otherwise ">=" would match ">" and leave "=" to spoil the
  // second operand.
  static constexpr struct {
    const char* text;
    std::uint32_t code;
  } kOperators[] = {{"<>", SCRIPT_OP_NOT_EQUAL},    {">=", SCRIPT_OP_GREATER_EQUAL}, {"=>", SCRIPT_OP_GREATER_EQUAL},
                    {"<=", SCRIPT_OP_LESS_EQUAL},   {"=<", SCRIPT_OP_LESS_EQUAL},    {"=", SCRIPT_OP_EQUAL},
                    {">", SCRIPT_OP_GREATER},       {"<", SCRIPT_OP_LESS}};
  for (const auto& o : kOperators) {
    const std::size_t n = std::strlen(o.text);
    if (std::strncmp(*cursor, o.text, n) == 0) {
      *op = o.code;
      *cursor += n;
      return ZK_OK;
    }
  }
  return ERR_SCRIPT_INVALID_LINE;
}

ZKRESULT ScriptCallFunction(const char** cursor, DRIVE_INFO* disk, PI* partition, bool* boolean, float* value,
                            bool* isNumber, bool syntaxOnly) {
  *boolean = false;
  *value = 0;
  *isNumber = false;
  const char* p = *cursor;
  const std::size_t available = std::strlen(p);
  for (std::size_t i = 0; kFunctions[i].id != SCRIPT_FN_END; ++i) {
    const SCRIPT_FUNCTION& f = kFunctions[i];
    const std::size_t n = std::strlen(f.name);
    if (strncasecmp(p, f.name, n) != 0) continue;
    if (available <= n) return ERR_SCRIPT_INVALID_LINE;
    if (!IsWhite(p[n])) continue;  // a longer name: ISFAT is not ISFAT32
    *cursor = p + n;
    SkipBlanks(cursor);
    const bool number = i >= kBooleanCount;
    // Returns before the disk and partition tests, so only the name and the kind of result are
    // checked.
    if (syntaxOnly) {
      *isNumber = number;
      return ZK_OK;
    }
    const bool needsDisk = (f.flags & SCRIPT_FN_NEEDS_DISK) != 0;
    // Boolean functions need a partition whatever their flags say; GETTOTALDISKS needs neither a
    // disk nor a partition.
    const bool needsPartition = !needsDisk && (!number || (f.flags & SCRIPT_FN_NEEDS_PARTITION));
    if (needsPartition && !partition) return ERR_SCRIPT_NO_PARTITION;
    if (needsDisk && !disk) return ERR_SCRIPT_NO_DISK;
    if (!number) {
      *boolean = Boolean(f.id, partition);
      return ZK_OK;
    }
    *isNumber = true;
    return Number(f.id, disk, partition, value);
  }
  return ERR_SCRIPT_INVALID_LINE;
}

ZKRESULT ScriptGetEnvValue(const char** cursor, std::uint32_t* kind, char text[kScriptTextMax + 1], float* number,
                           bool syntaxOnly) {
  const char* p = *cursor;
  if (*p != '%') return ERR_SCRIPT_INVALID_LINE;
  const char* close = std::strchr(p + 1, '%');
  if (!close || close == p + 1 || static_cast<std::size_t>(close - p - 1) > kScriptWordMax)
    return ERR_SCRIPT_INVALID_LINE;
  *cursor = close + 1;
  text[0] = 0;
  *kind = SCRIPT_OPERAND_TEXT;
  if (syntaxOnly) return ZK_OK;
  const std::string name(p + 1, close);
  const char* value = std::getenv(name.c_str());
  // An unset variable is an empty text and no error, so %X% = "" is true when X is not set.
  if (!value) return ZK_OK;
  // The value follows the same rule as a word in the line, so a variable holding "7th" is the
  // number 7. A quoted "7" stays a text and cannot be compared with it.
  if (ReadsAsNumber(value, number)) {
    *kind = SCRIPT_OPERAND_NUMBER;
    return ZK_OK;
  }
  const std::size_t n = std::strlen(value);
  // Found only at run time, since the syntax check does not read the value.
  if (n > kScriptTextMax) return ERR_SCRIPT_INVALID_LINE;
  CopyUpper(value, n, text);
  return ZK_OK;
}

ZKRESULT ScriptDiskAllocated(const DRIVE_INFO* disk, std::uint32_t* count, float* megabytes) {
  if (!disk) return ERR_SCRIPT_NO_DISK;
  std::uint32_t n = 0;
  std::uint64_t sectors = 0;
  for (const PI* pi = disk->firstPi; pi; pi = pi->next) {
    if (pi->fsCode == FS_FREE || pi->fsCode == FS_EXTENDED) continue;
    // These records are not counted as partitions, but the sectors of those with a slot belong to
    // the allocated size.
    if (pi->fsCode == FS_EPBR) {
      if (pi->slot != kNoSlot) sectors += pi->sectorCount;
      continue;
    }
    ++n;
    sectors += pi->sectorCount;
  }
  *count = n;
  *megabytes = Megabytes(sectors);
  return ZK_OK;
}

ZKRESULT ScriptDiskUnallocated(const DRIVE_INFO* disk, std::uint32_t* count, float* megabytes) {
  if (!disk) return ERR_SCRIPT_NO_DISK;
  std::uint32_t n = 0;
  std::uint64_t sectors = 0;
  for (const PI* pi = disk->firstPi; pi; pi = pi->next) {
    if (pi->fsCode != FS_FREE) continue;
    ++n;
    sectors += pi->sectorCount;
  }
  *count = n;
  *megabytes = Megabytes(sectors);
  return ZK_OK;
}

// The same sum as GETDISKSIZE reports through Number.
ZKRESULT ScriptDiskSize(const DRIVE_INFO* disk, float* megabytes) {
  std::uint32_t count = 0;
  float allocated = 0, unallocated = 0;
  if (ZKRESULT r = ScriptDiskUnallocated(disk, &count, &unallocated)) return r;
  if (ZKRESULT r = ScriptDiskAllocated(disk, &count, &allocated)) return r;
  *megabytes = unallocated + allocated;
  return ZK_OK;
}

// A leading blank counts as an empty word, and so does a null text. Labels that agree in their
// first 20 characters are the same label.
ZKRESULT ScriptGetToken(const char* text, std::string* token) {
  std::size_t n = 0;
  while (text && text[n] && !IsWhite(text[n])) ++n;
  if (n == 0) return ERR_SCRIPT_INVALID_LINE;
  token->assign(text, n < kScriptTokenMax ? n : kScriptTokenMax);
  return ZK_OK;
}

ZKRESULT ScriptGotoLabel(const char* labelText, std::string* line, SCRIPT_SOURCE* source, const std::fpos_t* saved) {
  std::string label;
  // The label is copied before *line is overwritten by the search, so labelText may point into
  // *line.
  if (ZKRESULT r = ScriptGetToken(labelText, &label)) return r;
  if (!source || !source->stream || !saved) return ERR_SCRIPT_INVALID_LINE;
  // An earlier read may have reached the end of the file; the stream's end and error marks are
  // cleared before it is set back.
  std::clearerr(source->stream);
  if (std::fsetpos(source->stream, saved) != 0) return ERR_SCRIPT_INVALID_LINE;
  bool cut = false;
  while (ScriptGetLine(line, source, false, &cut)) {
    ScriptCompressSpaces(line);
    if (line->empty() || (*line)[0] != ':') continue;
    std::string token;
    if (ZKRESULT r = ScriptGetToken(line->c_str() + 1, &token)) return r;
    // The first match after *saved wins, and the comparison is exact in case.
    if (token == label) return ZK_OK;
  }
  return ERR_SCRIPT_INVALID_LINE;
}
