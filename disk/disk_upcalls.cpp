/*
 * Lets the partition model call layers that may not be linked in. A layer stores its function
 * pointer in an atomic slot, and the matching call loads that slot and forwards to it. With an
 * empty slot the label, header and segment-building calls fail, while freeing a segment list and
 * registering volumes still complete. Filed engine errors are counted separately from the hooks.
 */
#include "disk/disk_upcalls.h"

#include <atomic>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"

namespace {

std::atomic<std::uint32_t> g_filedErrors{0};
std::atomic<NTFS_LABEL_HOOK> g_ntfsLabel{nullptr};
std::atomic<NETWARE_HEADER_READER> g_nwHotfix{nullptr}, g_nwDefTable{nullptr}, g_nwMirror{nullptr};
std::atomic<NETWARE_SEGMENT_LIST_BUILDER> g_nwBuildSegments{nullptr};
std::atomic<NETWARE_SEGMENT_LIST_FREER> g_nwFreeSegments{nullptr};
std::atomic<NETWARE_VOLUME_REGISTRAR> g_nwRegistrar{nullptr};

// The slot is loaded once into a local, so the null test and the call use the same pointer even if
// another thread stores a different one in between.
ZKRESULT ReadNetWareHeader(const std::atomic<NETWARE_HEADER_READER>& reader, const char* what, PI* pi,
                           std::uint8_t* buffer) {
  NETWARE_HEADER_READER read = reader.load();
  if (!read) {
    DbgPrint("%s: NetWare layer not available\n", what);
    return ERR_LAYER_NOT_AVAILABLE;
  }
  return read(pi, buffer);
}

}  // namespace

void SetNtfsLabelHook(NTFS_LABEL_HOOK hook) { g_ntfsLabel.store(hook); }

ZKRESULT ReadNtfsVolumeLabel(PI* pi, char16_t* buffer, std::uint32_t bytes) {
  NTFS_LABEL_HOOK hook = g_ntfsLabel.load();
  if (!hook) {
    DbgPrint("GetVolumeLabelW: NTFS layer not available; partition at %lu gets no label\n", pi->startSector);
    return ERR_LAYER_NOT_AVAILABLE;
  }
  return hook(pi, buffer, bytes);
}

// The three slots are stored one after another, not as one step. A member left null makes its own
// call answer ERR_LAYER_NOT_AVAILABLE again.
void SetNetWareHeaderReaders(const NETWARE_HEADER_READERS& readers) {
  g_nwHotfix.store(readers.hotfix);
  g_nwDefTable.store(readers.defTable);
  g_nwMirror.store(readers.mirror);
}
ZKRESULT ReadNetWareHotfixHeader(PI* pi, std::uint8_t* buffer) {
  return ReadNetWareHeader(g_nwHotfix, "nwReadHotfixHeader", pi, buffer);
}
ZKRESULT ReadNetWareDefTableHeader(PI* pi, std::uint8_t* buffer) {
  return ReadNetWareHeader(g_nwDefTable, "nwReadDefTableHeader", pi, buffer);
}
ZKRESULT ReadNetWareMirrorHeader(PI* pi, std::uint8_t* buffer) {
  return ReadNetWareHeader(g_nwMirror, "nwReadMirrorHeader", pi, buffer);
}

void SetNetWareSegmentListHooks(NETWARE_SEGMENT_LIST_BUILDER build, NETWARE_SEGMENT_LIST_FREER free) {
  g_nwBuildSegments.store(build);
  g_nwFreeSegments.store(free);
}
ZKRESULT nwBuildSegmentList(PI* pi) {
  NETWARE_SEGMENT_LIST_BUILDER build = g_nwBuildSegments.load();
  if (!build) {
    DbgPrint("nwBuildSegmentList: NetWare layer not available\n");
    return ERR_LAYER_NOT_AVAILABLE;
  }
  return build(pi);
}
void nwFreeSegmentList(PI* pi) {
  NETWARE_SEGMENT_LIST_FREER free = g_nwFreeSegments.load();
  if (free) free(pi);
  // Cleared whether or not a hook ran, so the record keeps no pointer to a list that the hook has
  // released.
  pi->si = nullptr;
}

void SetNetWareVolumeRegistrar(NETWARE_VOLUME_REGISTRAR registrar) { g_nwRegistrar.store(registrar); }

ZKRESULT RegisterAllNetWareVolumes() {
  // A registered hook replaces the loop below, and its result goes back unchanged.
  if (NETWARE_VOLUME_REGISTRAR registrar = g_nwRegistrar.load()) return registrar();
  // Nothing can look a volume up before the NetWare layer exists, so the disks still open; the log
  // names every volume that stays unregistered.
  DRIVE_INFO* disk = nullptr;
  // The result needs no check: zkGetDiskList returns ZK_OK in every case, and an empty list leaves
  // disk null.
  zkGetDiskList(&disk);
  for (; disk; disk = disk->next) {
    for (const PI* pi = disk->firstPi; pi; pi = pi->next) {
      if (pi->fsCode != FS_NETWARE) continue;
      DbgPrint("NwVolMgr::registerAllVolumes: NetWare layer not available; the volume at sector %lu of disk %u "
               "is not registered\n",
               pi->startSector, disk->diskNumber);
    }
  }
  return ZK_OK;
}

void LogEngineError1(ZKRESULT code, std::uint32_t severity, std::uint32_t parameter) {
  // The increment is atomic, so errors filed from several threads are all counted.
  ++g_filedErrors;
  DbgPrint("LogEngineError1: error %lu, severity %lu, parameter %lu\n", code, severity, parameter);
}

std::uint32_t FiledEngineErrorCount() { return g_filedErrors.load(); }
