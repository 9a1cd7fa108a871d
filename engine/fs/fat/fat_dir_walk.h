// One pass over every directory of a FAT volume as it lies on disk, for the check and the repair.
//
// Unlike the directory tree (FAT_DIR_BLOCKS), which drops what it cannot trust, the walk keeps
// every piece of evidence with its place on disk: the entries in use, the '.' and '..' slots of
// each subdirectory, the entries that lie behind a directory's end marker, long-name pieces that
// belong to no short entry, and subdirectory entries that lead back into a directory already
// walked. Every walk is bounded: each directory cluster is read at most once over the whole
// volume, so cycles and shared clusters end the chain that meets them, and no chain is followed
// further than the volume has clusters.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/fs/fat/fat_dir_entry.h"
#include "foundation/bitmap.h"
#include "foundation/result_codes.h"

class FAT_FILESYSTEM;
class PROGRESS;

struct FAT_WALK_ITEM {
  enum Kind : std::uint8_t {
    IN_USE,       // a file or subdirectory entry (not '.', '..' or a label without clusters)
    LOOP,         // a subdirectory entry whose start is a directory cluster met before
    STRAY,        // an entry behind the directory's end marker
    FREE_BEHIND,  // a free entry behind the end marker, before a stray entry
    STALE_LFN,    // a long-name piece that belongs to no short entry
  };
  FAT_DIR_ENTRY entry;
  std::uint32_t sector;     // volume-relative sector that holds the entry
  std::uint16_t index;      // entry in that sector
  Kind kind;
  std::uint32_t directory;  // index of the directory in FAT_WALK::directories
  std::uint32_t pieceStart = 0;  // its long name's pieces: FAT_WALK::pieces[pieceStart ...]
  std::uint32_t pieceCount = 0;
  // A subdirectory whose entry on disk carries the volume-label attribute: entry holds it as the
  // directory it is.
  bool labelBit = false;
};

// Where one long-name piece lies.
struct FAT_WALK_PLACE {
  std::uint32_t sector;
  std::uint16_t index;
};

struct FAT_WALK_DIR {
  std::uint32_t first = 0;       // first cluster (0: the FAT12/16 root)
  std::uint32_t parent = 0;      // first cluster of the parent (0: the root)
  std::uint32_t firstSector = 0; // where the '.' and '..' slots lie (subdirectories)
  std::uint32_t lastCluster = 0; // last cluster read; the chain was cut after it when cutAfter
  bool cutAfter = false;         // the chain goes on into a cluster that cannot be part of it
  bool badDot = false;
  bool badDotDot = false;
  bool strays = false;
  std::uint32_t itemName = 0;    // index of its own IN_USE item (kNoItem for the root)
};

inline constexpr std::uint32_t kNoWalkItem = 0xFFFFFFFF;

struct FAT_WALK {
  std::vector<FAT_WALK_ITEM> items;
  std::vector<FAT_WALK_DIR> directories;  // [0] is the root
  std::vector<FAT_WALK_PLACE> pieces;     // long-name pieces of IN_USE and LOOP items
  Bitmap dirClusters;                     // clusters read as directory clusters
};

// Walks the root and every directory below it. Progress (may be null) runs over the directories'
// clusters as they are met. Read errors end the walk with their code.
ZKRESULT WalkFatDirectories(FAT_FILESYSTEM* volume, FAT_WALK* walk, PROGRESS* progress);

// Whether the chain of a subdirectory may start at cluster c (2 .. last, used, not bad).
bool FatDirStartUsable(FAT_FILESYSTEM* volume, std::uint32_t c);
