// zkengine move: a partition and its data moved to a new start sector on the same disk.
//
//   move DISK:N START [--cylinder] [--scan] [--all-sectors]
//
// START is taken as it stands; with --cylinder the start keeps the partition's offset within its
// cylinder instead (the next such sector inside the room the partition has). --scan read-tests the
// destination first; --all-sectors copies every sector, not only those the file system uses.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disk/pi.h"
#include "engine/operations/move_ops.h"
#include "partition_argument.h"
#include "subcommands.h"

namespace zkengine {

namespace {

bool ParseSector(const std::string& text, std::uint32_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

std::string CheckMove(const std::vector<std::string>& args) {
  if (args.size() < 2) return "move takes a partition DISK:N and a start sector";
  unsigned disk = 0, number = 0;
  if (!ParsePartitionArgument(args[0], &disk, &number)) return "move: " + BadPartitionArgument(args[0]);
  std::uint32_t start = 0;
  if (!ParseSector(args[1], &start)) return "the start must be a sector number, not " + args[1];
  for (std::size_t i = 2; i < args.size(); ++i)
    if (args[i] != "--cylinder" && args[i] != "--scan" && args[i] != "--all-sectors")
      return "move does not know the option " + args[i];
  return {};
}

ZKRESULT RunMove(const std::vector<std::string>& args) {
  PI* pi = nullptr;
  if (ZKRESULT r = FindPartitionArgument(args[0], &pi)) return r;
  std::uint32_t start = 0;
  ParseSector(args[1], &start);
  std::uint32_t flags = MOVE_FREE_ENDS;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--cylinder") flags &= ~MOVE_FREE_ENDS;
    if (args[i] == "--scan") flags |= MOVE_SCAN;
    if (args[i] == "--all-sectors") flags |= MOVE_ALL_SECTORS;
  }
  EN_MOVE_INFO room;
  if (ZKRESULT r = enGetMoveInfo(pi, &room)) return r;
  const std::uint32_t old = pi->startSector;
  const std::uint64_t lowest = old - std::min(old, room.leftRoom);
  const std::uint64_t highest = std::uint64_t{old} + room.rightRoom;
  if ((flags & MOVE_FREE_ENDS) && (start < lowest || start > highest)) {
    std::fprintf(stderr,
                 "zkengine: partition %s can start from sector %" PRIu64 " to %" PRIu64
                 " (it starts at %u); %u lies outside\n",
                 args[0].c_str(), lowest, highest, old, start);
    return ERR_NO_MOVE;
  }
  const ZKRESULT r = enMove(pi, start, flags);
  if (r == ZK_OK || r == ERR_MOVE_UNREADABLE_SECTORS)
    std::printf("%s: moved from sector %u to %u (%u sectors)\n", args[0].c_str(), old, pi->startSector,
                pi->sectorCount);
  if (r == ERR_MOVE_UNREADABLE_SECTORS)
    std::fprintf(stderr,
                 "zkengine: %s moved, but sectors of it could not be read and hold zeros now (listed above);"
                 " check the file system\n",
                 args[0].c_str());
  if (r == ERR_NO_MOVE)
    std::fprintf(stderr, "zkengine: %s stays where it is: no start other than %u fits its room\n", args[0].c_str(),
                 old);
  return r;
}

}  // namespace zkengine
