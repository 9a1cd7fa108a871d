// A store of numbered blocks that the FAT support keeps in memory while it works on a volume: the
// whole FAT (blocks of 1,024 entries) and every directory sector. One descriptor per block lies in
// sorted BLOCK_TABLEs; the contents are packed into 64 KB chunks instead of one allocation per
// block; a presence map answers "not here" without a search. A subclass compresses a block's
// content as it is added (an all-zero block takes no memory) and expands it when it is read back.
#pragma once

#include <cstdint>

#include "foundation/bitmap.h"
#include "foundation/memory.h"
#include "foundation/result_codes.h"

inline constexpr ZKRESULT ERR_STORE_FULL = 1806;       // chunk or table limit, or a table that cannot be made
inline constexpr ZKRESULT ERR_BLOCK_NOT_FOUND = 4000;
inline constexpr ZKRESULT ERR_TABLE_FULL = 4001;
inline constexpr ZKRESULT ERR_BLOCK_EXISTS = 4002;

// Descriptor flags.
inline constexpr std::uint16_t BLOCK_ALL_ZERO = 0x0001;   // content all zero, no data
inline constexpr std::uint16_t BLOCK_OWNS_DATA = 0x0002;  // data allocated for this block alone
inline constexpr std::uint16_t BLOCK_RUN_LIST = 0x0010;   // FAT block stored as runs
inline constexpr std::uint16_t BLOCK_RAW = 0x0020;        // FAT block stored as 32-bit entries
inline constexpr std::uint16_t BLOCK_MODIFIED = 0x1000;   // changed since it was read

// AddBlock flags.
inline constexpr std::uint32_t ADD_KEEP_POINTER = 0x1;  // keep the caller's content, do not copy it
inline constexpr std::uint32_t ADD_FROM_DISK = 0x2;     // the block comes from disk: not modified

inline constexpr std::uint32_t kNoBlock = 0xFFFFFFFF;
inline constexpr std::uint32_t kChunkBytes = 65536;
inline constexpr std::uint32_t kMaxChunks = 2000;
inline constexpr std::uint32_t kMaxTables = 2048;
inline constexpr std::uint32_t kTableCapacity = 1000;

struct BLOCK_DESCRIPTOR {
  std::uint32_t blockNumber = 0;
  void* data = nullptr;  // the content in its stored form; null for an all-zero block
  std::uint16_t flags = 0;
  std::int16_t type = 0;
  std::uint16_t dataSize = 0;  // bytes of data; for a run list the capacity of its buffer
  std::uint16_t entryCount = 0;
  std::uint32_t stats[8] = {};  // the subclass's counts
};

// Frees a descriptor's data when the block owns it.
void FreeOwnedData(BLOCK_DESCRIPTOR* d);

class BLOCK_TABLE : public ENGINE_OBJECT {
 public:
  explicit BLOCK_TABLE(std::uint32_t capacity);
  ~BLOCK_TABLE();
  BLOCK_TABLE(const BLOCK_TABLE&) = delete;
  BLOCK_TABLE& operator=(const BLOCK_TABLE&) = delete;

  // Copies the descriptor into its sorted place: 4 for null, 4001 when full, 4002 when present.
  ZKRESULT AddEntry(const BLOCK_DESCRIPTOR* d);
  // 0 with a pointer into the table, 4000 with null; 4 for a null out pointer.
  ZKRESULT FindEntry(std::uint32_t n, BLOCK_DESCRIPTOR** out);
  // Removes the entry and frees its owned data.
  ZKRESULT DeleteEntry(std::uint32_t n);
  // Renumbers the entry and moves it to its sorted place.
  ZKRESULT ChangeBlockNumber(std::uint32_t oldNumber, std::uint32_t newNumber);

  std::uint32_t GetUsed() const { return used_; }
  std::uint32_t GetFree() const { return capacity_ - used_; }
  std::uint32_t GetLowest() const { return lowest_; }
  std::uint32_t GetHighest() const { return highest_; }
  const BLOCK_DESCRIPTOR* Entry(std::uint32_t i) const { return pTable + i; }

 private:
  // Index of the first entry whose number is at or above n.
  std::uint32_t LowerBound(std::uint32_t n) const;
  void RefreshBounds();

  BLOCK_DESCRIPTOR* pTable = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t used_ = 0;
  std::uint32_t highest_ = 0;
  std::uint32_t lowest_ = 0xFFFFFFFF;
  std::uint32_t cursor_ = 0;
  std::uint32_t previousCursor_ = 0;
};

class SYSTEM_BLOCKS : public ENGINE_OBJECT {
 public:
  explicit SYSTEM_BLOCKS(std::uint32_t mapSize);
  virtual ~SYSTEM_BLOCKS();
  SYSTEM_BLOCKS(const SYSTEM_BLOCKS&) = delete;
  SYSTEM_BLOCKS& operator=(const SYSTEM_BLOCKS&) = delete;

  // Slot 1: may shrink the content, set the form flags and fill the statistics; the base makes an
  // all-zero block take no data. True when the block took a compact form.
  virtual bool CompressBlockData(BLOCK_DESCRIPTOR* d, std::uint32_t addFlags);
  // Slot 2: true when it filled the buffer itself; the base fills only all-zero blocks.
  virtual bool UncompressBlockData(BLOCK_DESCRIPTOR* d, void* buffer, std::uint32_t length);
  // Slot 3. The chunk space of the block is not reused.
  virtual ZKRESULT DeleteBlock(std::uint32_t n);
  // Slot 4: 4002 when the new number is present, 4 when it lies beyond the map; nothing changes
  // then. Unless keepClean, the renumbered block is marked modified.
  virtual ZKRESULT ChangeBlockNumber(std::uint32_t oldNumber, std::uint32_t newNumber, std::uint32_t keepClean);

  void InitBlocks();
  void FreeBlocks();
  void ResetBlocks();
  void SetBlockSize(std::uint16_t bytes) { blockSize_ = bytes; }
  ZKRESULT SetMapSize(std::uint32_t count);

  // Adds block n; `stored` tells whether its data now lies in a chunk.
  ZKRESULT AddBlock(std::uint32_t n, const void* content, std::int16_t type, std::uint16_t entryCount,
                    std::uint32_t addFlags, bool* stored = nullptr);
  ZKRESULT FindBlock(std::uint32_t n, BLOCK_DESCRIPTOR** out);
  // The block's content, expanded, into the buffer (the rest of the buffer zeroed).
  ZKRESULT GetBlockData(std::uint32_t n, void* buffer, std::uint32_t length);
  // Present block numbers in ascending order; kNoBlock when none.
  std::uint32_t GetFirstBlock() const;
  std::uint32_t GetNextBlock(std::uint32_t n) const;
  bool HasBlock(std::uint32_t n) const { return blockMap_ && blockMap_->IsSet(n); }
  // One bit per block number, set where a block is present; null when it could not be made.
  const Bitmap* GetBlockMap() const { return blockMap_; }

  std::uint32_t GetBlockCount() const { return blockCount_; }
  std::uint32_t GetMapSize() const { return mapSize_; }
  std::uint16_t GetBlockSize() const { return blockSize_; }
  std::uint32_t GetChunkCount() const { return chunkCount_; }
  std::uint32_t GetTableCount() const { return tableCount_; }
  std::uint32_t GetLastTable() const { return lastTable_; }

 private:
  ZKRESULT StoreInChunk(BLOCK_DESCRIPTOR* d);
  ZKRESULT NewTable();

  std::uint16_t blockSize_ = 512;
  std::uint32_t blockCount_ = 0;
  std::uint32_t mapSize_ = 0;
  Bitmap* blockMap_ = nullptr;
  std::uint8_t* currentChunk_ = nullptr;
  std::uint32_t chunkUsed_ = 0;
  std::uint8_t** chunks_ = nullptr;  // kMaxChunks slots
  std::uint32_t chunkCount_ = 0;
  BLOCK_TABLE** tables_ = nullptr;  // kMaxTables slots
  std::uint32_t tableCount_ = 0;
  std::uint32_t lastTable_ = 0;
};
