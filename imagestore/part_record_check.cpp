#include "imagestore/part_record_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imagestore/image_codes.h"
#include "imagestore/part_store.h"

namespace zk::imagestore {
namespace {

constexpr std::uint32_t kSectorBytes = 512;
constexpr std::uint32_t kMaxBlockCount = 0xFFFFFFF0u;

// The file-system codes a record carries, as the engine numbers them.
constexpr std::uint32_t kFsFat = 1;
constexpr std::uint32_t kFsFree = 3;
constexpr std::uint32_t kFsExtended = 5;
constexpr std::uint32_t kFsEpbr = 6;
constexpr std::uint32_t kFsBadTable = 8;
constexpr std::uint32_t kFsFat32 = 15;
constexpr std::uint32_t kFsNetWare = 13;
constexpr std::uint32_t kFsUnformatted = 17;
// A partition flag: the record is a NetWare volume, restored as one.
constexpr std::uint32_t kPartFlagVolume = 0x10;
// The largest FAT cluster: 128 sectors (the boot sector keeps the count in a byte, a power of two).
constexpr std::uint32_t kMaxSectorsPerCluster = 128;

std::uint32_t Refuse(char* why, std::uint32_t whyLength, const std::string& text) {
  if (why && whyLength) {
    const std::size_t n = std::min<std::size_t>(whyLength - 1, text.size());
    std::memcpy(why, text.data(), n);
    why[n] = 0;
  }
  return ERR_IMAGE_CORRUPT;
}

std::string Value(const char* what, std::uint64_t value) {
  return std::string(what) + " " + std::to_string(value) + " is not possible";
}

// Type bytes no stored partition can have: an empty entry, an extended container, and the marker
// of a partition whose move was interrupted.
bool IsStorableType(std::uint32_t type) {
  return type != 0 && type <= 0xFF && type != 0x05 && type != 0x0F && type != 0x3C;
}

bool IsStorableFileSystem(std::uint32_t code) {
  return code <= kFsUnformatted && code != kFsFree && code != kFsExtended && code != kFsEpbr && code != kFsBadTable;
}

// `all`: every rule; otherwise the sizes only (sectors, blocks, used blocks), which is what a
// record of the older format carries in our sense.
std::uint32_t CheckFields(PartStore* store, bool all, char* why, std::uint32_t whyLength) {
  auto bad = [&](const std::string& text) { return Refuse(why, whyLength, "its record's " + text); };
  const std::uint32_t sectorSize = store->GetSectorSize();
  const std::uint32_t sectors = store->GetTotalSectors();
  const std::uint32_t perBlock = store->GetSectorsPerBlock();
  const std::uint32_t blocks = store->GetBlockCount();
  const std::uint32_t used = store->GetUsedBlockCount();
  const std::uint32_t fsCode = store->GetFileSystemType();
  if (sectorSize != kSectorBytes) return bad(Value("sector size", sectorSize));
  if (perBlock == 0 || perBlock > PART_RECORD_MAX_SECTORS_PER_BLOCK) return bad(Value("sectors per block", perBlock));
  if (sectors == 0) return bad(Value("sector count", sectors));
  if (blocks == 0 || blocks > kMaxBlockCount) return bad(Value("block count", blocks));
  // Every block starts inside the partition; the last one may be cut short by its end.
  if (std::uint64_t{blocks - 1} * perBlock >= sectors)
    return bad(std::to_string(blocks) + " blocks of " + std::to_string(perBlock) + " sectors do not fit its " +
               std::to_string(sectors) + " sectors");
  if (used > blocks) return bad(std::to_string(used) + " used blocks are more than its " + std::to_string(blocks));
  if (!all) return IMG_OK;
  if (store->GetBitmapMark1() >= blocks) return bad(Value("last used block", store->GetBitmapMark1()));
  if (store->GetBitmapMark2() >= blocks) return bad(Value("end of the fixed area", store->GetBitmapMark2()));
  const std::uint32_t slot = store->GetTableIndex();
  if (slot > 3) return bad(Value("table slot", slot));
  if (!IsStorableFileSystem(fsCode)) return bad(Value("file-system code", fsCode));
  const std::uint32_t type = store->GetPartitionType();
  if (!IsStorableType(type)) return bad(Value("partition type", type));
  // Only a NetWare record can be a NetWare volume: a restore takes the flag's word for the kind.
  if ((store->GetPartFlags() & kPartFlagVolume) && fsCode != kFsNetWare)
    return bad("flags name a NetWare volume, its file-system code " + std::to_string(fsCode) + " does not");
  if (fsCode == kFsFat || fsCode == kFsFat32) {
    const std::uint32_t cluster = store->GetFatParam1(), dataStart = store->GetFatParam2();
    if (cluster == 0 || cluster > kMaxSectorsPerCluster || (cluster & (cluster - 1)) != 0)
      return bad(Value("sectors per cluster", cluster));
    if (dataStart == 0 || dataStart >= sectors) return bad(Value("first data sector", dataStart));
  }
  return IMG_OK;
}

std::uint32_t CheckStreams(PartStore* store, char* why, std::uint32_t whyLength) {
  const std::uint32_t blocks = store->GetBlockCount(), used = store->GetUsedBlockCount();
  const std::uint64_t blockBytes = std::uint64_t{store->GetSectorsPerBlock()} * kSectorBytes;
  store->GotoPartitionSpan();
  std::uint64_t length = 0;
  if (std::uint32_t r = store->OpenUbmapStream(&length)) return r;
  const std::uint64_t mapBytes = (std::uint64_t{blocks} + 7) / 8;
  if (length < mapBytes) {
    store->CloseDataStream();
    return Refuse(why, whyLength, "its bitmap stream is shorter than its " + std::to_string(blocks) + " blocks");
  }
  // The whole bitmap in one buffer (of whole words: an older image gives it only in one piece),
  // and the set bits among its first `blocks`.
  std::vector<std::uint8_t> map(static_cast<std::size_t>((mapBytes + 3) / 4 * 4));
  std::uint64_t done = 0;
  while (done < mapBytes) {
    std::uint32_t got = 0;
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(map.size() - done, 0x40000000));
    if (std::uint32_t r = store->ReadDataStream(map.data() + done, want, &got)) {
      store->CloseDataStream();
      return r;
    }
    if (got == 0 || got > want) break;
    done += got;
  }
  if (done < mapBytes) {
    store->CloseDataStream();
    return Refuse(why, whyLength, "its bitmap stream ends early");
  }
  if (blocks % 8) map[mapBytes - 1] &= static_cast<std::uint8_t>((1u << (blocks % 8)) - 1);
  std::uint64_t set = 0;
  for (std::uint64_t i = 0; i < mapBytes; ++i) set += static_cast<std::uint64_t>(__builtin_popcount(map[i]));
  store->CloseDataStream();
  if (set != used)
    return Refuse(why, whyLength,
                  "its bitmap holds " + std::to_string(set) + " used blocks, its record " + std::to_string(used));
  if (std::uint32_t r = store->OpenUdataStream(&length)) return r;
  store->CloseDataStream();
  if (length != used * blockBytes)
    return Refuse(why, whyLength,
                  "its data stream holds " + std::to_string(length) + " bytes, its " + std::to_string(used) +
                      " used blocks " + std::to_string(used * blockBytes));
  return IMG_OK;
}

// Reads the data stream to its end into one reused buffer: every frame is read, checked and
// dropped, nothing of the partition is held. `progress` (may be null) is told after each piece.
std::uint32_t ReadDataThrough(PartStore* store, PART_READ_PROGRESS progress, void* context, char* why,
                              std::uint32_t whyLength) {
  constexpr std::uint32_t kPiece = 1u << 20;
  std::uint64_t length = 0;
  if (std::uint32_t r = store->OpenUdataStream(&length)) return r;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece)));
  std::uint64_t done = 0;
  std::uint32_t r = IMG_OK;
  while (done < length) {
    std::uint32_t got = 0;
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, kPiece));
    r = store->ReadDataStream(piece.data(), want, &got);
    if (r != IMG_OK) {
      Refuse(why, whyLength, "its data stream cannot be read at byte " + std::to_string(done));
      break;
    }
    if (got == 0 || got > want) {
      r = Refuse(why, whyLength, "its data stream ends at byte " + std::to_string(done) + " of " +
                                     std::to_string(length));
      break;
    }
    done += got;
    if (progress) progress(context, done, length);
  }
  store->CloseDataStream();
  return r;
}

}  // namespace
}  // namespace zk::imagestore

using namespace zk::imagestore;

extern "C" std::uint32_t PartStoreCheckRecord(PartStore* store, char* why, std::uint32_t whyLength) {
  if (why && whyLength) why[0] = 0;
  if (!store) return ERR_IMG_STATE;
  return CheckFields(store, true, why, whyLength);
}

extern "C" std::uint32_t PartStoreCheckPartition(PartStore* store, char* why, std::uint32_t whyLength) {
  if (why && whyLength) why[0] = 0;
  if (!store) return ERR_IMG_STATE;
  if (std::uint32_t r = CheckFields(store, store->IsNativeFormat() != 0, why, whyLength)) return r;
  return CheckStreams(store, why, whyLength);
}

extern "C" std::uint32_t PartStoreReadPartitionData(PartStore* store, PART_READ_PROGRESS progress, void* context,
                                                    char* why, std::uint32_t whyLength) {
  if (std::uint32_t r = PartStoreCheckPartition(store, why, whyLength)) return r;
  return ReadDataThrough(store, progress, context, why, whyLength);
}
