// The argument parsers of script commands: numbers, drive letters, quoted texts, and the options of
// CREATE (/FS=, /LABEL=, /SIZE=, /POSITION=). They read a normalised line (script_reader.h) from a
// position and answer how far they read. Numbers are read without the locale: a script means the
// same on every machine.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/result_codes.h"

// POSITION= values.
inline constexpr std::uint32_t CREATE_AT_BEGINNING = 0;
inline constexpr std::uint32_t CREATE_AT_END = 1;
inline constexpr std::uint32_t CREATE_POSITION_NONE = 0xFFFFFFFF;

// The options of one CREATE line.
struct CREATE_OPTIONS {
  std::uint32_t fsCode = 0;
  std::uint32_t position = CREATE_POSITION_NONE;
  std::uint32_t reserved = 0xFFFFFFFF;
  std::string label;           // empty when not given
  double size = -1;            // megabytes; -1 = not given
  double clusterSize = -1;     // no option sets it
  double reserved2 = -1;
};

// A whole number at the text's start (up to a blank or the end) into *value and its length: 1, or
// 0 when there is none. All decimal digits; with the edition's ScriptingEnvVariables feature also a
// %NAME% variable whose value is a number (its whole part). A number that does not fit is none.
int ScriptGetNumber(const char* text, std::int32_t* value, std::int32_t* length);
// One letter C to Z followed by a blank.
bool ScriptIsDriveLetter(const char* text);
// 1 when the text begins with a double quote and has a closing one: *out is the text between them,
// *length what was read including both quotes; else 0.
int ScriptGetQuotedText(const char* text, std::string* out, std::int32_t* length);
// 1 when the text, without leading and trailing blanks, is enclosed in double quotes: *out is it
// without them; else 0 and *out the trimmed text. *length is the text's length.
int ScriptStripQuotes(const char* text, std::string* out, std::int32_t* length);

// The options from *position on, each "/NAME=value " (the line is normalised). 0 with *position past
// them, or: 4 a malformed or unknown option; 35 no or an unknown /FS; 951 a bad /SIZE or /POSITION;
// 971, 972, 973 a bad /LABEL (973 also for a label of an extended or unformatted partition); 975 a
// cluster size that does not fit the size. A bad value does not stop the scan: the code of the last
// one is answered.
ZKRESULT ScriptParseCreateOptions(const char* line, std::int32_t* position, CREATE_OPTIONS* options);
ZKRESULT ScriptParseFsName(const char* line, std::int32_t* position, std::uint32_t* fsCode);
ZKRESULT ScriptParseLabelOption(const char* line, std::int32_t* position, std::string* label);
ZKRESULT ScriptParseSizeOption(const char* line, std::int32_t* position, double* megabytes);
ZKRESULT ScriptParsePositionOption(const char* line, std::int32_t* position, std::uint32_t* where);
// A real number, the whole text: digits with an optional fraction after a '.'; false otherwise.
bool ScriptParseReal(const std::string& text, double* value);
// 973 for a leading blank, 972 for any of " * + , / : ; < = > ? [ \ ] |; else 0 with trailing
// blanks removed.
ZKRESULT ScriptValidateLabel(std::string* label);

// Whether a FAT16 volume of the size (MB) can have the cluster size (KB, 512 meaning 512 bytes).
bool ClusterSizeFitsFat16(double megabytes, double clusterSize);
// The largest FAT16 size in MB below the limit of a cluster size; -1 for an unknown cluster size.
double MaxSizeForClusterSize(double clusterSize);
