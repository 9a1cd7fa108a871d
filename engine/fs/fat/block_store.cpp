/*
 * Keeps the contents of numbered blocks in memory, so that they can be looked up, renumbered,
 * deleted and walked in ascending order. SYSTEM_BLOCKS copies content into large chunks and puts a
 * descriptor for it in the newest BLOCK_TABLE; a bitmap tells which numbers exist across the
 * tables. Each table is an array sorted by block number, with remembered positions that shorten
 * lookups. FindBlock leaves the table of its hit in lastTable_, and deleting and renumbering go on
 * from there. A descriptor pointer from a lookup holds only until its table next changes, since
 * entries shift within the array.
 */
#include "engine/fs/fat/block_store.h"

#include <cstring>

#include "foundation/debug_log.h"

// Data without BLOCK_OWNS_DATA lies in a chunk or with the caller and is left alone. Clearing
// pointer and flag makes a second call on the same descriptor harmless.
void FreeOwnedData(BLOCK_DESCRIPTOR* d) {
  if (d && (d->flags & BLOCK_OWNS_DATA) && d->data) zkFreeMemory(d->data);
  if (d && (d->flags & BLOCK_OWNS_DATA)) {
    d->data = nullptr;
    d->flags &= ~BLOCK_OWNS_DATA;
  }
}

// ---- BLOCK_TABLE ----

BLOCK_TABLE::BLOCK_TABLE(std::uint32_t capacity) {
  DbgPrint("Creating BLOCK_TABLE with %d available entries.", capacity);
  void* p = nullptr;
  // With no capacity or no memory pTable stays null; AddEntry then answers ERR_TABLE_FULL and
  // FindEntry finds nothing.
  if (capacity && zkGetMemory(std::size_t{capacity} * sizeof(BLOCK_DESCRIPTOR), &p) == ZK_OK) {
    pTable = static_cast<BLOCK_DESCRIPTOR*>(p);
    capacity_ = capacity;
    for (std::uint32_t i = 0; i < capacity; ++i) new (pTable + i) BLOCK_DESCRIPTOR();
  } else {
    DbgPrint("No memory for pTable when Creating BLOCK_TABLE.");
  }
}

BLOCK_TABLE::~BLOCK_TABLE() {
  if (!pTable) {
    DbgPrint("BLOCK_TABLE destructor - NULL table entry found.");
    return;
  }
  DbgPrint("Destroying BLOCK_TABLE with %d used entries.", used_);
  for (std::uint32_t i = 0; i < used_; ++i) FreeOwnedData(pTable + i);
  zkFreeMemory(pTable);
}

// Index of the first entry whose number is not below n, or used_ if there is none: with 3, 7, 9 in
// the table, 8 gives 2 and 10 gives 3.
std::uint32_t BLOCK_TABLE::LowerBound(std::uint32_t n) const {
  std::uint32_t lo = 0, hi = used_;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (pTable[mid].blockNumber < n) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The bounds come from the two ends of the sorted array, so this must follow each change to it. An
// empty table gets a lowest above its highest, a range that no number fits.
void BLOCK_TABLE::RefreshBounds() {
  lowest_ = used_ ? pTable[0].blockNumber : 0xFFFFFFFF;
  highest_ = used_ ? pTable[used_ - 1].blockNumber : 0;
}

// Copies the descriptor, and with it the duty to free owned data; on an error that duty stays with
// the caller.
ZKRESULT BLOCK_TABLE::AddEntry(const BLOCK_DESCRIPTOR* d) {
  if (!d) return ERR_INVALID_PARAMETER;
  if (!pTable || used_ >= capacity_) return ERR_TABLE_FULL;
  const std::uint32_t n = d->blockNumber;
  std::uint32_t at = used_;
  // A number above the highest is appended without a search. The test of used_ is needed because
  // highest_ is 0 in an empty table, which block 0 would otherwise match.
  if (used_ != 0 && n <= highest_) {
    at = LowerBound(n);
    if (at < used_ && pTable[at].blockNumber == n) {
      DbgPrint("AddEntry Error: block %d already exists", n);
      return ERR_BLOCK_EXISTS;
    }
    std::memmove(static_cast<void*>(pTable + at + 1), pTable + at, (used_ - at) * sizeof(BLOCK_DESCRIPTOR));
  }
  pTable[at] = *d;
  // The old cursor follows its entry when the insertion moves it: with the cursor at 4 and an
  // insertion at 2, that entry is now at 5.
  previousCursor_ = (used_ != 0 && cursor_ >= at && at != used_) ? cursor_ + 1 : cursor_;
  cursor_ = at;
  ++used_;
  RefreshBounds();
  return ZK_OK;
}

ZKRESULT BLOCK_TABLE::FindEntry(std::uint32_t n, BLOCK_DESCRIPTOR** out) {
  if (!out) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!pTable || used_ == 0 || n < lowest_ || n > highest_) return ERR_BLOCK_NOT_FOUND;
  // Lookups mostly walk the blocks in order: the last hit and its neighbours come first.
  auto hit = [&](std::uint32_t i) {
    previousCursor_ = cursor_;
    cursor_ = i;
    *out = pTable + i;
    return ZK_OK;
  };
  // Cursors are only hints: each is checked against used_ and the number compared, so one left
  // outdated costs a binary search, not a wrong hit.
  if (cursor_ < used_ && pTable[cursor_].blockNumber == n) return hit(cursor_);
  if (previousCursor_ < used_ && pTable[previousCursor_].blockNumber == n) return hit(previousCursor_);
  if (cursor_ + 1 < used_ && pTable[cursor_ + 1].blockNumber == n) return hit(cursor_ + 1);
  if (cursor_ > 0 && cursor_ - 1 < used_ && pTable[cursor_ - 1].blockNumber == n) return hit(cursor_ - 1);
  const std::uint32_t i = LowerBound(n);
  if (i < used_ && pTable[i].blockNumber == n) return hit(i);
  return ERR_BLOCK_NOT_FOUND;
}

ZKRESULT BLOCK_TABLE::DeleteEntry(std::uint32_t n) {
  BLOCK_DESCRIPTOR* d = nullptr;
  const ZKRESULT r = FindEntry(n, &d);
  if (r != ZK_OK) {
    DbgPrint("BLOCK_TABLE DeleteEntry: %d entry not found.", n);
    return r;
  }
  // Must come before the move below, which overwrites this descriptor and the only pointer to its
  // owned data.
  FreeOwnedData(d);
  const std::uint32_t i = static_cast<std::uint32_t>(d - pTable);
  std::memmove(static_cast<void*>(pTable + i), pTable + i + 1, (used_ - i - 1) * sizeof(BLOCK_DESCRIPTOR));
  --used_;
  // A stale copy past the end must never look like a live block.
  pTable[used_] = BLOCK_DESCRIPTOR();
  pTable[used_].blockNumber = 0xFFFFFFFF;
  cursor_ = previousCursor_ = 0;
  RefreshBounds();
  return ZK_OK;
}

// Renumbers in place, then swaps the entry along until the order holds again: 12 becoming 5 in 3,
// 7, 9, 12 passes 9 and 7 and gives 3, 5, 7, 9. A newNumber already in use is not detected here;
// SYSTEM_BLOCKS rules it out through its bitmap first.
ZKRESULT BLOCK_TABLE::ChangeBlockNumber(std::uint32_t oldNumber, std::uint32_t newNumber) {
  BLOCK_DESCRIPTOR* d = nullptr;
  const ZKRESULT r = FindEntry(oldNumber, &d);
  if (r != ZK_OK) {
    DbgPrint("BLOCK_TABLE ChangeBlockNumber: %d entry not found.", oldNumber);
    return r;
  }
  std::uint32_t i = static_cast<std::uint32_t>(d - pTable);
  pTable[i].blockNumber = newNumber;
  while (i > 0 && pTable[i - 1].blockNumber > newNumber) {
    std::swap(pTable[i - 1], pTable[i]);
    --i;
  }
  while (i + 1 < used_ && pTable[i + 1].blockNumber < newNumber) {
    std::swap(pTable[i + 1], pTable[i]);
    ++i;
  }
  cursor_ = i;
  previousCursor_ = 0;
  RefreshBounds();
  return ZK_OK;
}

// ---- SYSTEM_BLOCKS ----

SYSTEM_BLOCKS::SYSTEM_BLOCKS(std::uint32_t mapSize) : mapSize_(mapSize) {
  void* p = nullptr;
  if (zkGetMemory(kMaxChunks * sizeof(std::uint8_t*), &p) == ZK_OK) chunks_ = static_cast<std::uint8_t**>(p);
  p = nullptr;
  if (zkGetMemory(kMaxTables * sizeof(BLOCK_TABLE*), &p) == ZK_OK) tables_ = static_cast<BLOCK_TABLE**>(p);
  InitBlocks();
}

SYSTEM_BLOCKS::~SYSTEM_BLOCKS() {
  FreeBlocks();
  if (chunks_) zkFreeMemory(chunks_);
  if (tables_) zkFreeMemory(tables_);
}

// Sets the counts to zero without freeing anything, so it may run only on a new object or after
// FreeBlocks. Without a bitmap, blockMap_ stays null and adding or finding a block returns
// ERR_OUT_OF_MEMORY.
void SYSTEM_BLOCKS::InitBlocks() {
  blockCount_ = chunkCount_ = tableCount_ = lastTable_ = 0;
  currentChunk_ = nullptr;
  chunkUsed_ = 0;
  blockMap_ = new Bitmap;
  if (blockMap_ && blockMap_->Create(mapSize_, 0) != ZK_OK) {
    delete blockMap_;
    blockMap_ = nullptr;
  }
}

void SYSTEM_BLOCKS::FreeBlocks() {
  for (std::uint32_t i = 0; i < tableCount_; ++i) delete tables_[i];
  tableCount_ = 0;
  for (std::uint32_t i = 0; i < chunkCount_; ++i) zkFreeMemory(chunks_[i]);
  chunkCount_ = 0;
  currentChunk_ = nullptr;
  chunkUsed_ = 0;
  delete blockMap_;
  blockMap_ = nullptr;
  blockCount_ = 0;
  lastTable_ = 0;
}

// Drops the blocks but keeps mapSize_, including any growth since construction.
void SYSTEM_BLOCKS::ResetBlocks() {
  FreeBlocks();
  InitBlocks();
}

ZKRESULT SYSTEM_BLOCKS::SetMapSize(std::uint32_t count) {
  if (!blockMap_) return ERR_OUT_OF_MEMORY;
  const ZKRESULT r = blockMap_->SetBitCount(count);
  if (r == ZK_OK) mapSize_ = count;
  return r;
}

// Replaces all-zero content by a flag, so that it takes no chunk space. Only the first entryCount
// 4-byte words count, limited to dataSize: 100 entries in 512 bytes means 400 bytes are examined.
// Missing content, or an entryCount of 0, also passes as zero.
bool SYSTEM_BLOCKS::CompressBlockData(BLOCK_DESCRIPTOR* d, std::uint32_t) {
  bool zero = d->data == nullptr;
  if (!zero) {
    const std::uint32_t words = std::min<std::uint32_t>(d->entryCount, d->dataSize / 4);
    const auto* w = static_cast<const std::uint8_t*>(d->data);
    zero = true;
    for (std::uint32_t i = 0; i < words * 4 && zero; ++i) zero = w[i] == 0;
  }
  if (!zero) return false;
  FreeOwnedData(d);
  d->flags |= BLOCK_ALL_ZERO;
  d->data = nullptr;
  d->dataSize = 0;
  return true;
}

// Fills the buffer only for a block flagged as all zero; false tells the caller to copy the data
// itself.
bool SYSTEM_BLOCKS::UncompressBlockData(BLOCK_DESCRIPTOR* d, void* buffer, std::uint32_t length) {
  if (!(d->flags & BLOCK_ALL_ZERO)) return false;
  std::memset(buffer, 0, length);
  return true;
}

// Blocks are packed one after another and never split: if 300 bytes are left for a block of 512, a
// new chunk is begun and the 300 stay unused. Space is not reclaimed block by block; chunks go
// only in FreeBlocks.
ZKRESULT SYSTEM_BLOCKS::StoreInChunk(BLOCK_DESCRIPTOR* d) {
  if (!chunks_) return ERR_OUT_OF_MEMORY;
  if (!currentChunk_ || kChunkBytes - chunkUsed_ < d->dataSize) {
    if (chunkCount_ >= kMaxChunks) return ERR_STORE_FULL;
    void* p = nullptr;
    if (zkGetMemory(kChunkBytes, &p) != ZK_OK) return ERR_OUT_OF_MEMORY;
    currentChunk_ = static_cast<std::uint8_t*>(p);
    chunks_[chunkCount_++] = currentChunk_;
    chunkUsed_ = 0;
  }
  if (!d->data) return ERR_INVALID_PARAMETER;
  std::uint8_t* at = currentChunk_ + chunkUsed_;
  std::memcpy(at, d->data, d->dataSize);
  chunkUsed_ += d->dataSize;
  // Content that the subclass made for this block alone is replaced by the chunk's copy.
  FreeOwnedData(d);
  d->data = at;
  return ZK_OK;
}

ZKRESULT SYSTEM_BLOCKS::NewTable() {
  if (!tables_ || tableCount_ >= kMaxTables) return ERR_STORE_FULL;
  BLOCK_TABLE* t = new BLOCK_TABLE(kTableCapacity);
  if (!t) return ERR_STORE_FULL;
  tables_[tableCount_++] = t;
  return ZK_OK;
}

// With ADD_KEEP_POINTER nonzero content is not copied, so the caller's buffer must outlive the
// block. *stored becomes true only when a chunk took a copy; it stays false for all-zero content
// too.
ZKRESULT SYSTEM_BLOCKS::AddBlock(std::uint32_t n, const void* content, std::int16_t type, std::uint16_t entryCount,
                                 std::uint32_t addFlags, bool* stored) {
  if (stored) *stored = false;
  if (!blockMap_) return ERR_OUT_OF_MEMORY;
  if (blockMap_->IsSet(n)) {
    DbgPrint("AddBlock Error: block %d already exists", n);
    return ERR_BLOCK_EXISTS;
  }
  BLOCK_DESCRIPTOR d;
  d.blockNumber = n;
  d.data = const_cast<void*>(content);
  d.flags = (addFlags & ADD_FROM_DISK) ? 0 : BLOCK_MODIFIED;
  d.type = type;
  d.dataSize = blockSize_;
  d.entryCount = entryCount;
  CompressBlockData(&d, addFlags);

  bool inChunk = false;
  if (!(addFlags & ADD_KEEP_POINTER) && d.dataSize != 0) {
    const ZKRESULT r = StoreInChunk(&d);
    if (r != ZK_OK) {
      FreeOwnedData(&d);
      return r;
    }
    inChunk = true;
  }
  if (n >= mapSize_) {
    const ZKRESULT r = SetMapSize(n + 1);
    if (r != ZK_OK) {
      FreeOwnedData(&d);
      return r;
    }
  }
  ZKRESULT r = tableCount_ ? ZK_OK : NewTable();
  if (r == ZK_OK) {
    r = tables_[tableCount_ - 1]->AddEntry(&d);
    // Only the newest table is tried, so room freed by deletions in older ones is not used again.
    // A fresh table gets one attempt.
    if (r == ERR_TABLE_FULL) {
      r = NewTable();
      if (r == ZK_OK) r = tables_[tableCount_ - 1]->AddEntry(&d);
    }
  }
  if (r != ZK_OK) {
    FreeOwnedData(&d);
    return r;
  }
  // Count and bit change only once a table holds the entry, so a failed add leaves the number
  // free.
  ++blockCount_;
  blockMap_->SetBit(n);
  if (stored) *stored = inChunk;
  return ZK_OK;
}

ZKRESULT SYSTEM_BLOCKS::FindBlock(std::uint32_t n, BLOCK_DESCRIPTOR** out) {
  if (!out) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!blockMap_) return ERR_OUT_OF_MEMORY;
  if (blockCount_ == 0 || !blockMap_->IsSet(n)) return ERR_BLOCK_NOT_FOUND;
  // Tables fill in order of arrival, so their number ranges may overlap and each may have to be
  // asked. The search starts at the last hit: with three tables and lastTable_ 2 the order is 2,
  // 0, 1.
  for (std::uint32_t i = 0; i < tableCount_; ++i) {
    const std::uint32_t t = (i + lastTable_) % tableCount_;
    if (tables_[t]->FindEntry(n, out) == ZK_OK) {
      lastTable_ = t;
      return ZK_OK;
    }
  }
  DbgPrint("FindBlock Error: Block bitmap inconsistant");
  return ERR_BLOCK_NOT_FOUND;
}

ZKRESULT SYSTEM_BLOCKS::GetBlockData(std::uint32_t n, void* buffer, std::uint32_t length) {
  if (!buffer) return ERR_INVALID_PARAMETER;
  BLOCK_DESCRIPTOR* d = nullptr;
  const ZKRESULT r = FindBlock(n, &d);
  if (r != ZK_OK) return r;
  if (UncompressBlockData(d, buffer, length)) return ZK_OK;
  const std::uint32_t take = std::min<std::uint32_t>(length, d->dataSize);
  if (take && d->data) std::memcpy(buffer, d->data, take);
  // A request longer than the stored data is padded: 1024 bytes from a block of 512 end in 512
  // zeros.
  std::memset(static_cast<std::uint8_t*>(buffer) + take, 0, length - take);
  return ZK_OK;
}

std::uint32_t SYSTEM_BLOCKS::GetFirstBlock() const { return blockMap_ ? blockMap_->GetNextSet(0) : kNoBlock; }

// Walks the bitmap, not the tables, which gives ascending numbers whichever table holds a block.
std::uint32_t SYSTEM_BLOCKS::GetNextBlock(std::uint32_t n) const {
  if (!blockMap_ || n == kNoBlock) return kNoBlock;
  return blockMap_->GetNextSet(n + 1);
}

ZKRESULT SYSTEM_BLOCKS::DeleteBlock(std::uint32_t n) {
  BLOCK_DESCRIPTOR* d = nullptr;
  ZKRESULT r = FindBlock(n, &d);
  if (r != ZK_OK) return r;
  // FindBlock has just set lastTable_ to the table holding n; no other lookup may come between.
  r = tables_[lastTable_]->DeleteEntry(n);
  if (r != ZK_OK) return r;
  --blockCount_;
  blockMap_->ClearBit(n);
  return ZK_OK;
}

// The new number must lie within the map, which is not enlarged here, and be free. A nonzero
// keepClean leaves BLOCK_MODIFIED as it was.
ZKRESULT SYSTEM_BLOCKS::ChangeBlockNumber(std::uint32_t oldNumber, std::uint32_t newNumber, std::uint32_t keepClean) {
  if (newNumber >= mapSize_) {
    DbgPrint("ChangeBlockNumber - Unable to change %d to %d (new number is beyond %d)", oldNumber, newNumber,
             mapSize_);
    return ERR_INVALID_PARAMETER;
  }
  if (blockMap_ && blockMap_->IsSet(newNumber)) {
    DbgPrint("ChangeBlockNumber Error: Trying to change block %d to %d but it already exists", oldNumber, newNumber);
    return ERR_BLOCK_EXISTS;
  }
  BLOCK_DESCRIPTOR* d = nullptr;
  ZKRESULT r = FindBlock(oldNumber, &d);
  if (r != ZK_OK) return r;
  BLOCK_TABLE* table = tables_[lastTable_];
  r = table->ChangeBlockNumber(oldNumber, newNumber);
  if (r != ZK_OK) return r;
  // Looked up again because the entry may have moved within the array, leaving d on a different
  // block.
  if (!keepClean && table->FindEntry(newNumber, &d) == ZK_OK) d->flags |= BLOCK_MODIFIED;
  blockMap_->ClearBit(oldNumber);
  blockMap_->SetBit(newNumber);
  return ZK_OK;
}
