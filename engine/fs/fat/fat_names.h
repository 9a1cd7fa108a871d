// The name rules of the FAT driver: which characters a short (8.3) or long name may use, aware of
// double-byte code pages; the basis short name made from a long name and its numeric tail; the
// 11-byte name field of a directory entry and its text form; the long-name pieces that stand in
// front of a short entry, built and read back.
//
// Short names are bytes of the DOS code-page slot; long names are UTF-16. A short name whose first
// byte is 0xE5 (a lead byte of code page 932) is stored with 0x05 in its place, because 0xE5 in
// that position marks a deleted entry; MakeShortNameField stores the escape and FormatShortName
// and ShortNameFieldsEqual read it back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/fs/fat/fat_dir_entry.h"
#include "foundation/result_codes.h"

inline constexpr ZKRESULT ERR_NAME_EXISTS = 300;
inline constexpr ZKRESULT ERR_INVALID_NAME = 302;     // also: no free numeric tail for a basis name
inline constexpr ZKRESULT ERR_NAME_NOT_FOUND = 504;
inline constexpr ZKRESULT ERR_LFN_NONE = 3001;        // no long name, or a broken sequence
inline constexpr ZKRESULT ERR_LFN_CONTINUES = 3002;   // the name goes on before the block
inline constexpr ZKRESULT ERR_LFN_UNTERMINATED = 3003;

inline constexpr std::uint32_t kShortNameTextBytes = 13;  // NAME.EXT and its NUL
inline constexpr std::uint32_t kShortNameFieldBytes = 11;
inline constexpr std::uint32_t kMaxLongNameChars = 255;
// Room for the characters of the longest sequence of pieces and a NUL.
inline constexpr std::uint32_t kLfnBufferChars = kLfnMaxPieces * kLfnCharsPerPiece + 1;

// MakeShortNameField flag: the name is a volume label (11 bytes, no extension, no path).
inline constexpr std::uint32_t SFN_LABEL = 0x08;

bool IsShortNameChar(std::uint8_t b);
bool IsLongNameChar(char16_t u);

// Walks from start towards end character by character in the slot's code page and returns the
// start of the character that holds the byte before end; a double-byte character that would reach
// past end is not split (its lead byte is returned). start when end is not beyond it.
const char* BackOffDbcs(const char* start, const char* end, int slot);
char* BackOffDbcs(char* start, char* end, int slot);

// Raises the numeric tail of an 8.3 text in place (13 bytes of room): NAME.EXT becomes NAME~1.EXT,
// ABCDEF~1 ABCDEF~2, ABCDEF~9 ABCDE~10. False when it can grow no further.
bool AddNumericTail(char* text);

// The basis short name (13-byte text) of a long name: upper case, invalid characters as '_',
// blanks and extra periods dropped, the base cut to 8 and the extension to 3 bytes, and "~1" when
// anything was lost. caseChanged: the upper-cased name differs; lossy: the short name does not
// carry the whole long name. Always 0.
ZKRESULT GetBasisNameFromLFNEx(const char16_t* longName, char* out, bool* caseChanged, bool* lossy);
ZKRESULT GetBasisNameFromLFN(const char16_t* longName, char* out);

// The 11-byte entry field of a name (blank padded, upper case; a first byte 0xE5 stored as 0x05).
// Unless flags holds SFN_LABEL, a drive part up to the first ':' and a leading '\' are skipped and
// the name ends at the next '\'. Returns the number of bytes of the name used.
std::uint32_t MakeShortNameField(const char* name, std::uint8_t* field, std::uint32_t flags);
// NAME.EXT from an 11-byte field (without the dot when the extension is blank).
void FormatShortName(char* out, const std::uint8_t* field);
// Equality of two entry fields, ignoring the case of single-byte letters and the 0x05 escape.
bool ShortNameFieldsEqual(const std::uint8_t* a, const std::uint8_t* b);

bool IsValidShortNameChars(const char* text);
bool IsValidShortName(const char* text, bool label);
bool wIsValidShortName(const char16_t* text, bool label);
bool IsValidLongName(const char16_t* text);
// 0 valid, 1 valid but with lower-case letters, 2 invalid.
int FatCheckShortName(const char16_t* name, bool label);

// The long-name pieces of a long name for a short name (text): *count pieces of 32 bytes into out
// (room for kLfnMaxPieces), farthest piece first, so that they stand in front of the short entry
// as they are stored. 4 for a null argument or a name longer than 255 characters.
ZKRESULT BuildLfnEntries(const char16_t* longName, const char* shortText, std::uint8_t* out, std::uint32_t* count);

// Gathers a long name backwards from entries[index] (the entry in front of the short entry, or the
// last entry of an earlier block when the name continues there), appending to the NUL-terminated
// name already in out (kLfnBufferChars of room). *count is the sequence number the next piece must
// carry (1 for the piece nearest the short entry) and, on success, the number of pieces. Every
// piece must carry the checksum of the short entry's field; a piece out of sequence or numbered
// above 20 is no long name. 0 done; 3001 no long name; 3002 the name continues before entries[0];
// 3003 the name ended without its last piece.
ZKRESULT GetLongNameInBlock(const std::uint8_t* entries, std::int32_t index, std::uint32_t* count, char16_t* out,
                            std::uint8_t checksum);

// Room for a long name in the caller's code page, with its NUL.
inline constexpr std::uint32_t kLfnTextBytes = 257;
// GetLongNameInBlock into a fresh name (*count 1 for the piece nearest the short entry), given in
// the caller's code page: at most kLfnTextBytes bytes with the NUL, a longer name cut before the
// character that does not fit; an empty text unless the result is 0.
ZKRESULT GetLongNameInBlockText(const std::uint8_t* entries, std::int32_t index, std::uint32_t* count, char* out,
                                std::uint8_t checksum);
// A UTF-16 long name in the caller's code page, cut as GetLongNameInBlockText cuts it.
void LongNameToText(const char16_t* name, char* out);

// Gathers a long name while a directory is read forwards, across sectors and clusters: the pieces
// are fed as they come (the farthest first), then the short entry takes the name when the pieces
// form a whole, unbroken sequence with its checksum. Any other entry in between breaks it.
class LFN_COLLECTOR {
 public:
  void Reset() { pieces_ = 0, expected_ = 0; }
  void Feed(const FAT_LFN_ENTRY& piece);
  // The long name of the short entry into out (kLfnBufferChars) and its piece count; false (out
  // empty, *pieces 0) when the pieces in front of it do not belong to it. Resets the collector.
  bool Take(const FAT_DIR_ENTRY& shortEntry, char16_t* out, std::uint32_t* pieces);

 private:
  char16_t name_[kLfnBufferChars] = {};
  std::uint8_t checksum_ = 0;
  std::uint32_t pieces_ = 0;    // pieces of the name being gathered, 0 when none
  std::uint32_t expected_ = 0;  // number of the next piece, 0 when the name is whole
};

// Case bits some writers keep in the reserved byte of a short entry for a name stored without a
// long name: the base, or the extension, is shown in lower case.
inline constexpr std::uint8_t NT_LOWER_BASE = 0x08;
inline constexpr std::uint8_t NT_LOWER_EXTENSION = 0x10;
// NAME.EXT of a short entry as people see it: the 0x05 escape undone and the case bits applied.
void FormatEntryName(char* out, const FAT_DIR_ENTRY& e);
