// The OS/2 extended-attribute file "EA DATA. SF" of a FAT12/16 volume: its header of group bases,
// its handle table and the records the handles lead to. Every size read from the file is checked
// against the file before it is used.
#include <cstring>
#include <memory>
#include <vector>

#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"

namespace {

constexpr std::uint32_t kEaHeaderBytes = 512;
constexpr std::uint32_t kEaBasesOffset = 32;
constexpr std::uint32_t kEaGroups = 240;
constexpr std::uint32_t kEaHandlesPerGroup = 128;
constexpr std::uint32_t kEaRecordLengthOffset = 26;
constexpr std::uint16_t kEaUnused = 0xFFFF;

}  // namespace

struct FAT_FILESYSTEM::EA_STATE {
  std::unique_ptr<FAT_FILE_HANDLE> file;
  std::uint32_t size = 0;
  std::uint8_t header[kEaHeaderBytes] = {};
  std::vector<std::uint16_t> table;
  std::uint16_t Base(std::uint32_t group) const { return zk::LoadLE16(header + kEaBasesOffset + 2 * group); }
};

void FAT_FILESYSTEM::FreeEaState(EA_STATE* state) { delete state; }

ZKRESULT FAT_FILESYSTEM::OpenEaFile() {
  eaState_.reset();
  FAT_FILE_HANDLE* raw = nullptr;
  if (ZKRESULT r = wFileOpen(u"\\EA DATA. SF", &raw, FAT_MASK_ANY)) return r;
  std::unique_ptr<EA_STATE, void (*)(EA_STATE*)> state(new EA_STATE, &FreeEaState);
  state->file.reset(raw);
  state->size = raw->GetSize();
  if (state->size < kEaHeaderBytes) return ERR_FAT_PAST_END;
  if (ZKRESULT r = Read(raw, state->header, kEaHeaderBytes)) return r;
  // The first base is the length of header and table in clusters; both must lie in the file.
  const std::uint64_t tableEnd = std::uint64_t{GetClusterBytes()} * state->Base(0);
  if (tableEnd <= kEaHeaderBytes || tableEnd > state->size) return ERR_FAT_PAST_END;
  state->table.resize((tableEnd - kEaHeaderBytes) / 2);
  std::vector<std::uint8_t> bytes(state->table.size() * 2);
  if (ZKRESULT r = Read(raw, bytes.data(), static_cast<std::uint32_t>(bytes.size()))) return r;
  for (std::size_t i = 0; i < state->table.size(); ++i) state->table[i] = zk::LoadLE16(&bytes[2 * i]);
  eaState_ = std::move(state);
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::GetEaOffset(std::uint32_t h, std::uint32_t* clusterOffset) {
  if (!clusterOffset) return ERR_INVALID_PARAMETER;
  if (!eaState_) return ERR_FAT_NO_PATH;
  if (h >= eaState_->table.size() || h / kEaHandlesPerGroup >= kEaGroups) return ERR_EA_HANDLE_RANGE;
  const std::uint16_t base = eaState_->Base(h / kEaHandlesPerGroup);
  if (eaState_->table[h] == kEaUnused || base == kEaUnused) return ERR_EA_HANDLE_UNUSED;
  *clusterOffset = std::uint32_t{eaState_->table[h]} + base;
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::ReadEa(std::uint32_t h, void* buffer, std::uint32_t size) {
  if (!buffer) return ERR_INVALID_PARAMETER;
  if (!eaState_) OpenEaFile();
  if (!eaState_) return ERR_FAT_NO_PATH;
  std::uint32_t offset = 0;
  if (ZKRESULT r = GetEaOffset(h, &offset)) return r;
  FAT_FILE_HANDLE* file = eaState_->file.get();
  const std::uint64_t at = std::uint64_t{offset} * GetClusterBytes();
  if (at + kEaRecordLengthOffset + 2 > eaState_->size) return ERR_FAT_PAST_END;
  if (ZKRESULT r = Seek(file, static_cast<std::uint32_t>(at))) return r;
  const std::uint32_t first = static_cast<std::uint32_t>(std::min<std::uint64_t>(GetClusterBytes(), eaState_->size - at));
  std::vector<std::uint8_t> cluster(first);
  if (ZKRESULT r = Read(file, cluster.data(), first)) return r;
  const std::uint32_t record = kEaRecordLengthOffset + zk::LoadLE16(&cluster[kEaRecordLengthOffset]);
  if (size < record) return ERR_EA_BUFFER_SMALL;
  // A record longer than what was read goes on behind it; Read refuses what lies past the file.
  std::memcpy(buffer, cluster.data(), std::min(record, first));
  if (record > first) return Read(file, static_cast<std::uint8_t*>(buffer) + first, record - first);
  return ZK_OK;
}
