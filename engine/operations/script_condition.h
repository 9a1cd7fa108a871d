// Conditions of script lines and the jump to a label.
//
// A condition is read from a normalised line (script_reader.h) at a cursor that moves forward:
//
//   condition := boolean-function | operand operator operand
//   operand   := "quoted text" | number | %VARIABLE% | function
//   operator  := <>  >= =>  <= =<  =  >  <
//
// Two numbers are compared as 32-bit floats, two texts without regard to case; any other pair is an
// invalid line (962). Functions report on the current disk and partition (sizes in MB = sectors /
// 2048). A %VARIABLE% is read from the process environment as a value; its text is never put back
// into the line. Numbers are read without the locale.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/operations/script_reader.h"
#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

// Operand kinds.
inline constexpr std::uint32_t SCRIPT_OPERAND_BOOLEAN = 1;
inline constexpr std::uint32_t SCRIPT_OPERAND_NUMBER = 2;
inline constexpr std::uint32_t SCRIPT_OPERAND_TEXT = 3;

// Operator codes.
inline constexpr std::uint32_t SCRIPT_OP_EQUAL = 1;
inline constexpr std::uint32_t SCRIPT_OP_LESS = 2;
inline constexpr std::uint32_t SCRIPT_OP_GREATER = 3;
inline constexpr std::uint32_t SCRIPT_OP_NOT_EQUAL = 4;
inline constexpr std::uint32_t SCRIPT_OP_LESS_EQUAL = 5;
inline constexpr std::uint32_t SCRIPT_OP_GREATER_EQUAL = 6;

// The longest text operand, and the longest word or variable name.
inline constexpr std::size_t kScriptTextMax = 80;
inline constexpr std::size_t kScriptWordMax = 256;
// A label token is cut to this length.
inline constexpr std::size_t kScriptTokenMax = 20;

// The built-in functions: {id, name, flags}; the boolean ones first.
struct SCRIPT_FUNCTION {
  std::uint32_t id;
  const char* name;
  std::uint32_t flags;
};
inline constexpr std::uint32_t SCRIPT_FN_NEEDS_DISK = 0x1000000;
inline constexpr std::uint32_t SCRIPT_FN_NEEDS_PARTITION = 0x2000000;
inline constexpr std::uint32_t SCRIPT_FN_END = 0x7FFFFFFF;
// The table, ended by the record with id SCRIPT_FN_END.
const SCRIPT_FUNCTION* GetScriptFunctions();

// Evaluates the condition at *cursor into *result; 0, 962 for a syntax fault, 1822 or 1482 when a
// function lacks its partition or disk. In syntax-only mode nothing is computed or looked up.
ZKRESULT ScriptEvalCondition(bool* result, const char** cursor, DRIVE_INFO* disk, PI* partition, bool syntaxOnly);
// One operand: *kind, and its text (at most 80 characters and the NUL), boolean or number.
ZKRESULT ScriptGetOperand(const char** cursor, DRIVE_INFO* disk, PI* partition, std::uint32_t* kind,
                          char text[kScriptTextMax + 1], bool* boolean, float* number, bool syntaxOnly);
ZKRESULT ScriptGetOperator(const char** cursor, std::uint32_t* op);
ZKRESULT ScriptCallFunction(const char** cursor, DRIVE_INFO* disk, PI* partition, bool* boolean, float* value,
                            bool* isNumber, bool syntaxOnly);
// The variable at *cursor (which stands on its opening '%').
ZKRESULT ScriptGetEnvValue(const char** cursor, std::uint32_t* kind, char text[kScriptTextMax + 1], float* number,
                           bool syntaxOnly);

// Partitions of a disk (free space and the extended container not counted), free spaces, and the
// disk's size as their sum; 1482 for a null disk.
ZKRESULT ScriptDiskAllocated(const DRIVE_INFO* disk, std::uint32_t* count, float* megabytes);
ZKRESULT ScriptDiskUnallocated(const DRIVE_INFO* disk, std::uint32_t* count, float* megabytes);
ZKRESULT ScriptDiskSize(const DRIVE_INFO* disk, float* megabytes);

// The word at the text's start (cut to 20 characters); 962 when empty.
ZKRESULT ScriptGetToken(const char* text, std::string* token);

// Sets the stream back to *saved and reads on to the label line ":LABEL" of the label text's token;
// 0 with the stream after that line, 962 when the script has no such label (a built-in script has
// none).
ZKRESULT ScriptGotoLabel(const char* labelText, std::string* line, SCRIPT_SOURCE* source, const std::fpos_t* saved);
