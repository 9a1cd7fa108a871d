// The commands of batch scripts and the routine that runs a script.
//
// Each line is read, normalised, recognised by its keyword and run through one engine entry point
// (script_entry_points.h); the line is then reported with its result (ScriptLogLine), and the first
// failure stops the script. A script file is checked whole before its first command runs: an
// over-long line, an unknown command, a malformed condition or a GOTO to a missing label stops it
// before anything is changed. The README's section on scripts lists the commands.
#pragma once

#include <cstdint>
#include <string>

#include "engine/operations/script_reader.h"
#include "foundation/result_codes.h"

// The script file cannot be opened.
inline constexpr ZKRESULT ERR_SCRIPT_OPEN = 960;
// The script file cannot be read.
inline constexpr ZKRESULT ERR_SCRIPT_READ = 961;

// Marks the script switches accepted (/BAT=, /ZKB= name a script, /DSK= the disk of the built-in
// scripts, /IMG= the image file of STORE and RESTORE when the script names none); a program calls
// it before it parses its command line.
void ScriptAcceptSwitches();

// Whether the command line named a script (/BAT= or /ZKB=).
bool ScriptSwitchGiven();

// The script to run: the name given, else the one of /BAT= or /ZKB=, else the default script file
// beside the program (GetBatchFileName; with the edition's AllowRecoverScript feature the recovery
// script when there is no default one). Never a file of the working directory by default.
// 0, or ERR_SCRIPT_OPEN when there is none.
ZKRESULT ScriptResolveName(const char* given, std::string* name);

// Runs a script by name: a built-in script name (STORE_ALL, RESTORE_ALL, OS_SETUP, DELETE_BKPPRT)
// or a file path. 0 when it ran to its end or to REBOOT (then *rebootAsked is set), else the code
// of the line that failed.
ZKRESULT ScriptRunNamed(const std::string& name, bool* rebootAsked);
// Runs the lines of a source. Lines of a file are checked first (see above).
ZKRESULT ScriptRun(SCRIPT_SOURCE* source, bool* rebootAsked);
// The line at which the last run stopped with an error, which ScriptLogLine has reported; empty
// when it did not stop at a line (the script could not be opened, or it ran to its end).
const std::string& ScriptFailedLine();
