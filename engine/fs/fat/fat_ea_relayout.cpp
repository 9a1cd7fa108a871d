// The two passes over a copy of the OS/2 extended-attribute file that a change of cluster size
// needs. The file counts in clusters: its header's 240 group bases (word 16, the first base, is also
// the number of clusters header and table take) and its table of 16-bit entries, 128 to a group,
// each the cluster offset of one attribute set relative to its group's base (0xFFFF: free).
//
// Before the switch every set, and the header with its table, is padded to a whole number of new
// clusters and the numbers are converted to new clusters; after the switch the padding that a set
// does not need is freed again. The passes work on a copy, so the file itself stays whole until
// the copy replaces it. Each pass writes the file's contents first, then the FAT and the entry
// when the file grows, the entry before the FAT when it shrinks.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_names.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_relayout.h"
#include "foundation/endian.h"

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kBasesOffset = 32;
constexpr std::uint32_t kGroups = 240;
constexpr std::uint32_t kPerGroup = 128;
constexpr std::uint32_t kSetLengthOffset = 26;
constexpr std::uint16_t kFree = 0xFFFF;

constexpr char kEaName[] = "\\EA DATA. SF";
constexpr char kCopyName[] = "\\^DATA.MAG";

// 0 when the file is there, ERR_NAME_NOT_FOUND when it is not, else the lookup's error.
ZKRESULT Probe(FAT_FILESYSTEM* v, const char* path) {
  FAT_FILE_HANDLE* h = nullptr;
  const ZKRESULT r = v->FileOpen(path, &h, FAT_MASK_ANY);
  delete h;
  return r;
}

struct EA_FILE {
  std::unique_ptr<FAT_FILE_HANDLE> handle;
  std::vector<std::uint32_t> chain;
  std::uint8_t header[kSector] = {};
  std::vector<std::uint16_t> table;

  std::uint32_t Base(std::uint32_t g) const { return zk::LoadLE16(header + kBasesOffset + 2 * g); }
  void SetBase(std::uint32_t g, std::uint32_t v) {
    zk::StoreLE16(header + kBasesOffset + 2 * g, static_cast<std::uint16_t>(v));
  }
  bool Used(std::uint32_t h) const { return table[h] != kFree && Base(h / kPerGroup) != kFree; }
  std::uint32_t Offset(std::uint32_t h) const { return Base(h / kPerGroup) + table[h]; }
  std::uint32_t Entries() const { return std::min<std::uint32_t>(static_cast<std::uint32_t>(table.size()), kGroups * kPerGroup); }

  // Every later group base and every later entry of h's group moves by delta.
  void ShiftAfter(std::uint32_t h, std::int64_t delta) {
    const std::uint32_t g = h / kPerGroup;
    for (std::uint32_t k = g + 1; k < kGroups; ++k)
      if (Base(k) != kFree) SetBase(k, static_cast<std::uint32_t>(Base(k) + delta));
    for (std::uint32_t j = h + 1; j < std::min(Entries(), (g + 1) * kPerGroup); ++j)
      if (table[j] != kFree) table[j] = static_cast<std::uint16_t>(table[j] + delta);
  }
};

std::string RootPath(const char* name) { return name[0] == '\\' ? std::string(name) : "\\" + std::string(name); }

// Opens the file and reads its chain, header and table; the table must lie in the chain.
ZKRESULT LoadEaFile(FAT_FILESYSTEM* v, const char* name, EA_FILE* f) {
  FAT_FILE_HANDLE* raw = nullptr;
  if (ZKRESULT r = v->FileOpen(RootPath(name).c_str(), &raw, FAT_MASK_ANY)) return r;
  f->handle.reset(raw);
  const std::uint32_t last = v->GetLastCluster();
  for (std::uint32_t c = raw->GetStartCluster(); c >= 2 && c <= last; c = v->GetNextCluster(c)) {
    if (f->chain.size() > v->GetClusterCount()) return ERR_FAT_CHAIN;
    f->chain.push_back(c);
  }
  if (f->chain.empty()) return ERR_EA_CHAIN_SHORT;
  const std::uint32_t cb = v->GetClusterBytes();
  std::vector<std::uint8_t> cluster(cb);
  if (ZKRESULT r = v->ReadCluster(f->chain[0], cluster.data())) return r;
  std::memcpy(f->header, cluster.data(), kSector);
  const std::uint32_t clusters = f->Base(0);
  if (clusters == 0 || clusters == kFree || clusters > f->chain.size() ||
      std::uint64_t{clusters} * cb <= kSector)
    return ERR_EA_CHAIN_SHORT;
  std::vector<std::uint8_t> bytes(std::size_t{clusters} * cb);
  std::memcpy(bytes.data(), cluster.data(), cb);
  for (std::uint32_t i = 1; i < clusters; ++i)
    if (ZKRESULT r = v->ReadCluster(f->chain[i], bytes.data() + std::size_t{i} * cb)) return r;
  f->table.resize((bytes.size() - kSector) / 2);
  for (std::size_t i = 0; i < f->table.size(); ++i) f->table[i] = zk::LoadLE16(&bytes[kSector + 2 * i]);
  return ZK_OK;
}

// Clusters of each used set: up to the next used set's offset, the last one up to header word
// 255. A set that would reach past the chain makes the table unusable.
ZKRESULT SetLengths(const EA_FILE& f, std::vector<std::uint32_t>* length) {
  length->assign(f.Entries(), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> used;  // offset, entry
  for (std::uint32_t h = 0; h < f.Entries(); ++h)
    if (f.Used(h)) used.emplace_back(f.Offset(h), h);
  std::sort(used.begin(), used.end());
  const std::uint32_t end = f.Base(kGroups - 1);
  for (std::size_t i = 0; i < used.size(); ++i) {
    std::uint32_t next = end;
    for (std::size_t j = i + 1; j < used.size(); ++j)
      if (used[j].first > used[i].first) {
        next = used[j].first;
        break;
      }
    if (next == kFree || next <= used[i].first) next = static_cast<std::uint32_t>(f.chain.size());
    if (next > f.chain.size()) return ERR_EA_CHAIN_SHORT;
    (*length)[used[i].second] = next - used[i].first;
  }
  return ZK_OK;
}

// Puts `count` new clusters filled with `fill` into the chain after its `after`th cluster.
ZKRESULT InsertClusters(FAT_FILESYSTEM* v, EA_FILE* f, std::uint32_t after, std::uint32_t count, std::uint8_t fill) {
  if (count == 0) return ZK_OK;
  if (after >= f->chain.size()) return ERR_EA_CHAIN_SHORT;
  std::vector<std::uint8_t> content(v->GetClusterBytes(), fill);
  std::vector<std::uint32_t> fresh;
  std::uint32_t search = 2;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t c = v->GetNextFreeCluster(search);
    if (c < 2 || c > v->GetLastCluster() || std::find(fresh.begin(), fresh.end(), c) != fresh.end()) {
      for (std::uint32_t t : fresh) v->SetNextCluster(t, 0, 0);
      return ERR_NO_DISK_SPACE;
    }
    if (ZKRESULT r = v->WriteCluster(c, content.data())) return r;
    v->SetNextCluster(c, FAT_EOC, 0);  // taken, so that the search goes on past it
    fresh.push_back(c);
    search = c + 1;
  }
  const std::uint32_t prev = f->chain[after];
  const std::uint32_t next = v->GetNextCluster(prev);
  for (std::uint32_t i = 0; i + 1 < count; ++i) v->SetNextCluster(fresh[i], fresh[i + 1], 0);
  v->SetNextCluster(fresh.back(), next, 0);
  v->SetNextCluster(prev, fresh.front(), 0);
  f->chain.insert(f->chain.begin() + after + 1, fresh.begin(), fresh.end());
  return ZK_OK;
}

// Takes the chain's clusters first .. first + count - 1 out of it and frees them.
void RemoveClusters(FAT_FILESYSTEM* v, EA_FILE* f, std::uint32_t first, std::uint32_t count) {
  if (count == 0 || first == 0 || first + count > f->chain.size()) return;
  const std::uint32_t next = first + count < f->chain.size() ? f->chain[first + count] : FAT_EOC;
  v->SetNextCluster(f->chain[first - 1], next, 0);
  for (std::uint32_t i = first; i < first + count; ++i) v->SetNextCluster(f->chain[i], 0, 0);
  f->chain.erase(f->chain.begin() + first, f->chain.begin() + first + count);
}

// Writes the header and the table into the file's first `clusters` clusters.
ZKRESULT WriteHeaderAndTable(FAT_FILESYSTEM* v, const EA_FILE& f, std::uint32_t clusters) {
  const std::uint32_t cb = v->GetClusterBytes();
  if (clusters > f.chain.size()) return ERR_EA_CHAIN_SHORT;
  std::vector<std::uint8_t> bytes(std::size_t{clusters} * cb, 0xFF);
  std::memcpy(bytes.data(), f.header, kSector);
  const std::size_t room = (bytes.size() - kSector) / 2;
  for (std::size_t i = 0; i < std::min(room, f.table.size()); ++i) zk::StoreLE16(&bytes[kSector + 2 * i], f.table[i]);
  for (std::uint32_t i = 0; i < clusters; ++i)
    if (ZKRESULT r = v->WriteCluster(f.chain[i], bytes.data() + std::size_t{i} * cb)) return r;
  return ZK_OK;
}

ZKRESULT SetSizeToChain(FAT_FILESYSTEM* v, EA_FILE* f) {
  zk::StoreLE32(f->handle->entry.size, static_cast<std::uint32_t>(f->chain.size() * v->GetClusterBytes()));
  return v->WriteEntry(f->handle.get());
}

}  // namespace

ZKRESULT FAT_FILESYSTEM::RepackEaFile(const char* name, std::uint32_t newSectorsPerCluster) {
  if (!name || !info_ || !info_->fat || newSectorsPerCluster == 0 ||
      (newSectorsPerCluster & (newSectorsPerCluster - 1)) != 0)
    return ERR_INVALID_PARAMETER;
  const std::uint32_t spc = info_->sectorsPerCluster;
  const bool merge = newSectorsPerCluster > spc;
  const std::uint32_t ratio = merge ? newSectorsPerCluster / spc : spc / newSectorsPerCluster;
  if ((merge ? ratio * spc : ratio * newSectorsPerCluster) != (merge ? newSectorsPerCluster : spc))
    return ERR_INVALID_PARAMETER;
  EA_FILE f;
  if (ZKRESULT r = LoadEaFile(this, name, &f)) return r;
  if (ratio == 1) return ZK_OK;
  std::vector<std::uint32_t> length;
  if (ZKRESULT r = SetLengths(f, &length)) return r;
  std::uint32_t tableClusters = f.Base(0);
  if (merge) {
    // Header and table to a whole number of new clusters (the new table room is free entries).
    const std::uint32_t pad = (ratio - tableClusters % ratio) % ratio;
    if (ZKRESULT r = InsertClusters(this, &f, tableClusters - 1, pad, 0xFF)) return r;
    for (std::uint32_t g = 1; g < kGroups; ++g)
      if (f.Base(g) != kFree) f.SetBase(g, f.Base(g) + pad);
    tableClusters += pad;
    f.SetBase(0, tableClusters);
    f.table.resize((std::size_t{tableClusters} * GetClusterBytes() - kSector) / 2, kFree);
    // Every set to a whole number of new clusters, its padding behind it.
    for (std::uint32_t h = 0; h < f.Entries(); ++h) {
      if (!f.Used(h) || length[h] % ratio == 0) continue;
      const std::uint32_t extra = ratio - length[h] % ratio;
      if (ZKRESULT r = InsertClusters(this, &f, f.Offset(h) + length[h] - 1, extra, 0)) return r;
      f.ShiftAfter(h, extra);
    }
    for (std::uint32_t g = 0; g < kGroups; ++g)
      if (f.Base(g) != kFree) f.SetBase(g, f.Base(g) / ratio);
    for (std::uint32_t h = 0; h < f.Entries(); ++h)
      if (f.table[h] != kFree) f.table[h] = static_cast<std::uint16_t>(f.table[h] / ratio);
  } else {
    for (std::uint32_t g = 0; g < kGroups; ++g)
      if (f.Base(g) != kFree && std::uint64_t{f.Base(g)} * ratio >= kFree) return ERR_EA_CHAIN_SHORT;
    for (std::uint32_t g = 0; g < kGroups; ++g)
      if (f.Base(g) != kFree) f.SetBase(g, f.Base(g) * ratio);
    for (std::uint32_t h = 0; h < f.Entries(); ++h)
      if (f.table[h] != kFree) f.table[h] = static_cast<std::uint16_t>(f.table[h] * ratio);
  }
  // The header and table go back into the clusters they take now, still counted in present clusters.
  if (ZKRESULT r = WriteHeaderAndTable(this, f, tableClusters)) return r;
  if (ZKRESULT r = FlushFat()) return r;
  return SetSizeToChain(this, &f);
}

ZKRESULT FAT_FILESYSTEM::TrimEaFile(const char* name) {
  if (!name || !info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  EA_FILE f;
  if (ZKRESULT r = LoadEaFile(this, name, &f)) return r;
  std::vector<std::uint32_t> length;
  if (ZKRESULT r = SetLengths(f, &length)) return r;
  const std::uint32_t cb = GetClusterBytes();
  std::vector<std::uint8_t> cluster(cb);
  for (std::uint32_t h = 0; h < f.Entries(); ++h) {
    if (!f.Used(h)) continue;
    const std::uint32_t at = f.Offset(h);
    if (at >= f.chain.size()) return ERR_EA_CHAIN_SHORT;
    if (ZKRESULT r = ReadCluster(f.chain[at], cluster.data())) return r;
    const std::uint32_t bytes = kSetLengthOffset + zk::LoadLE16(&cluster[kSetLengthOffset]);
    const std::uint32_t needed = (bytes + cb - 1) / cb;
    if (length[h] <= needed) continue;
    const std::uint32_t surplus = length[h] - needed;
    RemoveClusters(this, &f, at + needed, surplus);
    f.ShiftAfter(h, -static_cast<std::int64_t>(surplus));
  }
  if (ZKRESULT r = WriteHeaderAndTable(this, f, f.Base(0))) return r;
  if (ZKRESULT r = SetSizeToChain(this, &f)) return r;
  return FlushFat();
}

ZKRESULT FAT_FILESYSTEM::PrepareEaCopy(std::uint32_t newSectorsPerCluster, bool* made) {
  if (made) *made = false;
  ZKRESULT ea = Probe(this, kEaName);
  const ZKRESULT copy = Probe(this, kCopyName);
  if (ea != ZK_OK && ea != ERR_NAME_NOT_FOUND) return ea;
  if (copy != ZK_OK && copy != ERR_NAME_NOT_FOUND) return copy;
  if (copy == ZK_OK) {
    if (ea == ZK_OK) {
      // A copy left by a run that stopped before its switch: the file itself is the valid one.
      if (ZKRESULT r = FileDelete(kCopyName, FAT_MASK_ANY)) return r;
    } else {
      // A run that stopped between putting the file away and renaming its re-laid copy: the copy
      // already fits the volume and is the file.
      if (ZKRESULT r = FileRename(kCopyName, kEaName, FAT_MASK_ANY)) return r;
      ea = ZK_OK;
    }
  }
  if (ea != ZK_OK) return ZK_OK;  // no attribute file: nothing to re-lay
  if (ZKRESULT r = FileCopy(kEaName, kCopyName, FAT_MASK_ANY)) return r;
  if (ZKRESULT r = RepackEaFile(kCopyName, newSectorsPerCluster)) return r;
  if (made) *made = true;
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::InstallEaCopy() {
  if (ZKRESULT r = TrimEaFile(kCopyName)) return r;
  if (ZKRESULT r = FileDelete(kEaName, FAT_MASK_ANY); r != ZK_OK && r != ERR_NAME_NOT_FOUND) return r;
  return FileRename(kCopyName, kEaName, FAT_MASK_ANY);
}
