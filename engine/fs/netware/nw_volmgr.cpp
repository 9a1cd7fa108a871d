/*
 * Keeps a linked list of nodes, each a volume name with a use count and, once the volume is built,
 * its object. Registration appends bare names; getVolume() picks a seed segment, and
 * getVolumeForSegment() builds the volume through AddVolume() and counts a reference, which
 * releaseVolume() takes back without destroying anything. Deletion can start at either side: a
 * volume's destructor calls removeVolumeNode(), while removeNode() and clear() unlink the node
 * first. The list head and the enumeration cursor are shared by all these calls.
 */
#include "engine/fs/netware/nw_volmgr.h"

#include <cstring>
#include <new>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volume.h"

namespace {

struct Node {
  int iRefCount = 0;
  char name[16] = {};
  Node* next = nullptr;
  NWVolume* pVol = nullptr;
};

Node* m_pHead = nullptr;
Node* g_cursor = nullptr;

// The host id is kept in the volume only, so a node whose volume is not built matches the local
// host id and no other.
bool HostMatches(const Node* node, const char* host) {
  return std::strcmp(node->pVol ? node->pVol->getHostId() : kNwLocalHost, host) == 0;
}

Node* Find(const char* name, const char* host) {
  for (Node* n = m_pHead; n; n = n->next)
    if (std::strcmp(n->name, name) == 0 && HostMatches(n, host)) return n;
  return nullptr;
}

Node* Append(const char* name) {
  auto* node = new (std::nothrow) Node;
  if (!node) return nullptr;
  // At most 15 characters go into the zeroed array, so the name stays terminated even when it is
  // cut.
  std::strncpy(node->name, name, 15);
  Node** at = &m_pHead;
  while (*at) at = &(*at)->next;
  *at = node;
  return node;
}

void Unlink(Node* node) {
  for (Node** at = &m_pHead; *at; at = &(*at)->next) {
    if (*at == node) {
      *at = node->next;
      break;
    }
  }
  // A cursor on the leaving node moves on to its successor, so an enumeration survives the removal
  // of the node it would visit next. Deleting the node is left to the caller.
  if (g_cursor == node) g_cursor = node->next;
}

ZKRESULT AddVolume(Node* node, const char* name, NetW_Segment* seed, std::uint32_t partitionId, bool refuse) {
  if (!node && !(node = Append(name))) return ERR_OUT_OF_MEMORY;
  auto* volume = new (std::nothrow) NWVolume(seed, partitionId);
  if (!volume) return ERR_OUT_OF_MEMORY;
  // The node must point to the volume before open() runs: if that fails, the destructor finds the
  // node by this pointer and removes it, registered name included.
  node->pVol = volume;
  volume->setRefusesMirrorCopies(refuse);
  if (ZKRESULT r = volume->open()) {
    delete volume;  // its destructor removes the node
    return r;
  }
  return ZK_OK;
}

}  // namespace

ZKRESULT NwVolMgr::registerName(const char* name, const char* host) {
  if (Find(name, host)) return ZK_OK;
  return Append(name) ? ZK_OK : ERR_OUT_OF_MEMORY;
}

ZKRESULT NwVolMgr::registerAllVolumes() {
  DRIVE_INFO* disks = nullptr;
  if (ZKRESULT r = zkGetDiskList(&disks)) return r;
  for (DRIVE_INFO* disk = disks; disk; disk = disk->next)
    for (PI* pi = disk->firstPi; pi; pi = pi->next) {
      if (pi->fsCode != FS_NETWARE) continue;
      char host[16];
      nwHostIdOf(pi, host);
      for (NetW_Segment* s = pi->si; s; s = s->nextInPartition) {
        char name[16];
        s->getName(name);
        if (ZKRESULT r = registerName(name, host)) return r;
      }
    }
  return ZK_OK;
}

ZKRESULT NwVolMgr::getVolumeForSegment(NWVolume** out, NetW_Segment* seed, std::uint32_t partitionId,
                                       bool refuseMirrorCopies) {
  *out = nullptr;
  char name[16], host[16];
  seed->getName(name);
  nwHostIdOf(seed->getPi(), host);
  Node* node = Find(name, host);
  // A volume built for another home is rebuilt only while nobody holds a reference; otherwise the
  // existing object is handed out. A partitionId of 0 accepts whatever home it has.
  if (node && node->pVol && partitionId && node->pVol->getPartitionId() != partitionId && node->iRefCount == 0) {
    delete node->pVol;  // removes the node
    node = nullptr;
  }
  if (!node || !node->pVol) {
    if (ZKRESULT r = AddVolume(node, name, seed, partitionId, refuseMirrorCopies)) return r;
    node = Find(name, host);
    if (!node) return ERR_NW_BAD_VOLUME_REFERENCE;
  }
  ++node->iRefCount;
  *out = node->pVol;
  return ZK_OK;
}

ZKRESULT NwVolMgr::getVolumeByName(const char* name, const char* host, NWVolume** out) {
  *out = nullptr;
  Node* node = Find(name, host);
  if (!node) {
    registerName(name, host);
    return ERR_NW_BAD_VOLUME_REFERENCE;
  }
  if (!node->pVol) return ERR_NW_BAD_VOLUME_REFERENCE;
  ++node->iRefCount;
  *out = node->pVol;
  return ZK_OK;
}

ZKRESULT NwVolMgr::getVolume(const char* name, const char* host, NWVolume** out) {
  *out = nullptr;
  if (Node* node = Find(name, host); node && node->pVol) return getVolumeByName(name, host, out);
  DRIVE_INFO* disks = nullptr;
  if (ZKRESULT r = zkGetDiskList(&disks)) return r;
  NetW_Segment* seed = nullptr;
  for (DRIVE_INFO* disk = disks; disk; disk = disk->next)
    for (PI* pi = disk->firstPi; pi; pi = pi->next) {
      if (pi->fsCode != FS_NETWARE) continue;
      char piHost[16];
      nwHostIdOf(pi, piHost);
      if (std::strcmp(piHost, host) != 0) continue;
      for (NetW_Segment* s = pi->si; s; s = s->nextInPartition) {
        char segName[16];
        s->getName(segName);
        // The segment with the lowest position decides the home partition, whatever order the
        // disks come in: of positions 2, 0 and 1 the one with 0 is taken. On a tie the first found
        // stays.
        if (std::strcmp(segName, name) == 0 && (!seed || s->getMySegmentPosition() < seed->getMySegmentPosition()))
          seed = s;
      }
    }
  if (!seed) return getVolumeByName(name, host, out);
  return getVolumeForSegment(out, seed, seed->getPi()->serial, false);
}

ZKRESULT NwVolMgr::releaseVolume(NWVolume** volume) {
  for (Node* n = m_pHead; n; n = n->next) {
    if (*volume && n->pVol == *volume) {
      // A count of 0 is refused, so it cannot go negative. A volume whose count drops to 0 stays
      // built for the next user.
      if (n->iRefCount <= 0) return ERR_NW_BAD_VOLUME_REFERENCE;
      --n->iRefCount;
      *volume = nullptr;
      return ZK_OK;
    }
  }
  return ERR_NW_BAD_VOLUME_REFERENCE;
}

void NwVolMgr::resetEnum() { g_cursor = m_pHead; }

ZKRESULT NwVolMgr::getNextVolume(char name[16], char host[16]) {
  while (g_cursor && !g_cursor->pVol) g_cursor = g_cursor->next;
  if (!g_cursor) return ERR_NW_END_OF_LIST;
  std::memcpy(name, g_cursor->name, 16);
  std::memcpy(host, g_cursor->pVol->getHostId(), 16);
  g_cursor = g_cursor->next;
  return ZK_OK;
}

void NwVolMgr::removeNode(const char* name, const char* host, bool destroyVolume) {
  Node* node = Find(name, host);
  if (!node) return;
  Unlink(node);
  NWVolume* volume = node->pVol;
  delete node;
  if (destroyVolume) delete volume;  // finds no node left
}

void NwVolMgr::removeVolumeNode(NWVolume* volume) {
  for (Node* n = m_pHead; n; n = n->next) {
    if (n->pVol == volume) {
      Unlink(n);
      delete n;
      return;
    }
  }
}

void NwVolMgr::destroyVolume(NWVolume* volume) { delete volume; }

void NwVolMgr::clear() {
  // Reads the head afresh on each pass and unlinks before destroying, so the volume's destructor
  // finds no node to delete a second time. Outstanding references are not considered.
  while (Node* n = m_pHead) {
    Unlink(n);
    NWVolume* volume = n->pVol;
    delete n;
    delete volume;
  }
  g_cursor = nullptr;
}

void RegisterNetWareVolumeManager() { SetNetWareVolumeRegistrar(&NwVolMgr::registerAllVolumes); }
