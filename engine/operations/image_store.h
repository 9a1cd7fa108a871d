// Partition images: a partition of a local disk stored into an open image (its record values, its
// used-block bitmap and its used blocks in ascending order), the check of a stored partition
// against the disk, and the helpers that every imaging operation shares: the transfer-buffer size,
// the bitmap stream, the partition kind and the validation of a stored partition record.
//
// An image file is outside input (removable media, shares, a multicast session): every record
// value that sizes a buffer, divides, picks a type byte or a table slot is validated by
// ReadImageRecord before use, and a record that fails answers ERR_IMAGE_CORRUPT.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"
#include "engine/operations/image_info_codes.h"  // ERR_IMAGE_CORRUPT (1802), shared with the image information
#include "imagestore/part_record_check.h"

class Bitmap;
class CTimer;
class PartStore;
class PROGRESS;
class SECT_LIST;
struct PI;

// Result codes of the imaging operations.
inline constexpr ZKRESULT ERR_IMAGE_READ = 1811;
// The used-block count and the bitmap disagree while the blocks are copied.
inline constexpr ZKRESULT ERR_IMAGE_USED_COUNT = 1815;

// StorePartition and VerifyImage flags.
inline constexpr std::uint32_t STORE_NO_CHECK = 0x2000;             // do not check the file system first
inline constexpr std::uint32_t STORE_FINE_PROGRESS = 0x10000;       // reads and writes of about 1 % each
inline constexpr std::uint32_t STORE_ALL_SECTORS = 0x20000;         // every sector is stored
inline constexpr std::uint32_t STORE_DOMAIN_CONTROLLER = 0x200000;  // probe for a domain controller

// Partition record flags.
inline constexpr std::uint32_t PART_FLAG_ACTIVE = 0x1;
inline constexpr std::uint32_t PART_FLAG_BOOT_MENU = 0x2;
inline constexpr std::uint32_t PART_FLAG_LOGICAL = 0x4;
inline constexpr std::uint32_t PART_FLAG_PRIMARY = 0x8;
inline constexpr std::uint32_t PART_FLAG_DOMAIN_CONTROLLER = 0x40;

// GetPartitionKind answers.
inline constexpr std::uint32_t PART_KIND_PRIMARY = 1;
inline constexpr std::uint32_t PART_KIND_EXTENDED = 2;
inline constexpr std::uint32_t PART_KIND_LOGICAL = 4;
inline constexpr std::uint32_t PART_KIND_EPBR = 8;

// Stores one partition into a new partition record of the image. label: stored as the partition's
// label instead of the volume label (null: the volume label). On failure the record is closed
// and its deletion asked of the image store, and the progress callback is told the code.
ZKRESULT StorePartition(PI* pi, PartStore* store, const char* label, std::uint32_t flags);

// Where the copy of used blocks reads them: a partition through its handle, or a volume.
class IMAGE_BLOCK_SOURCE {
 public:
  virtual ~IMAGE_BLOCK_SOURCE() = default;
  // count blocks from block `first` into the buffer.
  virtual ZKRESULT ReadBlocks(std::uint32_t first, std::uint32_t count, void* buffer) = 0;
};

// The copy of a map's used blocks, in ascending order, into the store's data stream (open for
// writing): each run with one read, or short runs with short gaps between them (a window of at
// most 500 blocks that crosses no bad sector) with one read whose gaps are dropped; a buffer
// full at a time, written in one piece or, with STORE_FINE_PROGRESS, in pieces of about 1 %.
struct USED_BLOCK_COPY {
  const Bitmap* map = nullptr;
  std::uint32_t blockCount = 0;       // the blocks of the map that count
  std::uint32_t usedBlocks = 0;       // the set bits among them
  std::uint32_t bytesPerBlock = 0;
  std::uint32_t sectorsPerBlock = 1;  // to place the bad sectors
  std::uint32_t bufferBlocks = 0;     // the transfer buffer
  const SECT_LIST* badSectors = nullptr;  // partition-relative, sorted; may be null
  IMAGE_BLOCK_SOURCE* source = nullptr;
  PartStore* store = nullptr;
  std::uint32_t flags = 0;
  PROGRESS* progress = nullptr;  // may be null
  CTimer* readTimer = nullptr;   // may be null
  CTimer* writeTimer = nullptr;  // may be null
  // Counted for the debug log: runs, reads, reads of a window.
  std::uint32_t runs = 0, reads = 0, optimizedReads = 0;
};
// ERR_IMAGE_USED_COUNT when the map holds fewer or more used blocks than counted.
ZKRESULT CopyUsedBlocks(USED_BLOCK_COPY& copy);

// Compares stored partition `number` (from 1) with the partition: the stored bitmap with the one
// the file system gives now (made as StorePartition makes it with the same flags), and every
// stored block with the disk's. ERR_IMAGE_CORRUPT at the first difference. A null pi (an item
// without a partition, such as a NetWare volume) checks the stored record and streams only.
ZKRESULT VerifyImage(PI* pi, PartStore* store, std::uint32_t number, std::uint32_t flags);

// Blocks of bytesPerBlock bytes that a transfer buffer holds: ZK_IMAGEBUFFERSIZE when it is set
// (a decimal number with an optional K or M), else 256 KB on removable or multicast media, else
// half the memory budget up to 8 MiB; between 1 and max(1, largest). 0 only for bytesPerBlock 0.
std::uint32_t GetImageBufferSize(PI* pi, PartStore* store, std::uint32_t largest, std::uint32_t bytesPerBlock);

// The blocks of a store's transfer buffer for a GetImageBufferSize answer: above 64 KB a whole
// number of 64 KB pieces (at least one block), and never above 1 GiB.
std::uint32_t TransferBufferBlocks(std::uint64_t blocks, std::uint32_t bytesPerBlock);

// The size in bytes that ZK_IMAGEBUFFERSIZE asks for: false when the text is not a decimal number
// with an optional unit (K/k = 1024, M/m = 0x100000, an optional B after it) or overflows 64 bits.
bool ParseImageBufferSize(const char* text, std::uint64_t* bytes);

// A new bitmap of blockCount bits read from the open partition's bitmap stream (*map stays null
// on failure). ERR_IMAGE_CORRUPT when the stream is shorter or blockCount cannot be a bitmap.
ZKRESULT ReadImageBitmap(Bitmap** map, std::uint32_t blockCount, PartStore* store);
// Writes the bitmap (its block count of bits) as the bitmap stream of the partition being written.
ZKRESULT WriteImageBitmap(const Bitmap* map, PartStore* store);

std::uint32_t GetPartitionKind(const PI* pi);

// The values of an open partition record, checked.
struct IMAGE_RECORD {
  std::uint32_t sectorSize = 0;
  std::uint32_t totalSectors = 0;
  std::uint32_t sectorsPerBlock = 0;
  std::uint32_t blockCount = 0;
  std::uint32_t usedBlockCount = 0;
  std::uint32_t partitionType = 0;
  std::uint32_t fileSystemType = 0;
  std::uint32_t tableIndex = 0;
  std::uint32_t partFlags = 0;
  std::uint32_t bitmapMark1 = 0;
  std::uint32_t bitmapMark2 = 0;
  std::uint32_t fatParam1 = 0;
  std::uint32_t fatParam2 = 0;
  std::uint32_t minimumSectors = 0;
  std::uint32_t startSector = 0;
  std::uint32_t BytesPerBlock() const { return sectorsPerBlock * sectorSize; }
};

// The largest block a record may name: 65536 sectors (32 MiB), as the image store's record check
// takes it.
inline constexpr std::uint32_t kMaxSectorsPerBlock = PART_RECORD_MAX_SECTORS_PER_BLOCK;

// Reads the values of the store's open partition record after the image store's record check
// (PartStoreCheckRecord, the one every reader of an image applies): 512-byte sectors, at least one
// sector, block and used block; every block starting inside the partition; used blocks, marks and
// table slot within their ranges; a file-system code that can be stored and a type byte that names
// a partition; the FAT cluster size (a power of two up to 128) and data start within the
// partition. ERR_IMAGE_CORRUPT otherwise.
ZKRESULT ReadImageRecord(PartStore* store, IMAGE_RECORD* record);

// Goes to the open partition's span, reads its used-block bitmap (one bit per block of the
// record, counted in sectors) and opens its data stream: the bitmap, the record's used count and
// the stream's length must agree before a restore writes anything. ERR_IMAGE_CORRUPT otherwise;
// `who` names the caller in the debug log.
ZKRESULT OpenStoredBlocks(PartStore* store, const IMAGE_RECORD& record, Bitmap** map, const char* who);
