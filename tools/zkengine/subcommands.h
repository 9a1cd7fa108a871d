// The subcommands of zkengine. The frame first lets a subcommand check its arguments (a usage
// error ends the run before the engine starts), then starts the engine over the disks of ZK_DISKS
// or ZK_DISKMAP, runs the subcommand, stops the engine and turns the result code into the exit
// status.
#pragma once

#include <string>
#include <vector>

#include "foundation/result_codes.h"

namespace zkengine {

struct SUBCOMMAND {
  const char* name;
  const char* synopsis;  // arguments after the name
  const char* summary;
  // Empty when the arguments are good, else what is wrong with them.
  std::string (*check)(const std::vector<std::string>& args);
  ZKRESULT (*run)(const std::vector<std::string>& args);
};

// The table, in the order --help lists it.
const std::vector<SUBCOMMAND>& Subcommands();

std::string CheckList(const std::vector<std::string>& args);
ZKRESULT RunList(const std::vector<std::string>& args);

std::string CheckNtfs(const std::vector<std::string>& args);
ZKRESULT RunNtfs(const std::vector<std::string>& args);

// Partition entry points (partition_commands.cpp).
std::string CheckCreate(const std::vector<std::string>& args);
ZKRESULT RunCreate(const std::vector<std::string>& args);
std::string CheckDelete(const std::vector<std::string>& args);
ZKRESULT RunDelete(const std::vector<std::string>& args);
std::string CheckFormat(const std::vector<std::string>& args);
ZKRESULT RunFormat(const std::vector<std::string>& args);
std::string CheckLabel(const std::vector<std::string>& args);
ZKRESULT RunLabel(const std::vector<std::string>& args);
std::string CheckOnePartition(const std::vector<std::string>& args);
ZKRESULT RunHide(const std::vector<std::string>& args);
ZKRESULT RunUnhide(const std::vector<std::string>& args);
ZKRESULT RunSetActive(const std::vector<std::string>& args);

// Batch scripts (script_command.cpp).
std::string CheckScript(const std::vector<std::string>& args);
ZKRESULT RunScript(const std::vector<std::string>& args);

std::string CheckFat(const std::vector<std::string>& args);
ZKRESULT RunFat(const std::vector<std::string>& args);

// Files by partition path (file_command.cpp).
std::string CheckFile(const std::vector<std::string>& args);
ZKRESULT RunFile(const std::vector<std::string>& args);
// File-system check and repair (check_command.cpp).
std::string CheckCheck(const std::vector<std::string>& args);
ZKRESULT RunCheck(const std::vector<std::string>& args);
// Lets the engine's switch parser take the check's switches (/AFC) from the command line.
void CheckAcceptSwitches();
// Partition move (move_command.cpp).
std::string CheckMove(const std::vector<std::string>& args);
ZKRESULT RunMove(const std::vector<std::string>& args);
// Resize limits and resize (resize_command.cpp).
std::string CheckLimits(const std::vector<std::string>& args);
ZKRESULT RunLimits(const std::vector<std::string>& args);
std::string CheckResize(const std::vector<std::string>& args);
ZKRESULT RunResize(const std::vector<std::string>& args);

// Images of a disk's partitions (image_command.cpp).
std::string CheckImage(const std::vector<std::string>& args);
ZKRESULT RunImage(const std::vector<std::string>& args);

// Partition copy (copy_command.cpp).
std::string CheckCopy(const std::vector<std::string>& args);
ZKRESULT RunCopy(const std::vector<std::string>& args);

// Whole-disk copy (copy_disk_command.cpp).
std::string CheckCopyDisk(const std::vector<std::string>& args);
ZKRESULT RunCopyDisk(const std::vector<std::string>& args);

}  // namespace zkengine
