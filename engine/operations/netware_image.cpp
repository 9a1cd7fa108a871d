#include "engine/operations/netware_image.h"

#include <cstring>
#include <memory>

#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "engine/operations/image_store.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/error_mgr.h"
#include "foundation/progress.h"
#include "imagestore/part_store.h"

namespace {

inline constexpr std::uint32_t kMsgStoringVolume = 439;
inline constexpr std::uint32_t kNwPartitionType = 0x65;
inline constexpr std::uint32_t kPartFlagVolume = 0x10;
inline constexpr std::uint32_t kPartFlagLiveOnly = 0x20;

class VolumeBlocks : public IMAGE_BLOCK_SOURCE {
 public:
  explicit VolumeBlocks(NWVolume* volume) : volume_(volume) {}
  ZKRESULT ReadBlocks(std::uint32_t first, std::uint32_t count, void* buffer) override {
    return volume_->readBlocks(first, count, buffer);
  }

 private:
  NWVolume* volume_;
};

}  // namespace

ZKRESULT StoreNetWareVolume(PartStore* store, const char* name, std::uint32_t flags) {
  DbgPrint("\nStoreNetWareVolume (%s)\n", name);
  std::unique_ptr<PROGRESS> progress(new (std::nothrow) PROGRESS);
  if (!progress) return ERR_OUT_OF_MEMORY;
  progress->SetTextId(kMsgStoringVolume);
  progress->SetRange(0, 1);
  NWVolume* volume = nullptr;
  Bitmap* map = nullptr;
  int index = -1;
  ZKRESULT r = NwVolMgr::getVolume(name, kNwLocalHost, &volume);
  if (r == ZK_OK) r = progress->SetPercent(100);
  if (r == ZK_OK) r = volume->check(theErrorMgr);
  if (r == ZK_OK) {
    progress->SetRange(1, 4);
    r = volume->getBlockBitmap(&map, (flags & kNwStoreAllocated) == 0);
  }
  std::uint32_t used = 0;
  const std::uint32_t blocks = volume ? volume->getBlocksInVolume() : 0;
  if (r == ZK_OK) {
    for (std::uint32_t b = 0; b < blocks; ++b) used += map->IsSet(b);
    r = progress->SetPercent(30);
  }
  std::uint32_t bufferBlocks = 0;
  if (r == ZK_OK) {
    const std::uint32_t asked = GetImageBufferSize(nullptr, store, used, volume->getBytesPerBlock());
    bufferBlocks = TransferBufferBlocks(asked, volume->getBytesPerBlock());
    if (asked == 0 || bufferBlocks == 0) r = ERR_OUT_OF_MEMORY;
  }
  if (r == ZK_OK && (r = store->AddPartition(&index)) != ZK_OK) index = -1;
  if (r == ZK_OK) {
    const std::uint32_t spb = volume->getSectorsPerBlock();
    store->SetFileSystemType(FS_NETWARE);
    store->SetSectorSize(512);
    store->SetTotalSectors(spb * blocks);
    store->SetDriveLetter('*');
    store->SetPartitionType(kNwPartitionType);
    store->SetTableIndex(0);
    store->SetPartFlags(PART_FLAG_PRIMARY | kPartFlagVolume | ((flags & kNwStoreAllocated) ? 0 : kPartFlagLiveOnly));
    store->SetBitmapMark1(blocks - 1);
    store->SetBitmapMark2(blocks - 1);
    store->SetNetWareBlockShift(volume->getBlockShift());
    store->SetNetWareBlockCount(blocks);
    store->SetNetWareFirstFatBlock(volume->getFirstFatBlock());
    store->SetNetWareMirrorFatBlock(volume->getMirrorFatBlock());
    store->SetNetWareFirstDirBlock(volume->getFirstDirBlock());
    store->SetNetWareMirrorDirBlock(volume->getMirrorDirBlock());
    store->SetNetWareEntryByte23(volume->getEntryByte23());
    r = progress->SetPercent(50);
    if (r == ZK_OK) r = WriteImageBitmap(map, store);
    store->SetSectorsPerBlock(spb);
    store->SetBlockCount(blocks);
    store->SetUsedBlockCount(used);
    if (r == ZK_OK) r = progress->SetPercent(90);
    store->SetMinimumSectors(std::max(spb * blocks, spb * used));
    store->SetPartLabel(volume->getName());
  }
  if (r == ZK_OK) r = progress->SetPercent(100);
  if (r == ZK_OK) {
    progress->SetNextRange(100);
    r = store->CreateUdataStream();
  }
  if (r == ZK_OK) {
    VolumeBlocks source(volume);
    USED_BLOCK_COPY copy;
    copy.map = map;
    copy.blockCount = blocks;
    copy.usedBlocks = used;
    copy.bytesPerBlock = volume->getBytesPerBlock();
    copy.sectorsPerBlock = volume->getSectorsPerBlock();
    copy.bufferBlocks = bufferBlocks;
    copy.source = &source;
    copy.store = store;
    copy.flags = flags;
    copy.progress = progress.get();
    r = CopyUsedBlocks(copy);
    if (r == ZK_OK) r = store->CloseDataStream();
  }
  if (r == ZK_OK) r = progress->SetPercent(100);
  if (r == ZK_OK) r = progress->Done();
  if (r != ZK_OK) progress->NotifyData(r);
  if (index >= 0) store->ClosePartition();
  if (r != ZK_OK && index >= 0) store->DeletePartition(static_cast<std::uint32_t>(index));
  delete map;
  if (volume) NwVolMgr::releaseVolume(&volume);
  if (r != ZK_OK) DbgPrint("StoreNetWareVolume (%s) failed with error code %lu.\n", name, r);
  return r;
}
