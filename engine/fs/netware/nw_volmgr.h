// The process-wide registry of NetWare volumes. Every NWVolume is made, found, shared and
// destroyed through it, so that all code touching one volume shares one object, one FAT and one
// directory. A volume is known by its name and host id (the remote address text of the disk of
// its home partition, "000.000.000.000" for local disks). The registry is filled with names when
// the disk library opens; the volume objects are built on first use. Engine thread only.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class NWVolume;
struct NetW_Segment;

inline constexpr ZKRESULT ERR_NW_END_OF_LIST = 19;         // enumeration at its end
inline constexpr ZKRESULT ERR_NW_BAD_VOLUME_REFERENCE = 1456;  // no volume behind the key or reference

class NwVolMgr {
 public:
  // Names every volume that has a segment on a NetWare partition of an open disk.
  static ZKRESULT registerAllVolumes();
  static ZKRESULT registerName(const char* name, const char* host);
  // The volume the segment belongs to, built for the partition `partitionId` (its home) when it
  // is not built yet; one reference is handed out.
  static ZKRESULT getVolumeForSegment(NWVolume** out, NetW_Segment* seed, std::uint32_t partitionId,
                                      bool refuseMirrorCopies);
  // A built volume by key; ERR_NW_BAD_VOLUME_REFERENCE for a key that holds none.
  static ZKRESULT getVolumeByName(const char* name, const char* host, NWVolume** out);
  // The volume by key as its users ask for it: built from its segments on first use (its home is
  // the partition holding its first segment), else as getVolumeByName.
  static ZKRESULT getVolume(const char* name, const char* host, NWVolume** out);
  // Gives a reference back; ERR_NW_BAD_VOLUME_REFERENCE when none is outstanding.
  static ZKRESULT releaseVolume(NWVolume** volume);
  // Deletes the volume: each of its segments leaves its partition (and that partition's mirror
  // members), whose definition table is written, then the volume is destroyed and *volume nulled.
  // A failure ends it with the segments not yet removed still attached; the volume stays.
  static ZKRESULT deleteVolume(NWVolume** volume);
  static void resetEnum();
  // The next built volume's name and host id; ERR_NW_END_OF_LIST after the last.
  static ZKRESULT getNextVolume(char name[16], char host[16]);
  static void removeNode(const char* name, const char* host, bool destroyVolume);
  // Called by the volume's destructor.
  static void removeVolumeNode(NWVolume* volume);
  // Destroys a volume whose last segment left it.
  static void destroyVolume(NWVolume* volume);
  // Forgets every node and destroys every built volume (when the disks are closed).
  static void clear();
};

// Hands the registration to the disk layer, which runs it when the disk library opens.
void RegisterNetWareVolumeManager();
