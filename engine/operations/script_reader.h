// Batch scripts: where their lines come from, how a line is normalised, and how an executed line is
// reported. A script is a file of text lines or one of four built-in scripts that the edition
// features offer; every line is normalised (upper case outside double quotes, one blank after every
// word, comments gone) before a command reads it.
//
//   SCRIPT_SOURCE source = ScriptFileSource(file);
//   std::string line;
//   bool cut = false;
//   while (ScriptGetLine(&line, &source, false, &cut)) {
//     ScriptCompressSpaces(&line);
//     ...
//   }
//
// All of it runs on the caller's thread; the script state is process-wide and not re-entrant.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "foundation/result_codes.h"

// The built-in scripts.
inline constexpr std::uint32_t SCRIPT_BUILTIN_STORE = 0x99998888;
inline constexpr std::uint32_t SCRIPT_BUILTIN_RESTORE = 0xAAAABBBB;
inline constexpr std::uint32_t SCRIPT_BUILTIN_OS_SETUP = 0xAAAACCCC;
inline constexpr std::uint32_t SCRIPT_BUILTIN_EDITION = 0xAAAADDDD;

// The longest script line; a longer line of a file is cut here and the rest of it is discarded.
inline constexpr std::size_t kScriptLineMax = 255;

// Result codes of the script language.
inline constexpr ZKRESULT ERR_SCRIPT_NULL_ARGUMENT = 2;
inline constexpr ZKRESULT ERR_SCRIPT_INVALID_LINE = 962;
inline constexpr ZKRESULT ERR_SCRIPT_FS_NAME = 35;
inline constexpr ZKRESULT ERR_SCRIPT_BAD_VALUE = 951;
inline constexpr ZKRESULT ERR_SCRIPT_SIZE_RANGE = 967;
inline constexpr ZKRESULT ERR_SCRIPT_LABEL_LONG = 971;
inline constexpr ZKRESULT ERR_SCRIPT_LABEL_CHAR = 972;
inline constexpr ZKRESULT ERR_SCRIPT_LABEL_FORM = 973;
inline constexpr ZKRESULT ERR_SCRIPT_CLUSTER_FIT = 975;
inline constexpr ZKRESULT ERR_SCRIPT_FS_NOT_HERE = 976;
inline constexpr ZKRESULT ERR_SCRIPT_NO_DISK = 1482;
inline constexpr ZKRESULT ERR_SCRIPT_IMAGE_SPACE = 1820;
inline constexpr ZKRESULT ERR_SCRIPT_NO_IMAGE = 1821;
inline constexpr ZKRESULT ERR_SCRIPT_NO_PARTITION = 1822;
inline constexpr ZKRESULT ERR_SCRIPT_NO_FREE_SPACE = 1823;
inline constexpr ZKRESULT ERR_SCRIPT_PARTITION_NOT_FOUND = 1824;
inline constexpr ZKRESULT ERR_SCRIPT_FREE_SPACE_NOT_FOUND = 1826;
inline constexpr ZKRESULT ERR_SCRIPT_NOT_FREE_SPACE = 1827;
inline constexpr ZKRESULT ERR_SCRIPT_FREE_SPACE_SMALL = 1828;
inline constexpr ZKRESULT ERR_SCRIPT_UNKNOWN_COMMAND = 1829;
inline constexpr ZKRESULT ERR_SCRIPT_STOPPED = 1830;
inline constexpr ZKRESULT ERR_SCRIPT_IMAGE_NOT_FOUND = 1831;
inline constexpr ZKRESULT ERR_SCRIPT_NO_IMAGE_FILE_NAME = 1832;
inline constexpr ZKRESULT ERR_SCRIPT_ONE_PARTITION = 1833;
inline constexpr ZKRESULT ERR_SCRIPT_WRONG_DRIVE = 1835;
inline constexpr ZKRESULT ERR_SCRIPT_EXTENDED_NOT_EMPTY = 1836;
inline constexpr ZKRESULT ERR_SCRIPT_DRIVE_NUMBER = 1838;
inline constexpr ZKRESULT ERR_SCRIPT_BAD_PARAMETER = 1839;

// Placement kinds of the last CREATE.
inline constexpr std::uint8_t SCRIPT_PLACED_AT_START = 8;
inline constexpr std::uint8_t SCRIPT_PLACED_AT_END = 9;
inline constexpr std::uint8_t SCRIPT_PLACED_BEFORE = 11;

// The state that the commands of a script share.
struct SCRIPT_STATE {
  std::uint8_t placementKind = 0;
  std::uint16_t currentDisk = 0;       // position in the engine's disk list, from 1; 0 = none
  std::int16_t currentPartition = 0;   // number among the disk's records without the EPBR placeholders; 0 = none
  std::int32_t builtinLineIndex = 0;   // next line of a built-in script, shared by all four
  // The command layer's own selections and settings.
  std::int16_t currentFreeSpace = 0;   // numbered like currentPartition; 0 = none
  bool allPartitions = false;          // SELECT PARTITION ALL
  bool sectorCheck = false;            // SECTOR CHECK ON: creates scan for bad sectors
  std::string imageFileName;           // SET IMAGE FILENAME
  std::string description;             // SET DESCRIPTION (escapes decoded)
  std::int32_t imagePartition = -1;    // SELECT IMAGE: -1 none, 0 all, else the image's partition from 1
  std::uint32_t imageResize = 0;       // RESIZE IMAGE: how RESTORE sizes (SCRIPT_RESIZE_*)
  std::string protect;                 // PROTECT PARTITION: the kept partitions' words, comma-separated
};

// The one script state of the process.
SCRIPT_STATE& GetScriptState();

// A script's lines: an open file, or a built-in script.
struct SCRIPT_SOURCE {
  std::FILE* stream = nullptr;
  std::uint32_t builtin = 0;
};
inline SCRIPT_SOURCE ScriptFileSource(std::FILE* stream) { return SCRIPT_SOURCE{stream, 0}; }
inline SCRIPT_SOURCE ScriptBuiltinSource(std::uint32_t id) { return SCRIPT_SOURCE{nullptr, id}; }

// The next line of the source into *line (without its end-of-line characters); false at the end.
// With peek the stream stands where it stood before. A file line longer than kScriptLineMax is cut
// there, the rest of it up to its end is read and dropped, and *cut (when given) is set, so that the
// caller reports the line instead of running it.
bool ScriptGetLine(std::string* line, SCRIPT_SOURCE* source, bool peek, bool* cut = nullptr);

// The disk number that the store and restore scripts select: the value of the disk switch when it
// is set, else "1". 0, or ERR_SCRIPT_DRIVE_NUMBER when the value is not all digits (then *text is
// empty, and the SELECT DRIVE line it ends fails).
ZKRESULT ScriptDiskSwitchText(std::string* text);

// Normalises a line in place: leading white space dropped; a comment ("//", ";" or "#" outside
// quotes) empties the line when it starts it and ends the line elsewhere; every word followed by
// exactly one blank; everything outside double quotes upper-cased (the two bytes of a double-byte
// character are kept as they are); quoted text (up to a quote not preceded by a backslash) kept.
void ScriptCompressSpaces(std::string* line);

// Reports one executed line with its result code: the status text, the log file, and for a failure
// the error file or a message. The line is always data, never a format.
void ScriptLogLine(std::string_view line, ZKRESULT code, const char* parameter);

// The number of partitions stored in an image file; 0 when it cannot be opened.
std::uint32_t ScriptGetImagePartitionCount(const char* imagePath);

// With decode: backslash-quote becomes a double quote, then backslash-n a line feed. Without:
// carriage returns are dropped, line feeds become backslash-n and double quotes backslash-quote.
std::string ScriptEscapeText(std::string_view text, bool decode);
