// zkengine copy-disk: every partition of one disk copied onto another disk, which is emptied first.
// It runs through the disk operation object the way the server program drives it: kind, source
// disk and selection, target disk and its first record, options, then Run.
//
//   copy-disk FROM TO [--fit] [--all-sectors] [--scan] [--verify] [--no-check]
//
// Without --fit each partition keeps its size (the target must hold them all); with --fit the
// partitions are scaled to the target disk, the last one taking what is left. A target disk too
// small for the partitions even when they are shrunk is refused before anything changes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "partition_argument.h"
#include "server/ops/disk_operation.h"
#include "engine/operations/op_interfaces.h"
#include "subcommands.h"

namespace zkengine {

namespace {

// A disk number as zkengine list shows it, from 1.
bool ParseDiskNumber(const std::string& text, long* out) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::strtol(text.c_str(), nullptr, 10);
  return *out > 0;
}

class DISK_OPERATION {
 public:
  DISK_OPERATION() : op_(CreateDiskOperation(&code_)) {}
  ~DISK_OPERATION() {
    if (op_) op_->Release();
  }
  CFSDiskOperation* operator->() const { return op_; }
  explicit operator bool() const { return op_ != nullptr; }
  ZKRESULT Code() const { return code_; }

 private:
  ZKRESULT code_ = ZK_OK;
  CFSDiskOperation* op_ = nullptr;
};

}  // namespace

std::string CheckCopyDisk(const std::vector<std::string>& args) {
  if (args.size() < 2) return "copy-disk takes a source disk and a target disk (the numbers zkengine list shows)";
  long from = 0, to = 0;
  if (!ParseDiskNumber(args[0], &from))
    return "the source disk must be a disk number from 1 as zkengine list shows it, not " + args[0];
  if (!ParseDiskNumber(args[1], &to))
    return "the target disk must be a disk number from 1 as zkengine list shows it, not " + args[1];
  if (from == to) return "the source and the target disk must differ";
  for (std::size_t i = 2; i < args.size(); ++i)
    if (args[i] != "--fit" && args[i] != "--all-sectors" && args[i] != "--scan" && args[i] != "--verify" &&
        args[i] != "--no-check")
      return "copy-disk does not know the option " + args[i];
  return {};
}

ZKRESULT RunCopyDisk(const std::vector<std::string>& args) {
  long from = 0, to = 0;
  ParseDiskNumber(args[0], &from);
  ParseDiskNumber(args[1], &to);
  std::uint32_t sourcePlace = 0, targetPlace = 0;
  DRIVE_INFO* source = FindDiskArgument(from, &sourcePlace);
  if (!source) return ERR_INVALID_PARAMETER;
  DRIVE_INFO* target = FindDiskArgument(to, &targetPlace);
  if (!target) return ERR_INVALID_PARAMETER;
  std::vector<PI*> partitions;
  for (PI* pi = source->firstPi; pi; pi = pi->next)
    if (GetPiKind(pi) & (PI_KIND_PRIMARY | PI_KIND_LOGICAL)) partitions.push_back(pi);
  if (partitions.empty()) {
    std::fprintf(stderr, "zkengine: disk %ld holds no partition to copy\n", from);
    return ERR_INVALID_PARAMETER;
  }
  if (!target->firstPi) {
    std::fprintf(stderr, "zkengine: disk %ld has no room the engine can use\n", to);
    return ERR_INVALID_PARAMETER;
  }
  DISK_OPERATION op;
  if (!op) return op.Code();
  op->SetKind(OP_DISK_COPY);
  if (ZKRESULT r = op->SetSourceDisk(static_cast<std::int32_t>(sourcePlace))) return r;
  for (PI* pi : partitions)
    if (ZKRESULT r = op->SelectPartition(GlobalPartitionNumber(pi))) return r;
  if (ZKRESULT r = op->SetTargetDisk(static_cast<std::int32_t>(targetPlace))) return r;
  if (ZKRESULT r = op->SelectTarget(GlobalPartitionNumber(target->firstPi))) return r;
  op->SetOption(OPT_COPY_FLAG_128);  // the whole target disk
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--fit") op->SetOption(OPT_AUTO_RESIZE);
    if (args[i] == "--all-sectors") op->SetOption(OPT_ALL_SECTORS);
    if (args[i] == "--scan") op->SetOption(OPT_CHECK_BAD_SECTORS);
    if (args[i] == "--verify") op->SetOption(OPT_VERIFY);
    if (args[i] == "--no-check") op->ClearOption(OPT_CHECK_FS);
  }
  JobStatus* status = nullptr;
  const ZKRESULT r = op->Run(&status);
  if (r == ZK_OK) std::printf("disk %ld copied onto disk %ld: %zu partition(s)\n", from, to, partitions.size());
  return r;
}

}  // namespace zkengine
